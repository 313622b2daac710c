/*
 * Binds six command names to one explorer, turning each command's JSON arguments into typed calls.
 * The explorer is fetched through the services on every call, so an open error surfaces in that
 * call and not at registration.
 */
#include "core/explorer/explorer_commands.hpp"

#include "core/bridge/dispatcher.hpp"
#include "core/explorer/explorer.hpp"

namespace quorel::explorer {

namespace {
// Entries that are not strings are dropped: ["a", 5] gives just "a". Order and repeats stay.
std::vector<std::string> idList(const Json& a) {
  std::vector<std::string> ids;
  for (const auto& v : a)
    if (v.is_string()) ids.push_back(v.get<std::string>());
  return ids;
}
}  // namespace

void registerExplorerCommands(Dispatcher& d, const ExplorerServices& s) {
  d.onRaw("queryExplorer", [s](const Json& a) { return s.explorer().queryJson(WindowQuery::fromArgs(a)); });
  d.on("countExplorer", [s](const Json& a) {
    // Only a JSON true asks for the filtered count; 1 or "true" does not.
    return s.explorer().count(ObjectSet::fromArgs(a), a.value("filtered", Json(false)) == Json(true));
  });
  d.on("summarizeExplorer", [s](const Json& a) { return s.explorer().summarize(ObjectSet::fromArgs(a), a["summaries"]); });
  d.on("getExplorerPreviews", [s](const Json& a) { return s.explorer().previews(idList(a["objectIds"])); });
  d.on("getExplorerProperties", [s](const Json& a) { return s.explorer().properties(idList(a["objectIds"])); });
  d.on("listExplorerTypes", [s](const Json& a) { return s.explorer().types(a["workspaceId"]); });
}

}  // namespace quorel::explorer
