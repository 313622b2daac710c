#pragma once
#include <string_view>

namespace quorel {
class Dispatcher;
}

namespace quorel::engine {

class Engine;

// The engine command table (core/commands.json), compiled in; pass it to the
// Dispatcher beside the host's table.
std::string_view engineCommandDefinitions();

// Registers a handler for every engine command and forwards every engine event to the
// dispatcher's sinks. The engine must outlive the dispatcher's use of the handlers;
// the returned id unsubscribes the forwarding (engine.bus().unsubscribe(id)).
int registerEngineCommands(Dispatcher& dispatcher, Engine& engine);

}  // namespace quorel::engine
