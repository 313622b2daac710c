#include "core/model/model_commands.hpp"

#include "core/base/base.hpp"
#include "core/base/json_members.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/document/vocabulary.hpp"
#include "core/model/object_model.hpp"
#include "core/model/registry.hpp"
#include "quorel/names/model.hpp"

namespace quorel::model {

namespace {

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

// A save's arguments read from their text, when they are exactly what the page sends: the
// object's id as a plain string, the flags as true or false, and the body in stored form,
// each once and nothing else. Anything else is parsed and checked as every call is.
struct SaveArgs {
  std::string_view objectId, document;
  model::SaveContentOptions options;
};

std::optional<SaveArgs> saveArgsOf(std::string_view text) {
  SaveArgs a;
  int seen[4] = {0, 0, 0, 0};
  bool plain = true;
  auto flag = [&](std::string_view v, bool& out) {
    plain = plain && (v == "true" || v == "false");
    out = v == "true";
  };
  const bool object = forEachJsonMember(text, [&](std::string_view key, std::string_view, std::string_view value) {
    if (key == "objectId") {
      ++seen[0];
      plain = plain && value.size() >= 2 && value.front() == '"' && value.back() == '"';
      for (char c : value.substr(1, value.size() - 2)) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
      a.objectId = value.substr(1, value.size() - 2);
    } else if (key == "document") {
      ++seen[1];
      a.document = value;
    } else if (key == "skipObjectTouch") {
      ++seen[2];
      flag(value, a.options.skipObjectTouch);
    } else if (key == "skipHistory") {
      ++seen[3];
      flag(value, a.options.skipHistory);
    } else {
      plain = false;
    }
    return plain;
  });
  if (!object || !plain || seen[0] != 1 || seen[1] != 1 || seen[2] > 1 || seen[3] > 1) return std::nullopt;
  if (!document::isStoredForm(a.document)) return std::nullopt;
  return a;
}

}  // namespace

void registerModelCommands(Dispatcher& d, const ModelServices& s) {
  // Objects.
  d.on("createObject", [s](const Json& a) {
    model::CreateObjectInput in{a["workspaceId"], a["type"], optString(a, "title"), optString(a, "icon"), optString(a, "parentId")};
    return s.model().createObject(in);
  });
  d.on("getObject", [s](const Json& a) { return s.model().getObject(a["id"]); });
  d.on("updateObject", [s](const Json& a) {
    auto v = s.model().updateObject(a["id"], a["changes"]);
    return v ? *v : Json();
  });
  d.on("deleteObject", [s](const Json& a) {
    s.model().deleteObject(a["id"]);
    return Json();
  });
  d.on("restoreObject", [s](const Json& a) {
    s.model().restoreObject(a["id"]);
    return Json();
  });
  d.on("permanentlyDeleteObject", [s](const Json& a) {
    s.model().permanentlyDeleteObject(a["id"]);
    return Json();
  });
  d.on("duplicateObject", [s](const Json& a) {
    return s.model().duplicateObject(a["id"], optString(a, "title"), optString(a, "parentId"));
  });
  d.on("getMoveObjectToWorkspacePreflight", [s](const Json& a) {
    auto p = s.model().moveObjectPreflight(a["id"], a["targetWorkspaceId"]);
    return Json{{"sameWorkspace", p.sameWorkspace}, {"hasEncryptedData", p.hasEncryptedData}, {"objectCount", p.objectCount},
                {"propertyCount", p.propertyCount}, {"bodyCount", p.bodyCount}};
  });
  d.on("moveObjectToWorkspace", [s](const Json& a) {
    s.model().moveObjectToWorkspace(a["id"], a["targetWorkspaceId"]);
    return Json();
  });
  d.on("listObjects", [s](const Json& a) {
    return listViews(s.model().listObjectsLocal(a["workspaceId"], optString(a, "type")));
  });
  d.on("getObjectsByIds", [s](const Json& a) { return listViews(s.model().getObjectsByIdsLocal(stringList(a["ids"]))); });
  // Built as JSON text from the stored records, as the snapshot is.
  d.onRaw("queryObjects", [s](const Json& a) {
    model::QueryOptions o;
    o.type = optString(a, "type");
    if (auto k = optString(a, "sortKey")) o.sortKey = *k;
    if (auto dir = optString(a, "sortDir")) o.sortDir = *dir;
    if (a.contains("limit") && a["limit"].is_number()) o.limit = a["limit"].get<double>();
    o.after = optString(a, "after");
    return s.model().queryObjectsJson(a["workspaceId"], o);
  });
  // Built as JSON text by the store and passed through as it is.
  d.onRaw("getWorkspaceSnapshot", [s](const Json& a) {
    return s.model().workspaceSnapshotJson(a["workspaceId"].get<std::string>());
  });
  d.onRaw("getWorkspaceSnapshotPage", [s](const Json& a) {
    const Json after = a.value("after", Json()), limit = a.value("limit", Json());
    return s.model().workspaceSnapshotPageJson(a["workspaceId"], after.is_number() ? after.get<std::int64_t>() : 0,
                                               limit.is_number() ? limit.get<std::int64_t>() : 2500);
  });
  d.on("listDeletedObjects", [s](const Json& a) { return listViews(s.model().listDeletedObjects(a["workspaceId"])); });
  // Properties.
  d.on("upsertProperty", [s](const Json& a) {
    s.model().upsertProperty(a["objectId"], a["key"], a["valueType"], a.value("value", Json()));
    return Json();
  });
  d.on("deleteProperty", [s](const Json& a) {
    s.model().deleteProperty(a["objectId"], a["key"]);
    return Json();
  });
  d.on("setProperties", [s](const Json& a) {
    s.model().setProperties(a["objectId"], a["properties"]);
    return Json();
  });
  d.on("getProperties", [s](const Json& a) { return Json(s.model().getProperties(stringList(a["objectIds"]))); });
  d.on("mergeHashtags", [s](const Json& a) { return Json(s.model().mergeHashtags(a["objectId"], a["document"])); });
  // Content.
  d.on("saveContent", [s](const Json& a) {
    model::SaveContentOptions o;
    o.skipObjectTouch = optBool(a, "skipObjectTouch");
    o.skipHistory = optBool(a, "skipHistory");
    return Json(s.model().saveContent(a["objectId"], a["document"], o));
  });
  // A long page's body is megabytes: one in stored form is stored as the text it came in,
  // without a tree (a parse alone took longer than the whole save may).
  d.onText("saveContent", [s](std::string& text) -> std::optional<std::string> {
    const auto a = saveArgsOf(text);
    if (!a) return std::nullopt;
    const std::string objectId(a->objectId);
    const model::SaveContentOptions options = a->options;
    // The body is the arguments' text less what surrounds it, cut down in place: a fresh
    // copy of megabytes is faulted in 4 KiB at a time.
    const std::size_t from = static_cast<std::size_t>(a->document.data() - text.data()), size = a->document.size();
    std::string body = std::move(text);
    body.resize(from + size);
    body.erase(0, from);
    return s.model().saveContentText(objectId, std::move(body), options) ? "true" : "false";
  });
  // And served as the stored text when that is what a load through the tree would answer.
  d.onRaw("loadContent", [s](const Json& a) {
    if (auto text = s.model().loadContentText(a["objectId"])) return std::move(*text);
    model::LoadContentOptions o;
    o.skipDocValidation = optBool(a, "skipDocValidation");
    o.workspaceId = optString(a, "workspaceId");
    return jsStringify(s.model().loadContent(a["objectId"], o));
  });
  d.on("listContentHistory", [s](const Json& a) { return Json(s.model().listHistory(a["objectId"])); });
  d.on("restoreContentHistory", [s](const Json& a) {
    return s.model().restoreContentHistory(a["objectId"], a["historyId"]);
  });
  // Object types.
  d.on("listObjectTypes", [s](const Json& a) {
    Json out = Json::array();
    for (auto& t : s.model().listObjectTypes(a["workspaceId"])) out.push_back(publicType(t));
    return out;
  });
  d.on("createObjectType", [s](const Json& a) {
    return publicType(s.model().createObjectType(a["workspaceId"], a["name"], a.value("icon", Json()), a["schema"],
                                                  a.value("color", Json())));
  });
  d.on("updateObjectType", [s](const Json& a) {
    auto t = s.model().updateObjectType(a["id"], a["changes"]);
    return t ? publicType(*t) : Json();
  });
  d.on("deleteObjectType", [s](const Json& a) {
    s.model().deleteObjectType(a["id"]);
    return Json();
  });
  d.on("getBuiltinTypeRegistry", [](const Json&) { return model::builtinRegistry(); });
  d.on("getRecentCreations", [s](const Json&) { return Json(s.model().recentCreations()); });
  d.on("migrateRecordFormat", [s](const Json& a) {
    const std::string ws = a["workspaceId"];
    s.model().migrateRecordFormat(ws, [s, ws](int done, int total, const std::string& text) {
      (*s.bus).emit(names::kSchemaMigrationProgress, Json{{"workspaceId", ws}, {"done", done}, {"total", total}, {"text", text}});
    });
    return Json();
  });
}

}  // namespace quorel::model
