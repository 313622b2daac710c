#pragma once
// The cloud client's commands on the dispatcher (commands.json beside this file).
#include <functional>

namespace quorel {
class Dispatcher;
class EventBus;
}  // namespace quorel

namespace quorel::cloud {

class CloudClient;

struct CloudServices {
  std::function<CloudClient&()> client;
  EventBus* bus = nullptr;  // change-feed events go out here
};

void registerCloudCommands(Dispatcher& d, const CloudServices& s);

// Gives the client the host's secure store, sign-in listener and browser through the
// host's commands on the same dispatcher, and its sign-in callbacks. Returns the sink id
// (dispatcher.removeSink) that carries the callbacks.
int connectHost(Dispatcher& d, CloudClient& client);

}  // namespace quorel::cloud
