#pragma once
#include <string>
#include <vector>

namespace quorel {
class Dispatcher;
}

namespace quorel::engine {

class Engine;

// The engine's command tables (each feature folder's commands.json), compiled in; pass
// them to the Dispatcher beside the host's table.
std::vector<std::string> engineCommandTables();

// Registers a handler for every engine command and forwards every engine event to the
// dispatcher's sinks. The engine must outlive the dispatcher's use of the handlers;
// the returned id unsubscribes the forwarding (engine.bus().unsubscribe(id)).
int registerEngineCommands(Dispatcher& dispatcher, Engine& engine);

}  // namespace quorel::engine
