#pragma once
// Opening and resetting the local database, on the dispatcher (commands.json beside this file).
namespace quorel {
class Dispatcher;
}

namespace quorel::engine {

class Engine;

void registerDatabaseCommands(Dispatcher& d, Engine& engine);

}  // namespace quorel::engine
