#pragma once
// The search command on the dispatcher (commands.json beside this file).
#include <functional>

namespace quorel {
class Dispatcher;
}

namespace quorel::search {

class SearchIndex;

struct SearchServices {
  // Throws the open error while the local database is unavailable.
  std::function<SearchIndex&()> index;
};

void registerSearchCommands(Dispatcher& d, const SearchServices& s);

}  // namespace quorel::search
