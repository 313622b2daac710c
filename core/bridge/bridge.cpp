#include "core/bridge/bridge.hpp"

#include "core/bridge/dispatcher.hpp"
#include <sys/statvfs.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/engine/engine.hpp"
#include "core/model/object_model.hpp"
#include "core/model/registry.hpp"
#include "core/store/schema.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync_queue.hpp"

namespace quorel::engine {

using Json = nlohmann::ordered_json;

namespace {

std::optional<std::string> optStr(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool optBool(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A listing entry: the object view without its properties.
Json listView(const Json& local) {
  Json v = model::objectView(local, {});
  v.erase("properties");
  return v;
}

Json listViews(const std::vector<Json>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(listView(r));
  return out;
}

Json publicType(Json rec) {
  rec.erase("_dirty");
  return rec;
}

Json publicEntry(const Json& e) {
  Json out = e;
  return out;
}

}  // namespace

int registerEngineCommands(Dispatcher& d, Engine& engine) {
  Engine* e = &engine;
  // Settings and session storage.
  d.on("getSettingsSnapshot", [e](const Json&) { return Json(e->settings().snapshot()); });
  d.on("getSetting", [e](const Json& a) {
    auto v = e->settings().get(a["key"]);
    return v ? Json(*v) : Json();
  });
  d.on("setSetting", [e](const Json& a) {
    e->settings().set(a["key"], a["value"]);
    return Json();
  });
  d.on("removeSetting", [e](const Json& a) {
    e->settings().remove(a["key"]);
    return Json();
  });
  d.on("getSessionItem", [e](const Json& a) {
    auto v = e->session().get(a["key"]);
    return v ? Json(*v) : Json();
  });
  d.on("setSessionItem", [e](const Json& a) {
    e->session().set(a["key"], a["value"]);
    return Json();
  });
  d.on("removeSessionItem", [e](const Json& a) {
    e->session().remove(a["key"]);
    return Json();
  });

  // Objects.
  d.on("createObject", [e](const Json& a) {
    model::CreateObjectInput in{a["workspaceId"], a["type"], optStr(a, "title"), optStr(a, "icon"), optStr(a, "parentId")};
    return e->model().createObject(in);
  });
  d.on("getObject", [e](const Json& a) { return e->model().getObject(a["id"]); });
  d.on("updateObject", [e](const Json& a) {
    auto v = e->model().updateObject(a["id"], a["changes"]);
    return v ? *v : Json();
  });
  d.on("deleteObject", [e](const Json& a) {
    e->model().deleteObject(a["id"]);
    return Json();
  });
  d.on("restoreObject", [e](const Json& a) {
    e->model().restoreObject(a["id"]);
    return Json();
  });
  d.on("permanentlyDeleteObject", [e](const Json& a) {
    e->model().permanentlyDeleteObject(a["id"]);
    return Json();
  });
  d.on("duplicateObject", [e](const Json& a) {
    return e->model().duplicateObject(a["id"], optStr(a, "title"), optStr(a, "parentId"));
  });
  d.on("getMoveObjectToWorkspacePreflight", [e](const Json& a) {
    auto p = e->model().moveObjectPreflight(a["id"], a["targetWorkspaceId"]);
    return Json{{"sameWorkspace", p.sameWorkspace}, {"hasEncryptedData", p.hasEncryptedData}, {"objectCount", p.objectCount},
                {"propertyCount", p.propertyCount}, {"bodyCount", p.bodyCount}};
  });
  d.on("moveObjectToWorkspace", [e](const Json& a) {
    e->model().moveObjectToWorkspace(a["id"], a["targetWorkspaceId"]);
    return Json();
  });
  d.on("listObjects", [e](const Json& a) {
    return listViews(e->model().listObjectsLocal(a["workspaceId"], optStr(a, "type")));
  });
  d.on("getObjectsByIds", [e](const Json& a) { return listViews(e->model().getObjectsByIdsLocal(strings(a["ids"]))); });
  d.on("queryObjects", [e](const Json& a) {
    model::QueryOptions o;
    o.type = optStr(a, "type");
    if (auto k = optStr(a, "sortKey")) o.sortKey = *k;
    if (auto dir = optStr(a, "sortDir")) o.sortDir = *dir;
    if (a.contains("limit") && a["limit"].is_number()) o.limit = a["limit"].get<double>();
    o.after = optStr(a, "after");
    auto page = e->model().queryObjectsLocal(a["workspaceId"], o);
    return Json{{"records", listViews(page.records)}, {"nextCursor", page.nextCursor ? Json(*page.nextCursor) : Json()}};
  });
  // Built as JSON text by the store and passed through as it is.
  d.onRaw("getWorkspaceSnapshot", [e](const Json& a) {
    return e->model().workspaceSnapshotJson(a["workspaceId"].get<std::string>());
  });
  d.on("listDeletedObjects", [e](const Json& a) { return listViews(e->model().listDeletedObjects(a["workspaceId"])); });

  // Properties.
  d.on("upsertProperty", [e](const Json& a) {
    e->model().upsertProperty(a["objectId"], a["key"], a["valueType"], a.value("value", Json()));
    return Json();
  });
  d.on("deleteProperty", [e](const Json& a) {
    e->model().deleteProperty(a["objectId"], a["key"]);
    return Json();
  });
  d.on("setProperties", [e](const Json& a) {
    e->model().setProperties(a["objectId"], a["properties"]);
    return Json();
  });
  d.on("getProperties", [e](const Json& a) { return Json(e->model().getProperties(strings(a["objectIds"]))); });
  d.on("mergeHashtags", [e](const Json& a) { return Json(e->model().mergeHashtags(a["objectId"], a["document"])); });

  // Content.
  d.on("saveContent", [e](const Json& a) {
    model::SaveContentOptions o;
    o.skipObjectTouch = optBool(a, "skipObjectTouch");
    o.skipHistory = optBool(a, "skipHistory");
    return Json(e->model().saveContent(a["objectId"], a["document"], o));
  });
  d.on("loadContent", [e](const Json& a) {
    model::LoadContentOptions o;
    o.skipDocValidation = optBool(a, "skipDocValidation");
    o.workspaceId = optStr(a, "workspaceId");
    return e->model().loadContent(a["objectId"], o);
  });
  d.on("listContentHistory", [e](const Json& a) { return Json(e->model().listHistory(a["objectId"])); });

  // Object types.
  d.on("listObjectTypes", [e](const Json& a) {
    Json out = Json::array();
    for (auto& t : e->model().listObjectTypes(a["workspaceId"])) out.push_back(publicType(t));
    return out;
  });
  d.on("createObjectType", [e](const Json& a) {
    return publicType(e->model().createObjectType(a["workspaceId"], a["name"], a.value("icon", Json()), a["schema"],
                                                  a.value("color", Json())));
  });
  d.on("updateObjectType", [e](const Json& a) {
    auto t = e->model().updateObjectType(a["id"], a["changes"]);
    return t ? publicType(*t) : Json();
  });
  d.on("deleteObjectType", [e](const Json& a) {
    e->model().deleteObjectType(a["id"]);
    return Json();
  });
  d.on("getBuiltinTypeRegistry", [](const Json&) { return model::builtinRegistry(); });
  d.on("getRecentCreations", [e](const Json&) { return Json(e->model().recentCreations()); });

  // The local database.
  d.on("hasUnsyncedChanges", [e](const Json& a) { return Json(e->store().hasUnsyncedChanges(a["workspaceId"])); });
  d.on("deleteWorkspaceData", [e](const Json& a) {
    e->store().deleteWorkspaceData(a["workspaceId"]);
    return Json();
  });
  d.on("resetLocalDatabase", [e](const Json&) {
    auto r = e->resetLocalDatabase();
    Json del = {{"status", r.status}, {"elapsedMs", r.elapsedMs}};
    if (!r.error.empty()) del["error"] = r.error;
    return Json{{"deleteResult", del},
                {"clearedStorageKeys", r.clearedStorageKeys},
                {"clearedSessionStorageKeys", r.clearedSessionStorageKeys},
                {"clearedBrowserCaches", r.clearedBrowserCaches}};
  });
  // Answers also when the database cannot be opened: the page needs it to offer a way out.
  d.on("getLocalDatabaseInfo", [e](const Json&) {
    Json info = {{"path", (std::filesystem::path(e->dataDir()) / store::kLocalDbFile).string()},
                 {"schemaVersion", 0},
                 {"readOnly", false},
                 {"readOnlyReason", nullptr}};
    try {
      auto& s = e->store();
      info["schemaVersion"] = s.schemaVersion();
      info["readOnly"] = s.readOnly();
      if (s.readOnly()) info["readOnlyReason"] = s.readOnlyReason();
    } catch (const std::exception&) {
    }
    const auto error = e->openError();
    info["openError"] = error ? Json(error->what()) : Json();
    const auto held = e->recoveryHeldPending();
    info["recoveryHeld"] = held ? Json{{"pending", *held}} : Json();
    return info;
  });
  d.on("migrateRecordFormat", [e](const Json& a) {
    const std::string ws = a["workspaceId"];
    e->model().migrateRecordFormat(ws, [e, ws](int done, int total, const std::string& text) {
      e->bus().emit("quorel:schemaMigrationProgress", Json{{"workspaceId", ws}, {"done", done}, {"total", total}, {"text", text}});
    });
    return Json();
  });
  // Attachment cache; bytes travel as base64.
  d.on("getCachedAttachment", [e](const Json& a) {
    auto r = e->attachments().get(a["url"]);
    return r ? Json{{"contentType", r->contentType}, {"base64", base64Encode(r->body)}} : Json();
  });
  d.on("putCachedAttachment", [e](const Json& a) {
    auto bytes = base64Decode(a["base64"].get<std::string>());
    if (!bytes) throw EngineError("The attachment is not valid base64.");
    e->attachments().put(a["url"], *bytes, a["contentType"], optStr(a, "workspaceId"), optStr(a, "kind"), optBool(a, "pinned"));
    e->attachments().enforceBudget();
    return Json();
  });
  d.on("setCachedAttachmentPinned", [e](const Json& a) {
    e->attachments().setPinned(a["url"], a["pinned"].get<bool>());
    return Json();
  });
  d.on("removeCachedAttachment", [e](const Json& a) {
    e->attachments().remove(a["url"]);
    return Json();
  });
  // Files in the data directory stay until the user deletes them: storage is always
  // persistent here. Usage counts the data directory; quota adds the free space.
  d.on("getPersistentStorageStatus", [e](const Json&) {
    std::uintmax_t usage = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(e->dataDir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) usage += it->file_size(ec);
    struct statvfs fs {};
    const double free = ::statvfs(e->dataDir().c_str(), &fs) == 0 ? double(fs.f_bavail) * double(fs.f_frsize) : 0.0;
    return Json{{"persistent", true}, {"usage", usage}, {"quota", double(usage) + free}, {"unsupported", false}};
  });
  d.on("requestPersistentStorage", [e](const Json&) {
    e->settings().set("quorel:persistentStorage:lastResult", "1");
    return Json(true);
  });
  d.on("listSyncQueue", [e](const Json& a) {
    Json out = Json::array();
    for (const auto& entry : e->queue().entries(a["workspaceId"])) out.push_back(publicEntry(entry));
    return out;
  });

  return e->bus().subscribe([&d](const std::string& name, const Json& detail) { d.emit(name, detail); });
}

}  // namespace quorel::engine
