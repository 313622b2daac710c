#pragma once
// The tag commands on the dispatcher (commands.json beside this file).
#include <functional>

namespace quorel {
class Dispatcher;
}

namespace quorel::tags {

class TagIndex;

struct TagsServices {
  // Throws the open error while the local database is unavailable.
  std::function<TagIndex&()> index;
};

void registerTagsCommands(Dispatcher& d, const TagsServices& s);

}  // namespace quorel::tags
