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

}  // namespace quorel::cloud
