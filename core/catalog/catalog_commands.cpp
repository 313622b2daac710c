/*
 * Exposes one shared catalog as named commands: a handler unpacks its JSON arguments, makes a
 * single catalog call and turns the result back into JSON. Handlers whose call has no result
 * answer with a null Json. They keep no state of their own, so whatever they share lives in the
 * catalog.
 */
#include "core/catalog/catalog_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/bridge/dispatcher.hpp"

namespace quorel::catalog {

std::shared_ptr<WorkspaceCatalog> registerCatalogCommands(Dispatcher& d, CatalogContext ctx) {
  // The handlers capture this pointer by value, so the catalog lives while any handler exists,
  // even if the caller drops the returned pointer.
  auto c = std::make_shared<WorkspaceCatalog>(std::move(ctx));
  d.on("getSyncTier", [c](const Json&) { return Json(c->tier()); });
  d.on("setSyncTier", [c](const Json& a) {
    c->setTier(a["tier"]);
    return Json();
  });
  d.on("loadWorkspaceCatalog", [c](const Json& a) {
    // Read as Json first, since value() with a string default throws when the key holds another
    // type. A missing, null or non-string name becomes the empty string.
    const Json name = a.value("firstName", Json());
    return c->load(name.is_string() ? name.get<std::string>() : std::string());
  });
  d.on("createWorkspace", [c](const Json& a) {
    // An absent activate means true, so absence has to be told apart from an explicit false.
    return c->createWorkspace(a["name"], optBool(a, "skipExamples"), a.contains("activate") ? optBool(a, "activate") : true,
                              a.value("initialSettings", Json::object()));
  });
  d.on("renameWorkspace", [c](const Json& a) {
    c->renameWorkspace(a["id"], a["name"]);
    return Json();
  });
  d.on("switchWorkspace", [c](const Json& a) {
    c->switchWorkspace(a["id"]);
    return Json();
  });
  d.on("getWorkspaceSettings", [c](const Json& a) { return c->workspaceSettings(a["id"]); });
  d.on("setWorkspaceSetting", [c](const Json& a) {
    // An absent value reaches the catalog as null, the same as an explicit null.
    c->setWorkspaceSetting(a["id"], a["key"], a.contains("value") ? a["value"] : Json());
    return Json();
  });
  d.on("replaceWorkspaceSettings", [c](const Json& a) {
    c->replaceWorkspaceSettings(a["id"], a["settings"]);
    return Json();
  });
  d.on("leaveWorkspace", [c](const Json& a) {
    c->leaveWorkspace(a["id"]);
    return Json();
  });
  d.on("deleteWorkspace", [c](const Json& a) {
    const auto r = c->deleteWorkspace(a["id"]);
    // Refused deletes come back in failures, not as an error, so the caller has to look there.
    return Json{{"deleted", r.deleted}, {"localDataDeleted", r.localDataDeleted}, {"failures", r.failures}};
  });
  d.on("clearActiveWorkspace", [c](const Json&) {
    c->clearActiveWorkspace();
    return Json();
  });
  d.on("markWorkspaceForUpload", [c](const Json& a) { return Json(c->markWorkspaceForUpload(a["workspaceId"])); });
  d.on("promoteWorkspaceToCloud", [c](const Json& a) { return Json(c->promoteToCloud(a["workspaceId"])); });
  d.on("cleanUpWorkspacesAfterSignOut", [c](const Json& a) {
    const auto r = c->cleanUpAfterSignOut(a["userId"]);
    return Json{{"deleted", r.deleted}, {"kept", r.kept}};
  });
  d.on("appendWorkspaceHydrationLog", [c](const Json& a) {
    c->appendHydrationLog(a["record"]);
    return Json();
  });
  d.on("readCloudWorkspace", [c](const Json& a) {
    // A run id that is not a number becomes 0, and a browser that is not a string becomes empty.
    const Json run = a.value("refreshRunId", Json());
    const Json browser = a.value("browser", Json());
    return c->readCloudWorkspace(a["workspaceId"], run.is_number() ? run.get<double>() : 0,
                                 browser.is_string() ? browser.get<std::string>() : std::string());
  });
  // The provider runs it when this device has not yet (the engine's own run at start
  // failed or could not write); a device where it ran answers at once.
  d.on("runIdentifierMigration", [c](const Json&) { return Json(c->migrateIdentifiers()); });
  d.on("getRecentlyEdited", [c](const Json& a) { return Json(c->recentlyEdited(a["workspaceId"])); });
  d.on("getSpaceAssignments", [c](const Json& a) { return Json(c->spaceAssignments(a["workspaceId"])); });
  // outlineJson returns finished JSON text, hence onRaw and no Json wrapper around the result.
  d.onRaw("getWorkspaceOutline", [c](const Json& a) {
    return c->outlineJson(a["workspaceId"], a.contains("ids") ? stringList(a["ids"]) : std::vector<std::string>{});
  });
  return c;
}

}  // namespace quorel::catalog
