#pragma once
// The object model's commands on the dispatcher (commands.json beside this file).
#include <functional>

namespace quorel {
class Dispatcher;
class EventBus;
}  // namespace quorel

namespace quorel::model {

class ObjectModel;

struct ModelServices {
  // Throws the open error while the local database is unavailable.
  std::function<ObjectModel&()> model;
  EventBus* bus = nullptr;
};

void registerModelCommands(Dispatcher& d, const ModelServices& s);

}  // namespace quorel::model
