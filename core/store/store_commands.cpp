/*
 * Connects named dispatcher commands to the settings, the session storage, the local database and
 * the attachment cache. Handlers read their arguments from a JSON object, fetch the service
 * through its accessor when the command runs, and answer with JSON. A null answer stands both for
 * a value that was not found and for a command with nothing to return.
 */
#include "core/store/store_commands.hpp"

#include <sys/statvfs.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/store/store.hpp"
#include "quorel/names/store.hpp"

namespace quorel::store {

// Handlers capture their own copy of s, so the caller's StoreServices may go away after this call,
// but what its accessors refer to must live as long as the dispatcher. An accessor that throws, as
// store may, fails just the command that called it.
void registerStoreCommands(Dispatcher& d, const StoreServices& s) {
  // Settings and session storage.
  d.on("getSettingsSnapshot", [s](const Json&) { return Json(s.settings().snapshot()); });
  d.on("getSetting", [s](const Json& a) {
    auto v = s.settings().get(a["key"]);
    return v ? Json(*v) : Json();
  });
  d.on("setSetting", [s](const Json& a) {
    s.settings().set(a["key"], a["value"]);
    return Json();
  });
  d.on("removeSetting", [s](const Json& a) {
    s.settings().remove(a["key"]);
    return Json();
  });
  d.on("getSessionItem", [s](const Json& a) {
    auto v = s.session().get(a["key"]);
    return v ? Json(*v) : Json();
  });
  d.on("setSessionItem", [s](const Json& a) {
    s.session().set(a["key"], a["value"]);
    return Json();
  });
  d.on("removeSessionItem", [s](const Json& a) {
    s.session().remove(a["key"]);
    return Json();
  });
  // The local database.
  d.on("hasUnsyncedChanges", [s](const Json& a) { return Json(s.store().hasUnsyncedChanges(a["workspaceId"])); });
  d.on("deleteWorkspaceData", [s](const Json& a) {
    s.store().deleteWorkspaceData(a["workspaceId"]);
    return Json();
  });
  // Attachment cache; bytes travel as base64.
  d.on("getCachedAttachment", [s](const Json& a) {
    auto r = s.attachments().get(a["url"]);
    return r ? Json{{"contentType", r->contentType}, {"base64", base64Encode(r->body)}} : Json();
  });
  d.on("putCachedAttachment", [s](const Json& a) {
    auto bytes = base64Decode(a["base64"].get<std::string>());
    // Decoding comes before the put, so bad input leaves the cache as it was.
    if (!bytes) throw EngineError("The attachment is not valid base64.");
    s.attachments().put(a["url"], *bytes, a["contentType"], optString(a, "workspaceId"), optString(a, "kind"), optBool(a, "pinned"));
    // Runs after the put so that the new entry's bytes count against the budget too.
    s.attachments().enforceBudget();
    return Json();
  });
  d.on("setCachedAttachmentPinned", [s](const Json& a) {
    s.attachments().setPinned(a["url"], a["pinned"].get<bool>());
    return Json();
  });
  d.on("removeCachedAttachment", [s](const Json& a) {
    s.attachments().remove(a["url"]);
    return Json();
  });
  // Files in the data directory stay until the user deletes them: storage is always
  // persistent here. Usage counts the data directory; quota adds the free space.
  d.on("getPersistentStorageStatus", [s](const Json&) {
    std::uintmax_t usage = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(s.dataDir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) usage += it->file_size(ec);
    struct statvfs fs {};
    // Both factors become doubles before they are multiplied, so a large disk cannot overflow an
    // integer: 1000 blocks of 4096 bytes give 4096000. If statvfs fails, free is 0 and the quota
    // equals the usage.
    const double free = ::statvfs(s.dataDir.c_str(), &fs) == 0 ? double(fs.f_bavail) * double(fs.f_frsize) : 0.0;
    return Json{{"persistent", true}, {"usage", usage}, {"quota", double(usage) + free}, {"unsupported", false}};
  });
  d.on("requestPersistentStorage", [s](const Json&) {
    s.settings().set(names::kSettingPersistentStorageLastResult, "1");
    return Json(true);
  });
}

}  // namespace quorel::store
