/*
 * Puts two commands on the dispatcher that turn the engine's reset result and open state into
 * JSON. Both handlers keep a plain pointer to the engine, so it must outlive them. The info
 * command calls store() before it reads the error and the held count, because that call may itself
 * retry a failed open and change both.
 */
#include "core/engine/engine_commands.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/bridge/dispatcher.hpp"
#include "core/engine/engine.hpp"
#include "core/store/schema.hpp"
#include "core/store/store.hpp"

namespace quorel::engine {

void registerDatabaseCommands(Dispatcher& d, Engine& engine) {
  Engine* e = &engine;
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
    // When store() throws, the defaults above stand and the reason is reported as openError below.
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
    // A held count of 0 still gives an object; null means that no count is kept.
    info["recoveryHeld"] = held ? Json{{"pending", *held}} : Json();
    return info;
  });
}

}  // namespace quorel::engine
