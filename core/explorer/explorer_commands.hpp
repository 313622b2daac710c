#pragma once
// The explorer's commands on the dispatcher (commands.json beside this file).
#include <functional>

namespace quorel {
class Dispatcher;
}

namespace quorel::explorer {

class Explorer;

struct ExplorerServices {
  // Throws the open error while the local database is unavailable.
  std::function<Explorer&()> explorer;
};

void registerExplorerCommands(Dispatcher& d, const ExplorerServices& s);

}  // namespace quorel::explorer
