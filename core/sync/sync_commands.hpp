#pragma once
// The queue's commands on the dispatcher (commands.json beside this file).
#include <functional>

namespace quorel {
class Dispatcher;
}

namespace quorel::sync {

class SyncQueue;

struct SyncServices {
  std::function<SyncQueue&()> queue;
};

void registerSyncCommands(Dispatcher& d, const SyncServices& s);

}  // namespace quorel::sync
