/*
 * Answers a dispatcher command with a workspace's queue entries as a JSON array, fetching the
 * queue anew on each call.
 */
#include "core/sync/sync_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/bridge/dispatcher.hpp"
#include "core/sync/sync_queue.hpp"

namespace quorel::sync {

void registerSyncCommands(Dispatcher& d, const SyncServices& s) {
  d.on("listSyncQueue", [s](const Json& a) {
    Json out = Json::array();
    for (const auto& entry : s.queue().entries(a["workspaceId"])) out.push_back(entry);
    return out;
  });
}

}  // namespace quorel::sync
