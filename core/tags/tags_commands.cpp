/*
 * Answers the two tag queries, asking the copied getter for the index on every call, so an open
 * error surfaces in the command and not at registration.
 */
#include "core/tags/tags_commands.hpp"

#include "core/bridge/dispatcher.hpp"
#include "core/tags/tag_index.hpp"

namespace quorel::tags {

void registerTagsCommands(Dispatcher& d, const TagsServices& s) {
  d.on("listTags", [s](const Json& a) {
    Json out = Json::array();
    for (const auto& t : s.index().tagCounts(a["workspaceId"])) out.push_back(Json{{"tag", t.tag}, {"count", t.count}});
    return out;
  });
  d.on("listTaggedObjects", [s](const Json& a) { return s.index().taggedObjects(a["workspaceId"], a["tag"]); });
}

}  // namespace quorel::tags
