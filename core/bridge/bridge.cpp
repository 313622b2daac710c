/*
 * Connects one engine to one dispatcher: it collects the command tables of the feature folders and
 * registers the handlers that answer them. Handlers get at the engine's parts through small
 * getters over a raw engine pointer, so a part is looked up when a getter runs and not at
 * registration. Services that the engine does not hold itself are created here and kept alive by
 * the getters that capture them. Events go the other way, from the engine's bus through one
 * subscription into the dispatcher.
 */
#include "core/bridge/bridge.hpp"

#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/catalog/catalog_commands.hpp"
#include "core/catalog/cloud_records.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/cloud/client.hpp"
#include "core/cloud/cloud_commands.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_commands.hpp"
#include "core/explorer/explorer.hpp"
#include "core/explorer/explorer_commands.hpp"
#include "core/model/model_commands.hpp"
#include "core/search/search_commands.hpp"
#include "core/store/store.hpp"
#include "core/store/store_commands.hpp"
#include "core/sync/sync_commands.hpp"
#include "core/tags/tag_index.hpp"
#include "core/tags/tags_commands.hpp"
#include "core/tasks/tasks.hpp"
#include "core/tasks/tasks_commands.hpp"
#include "quorel/names/catalog.hpp"
#include "quorel/names/cloud.hpp"
#include "quorel/names/engine.hpp"
#include "quorel/names/explorer.hpp"
#include "quorel/names/model.hpp"
#include "quorel/names/search.hpp"
#include "quorel/names/store.hpp"
#include "quorel/names/sync.hpp"
#include "quorel/names/tags.hpp"
#include "quorel/names/tasks.hpp"

namespace quorel::engine {

std::vector<std::string> engineCommandTables() {
  return {std::string(commandtables::store()), std::string(commandtables::engine()), std::string(commandtables::sync()),
          std::string(commandtables::model()), std::string(commandtables::catalog()), std::string(commandtables::cloud()),
          std::string(commandtables::tasks()), std::string(commandtables::search()), std::string(commandtables::tags()),
          std::string(commandtables::explorer())};
}

// Both directions hold plain references: the getters point into the engine, and the event
// forwarding points at the dispatcher. The caller must therefore unsubscribe with the returned id
// before the dispatcher goes away.
int registerEngineCommands(Dispatcher& d, Engine& engine) {
  Engine* e = &engine;
  store::registerStoreCommands(d, {[e]() -> store::SettingsStore& { return e->settings(); },
                                   [e]() -> store::SessionStorage& { return e->session(); },
                                   [e]() -> store::AttachmentCache& { return e->attachments(); },
                                   [e]() -> store::LocalStore& { return e->store(); }, e->dataDir()});
  registerDatabaseCommands(d, engine);
  sync::registerSyncCommands(d, {[e]() -> sync::SyncQueue& { return e->queue(); }});
  model::registerModelCommands(d, {[e]() -> model::ObjectModel& { return e->model(); }, &e->bus()});
  cloud::registerCloudCommands(d, {[e]() -> cloud::CloudClient& { return e->cloud(); }, &e->bus()});
  // The host's secure store and sign-in listener, when the host's commands are on this dispatcher.
  cloud::connectHost(d, engine.cloud());
  // Settings, bus, clock and diagnostics are taken as pointers now, while store and model stay
  // behind getters. Reaching the store can raise its open error, and through a getter that happens
  // inside the command that asks, so registration still succeeds when the database cannot be
  // opened.
  catalog::CatalogContext catalogContext;
  catalogContext.settings = &e->settings();
  catalogContext.bus = &e->bus();
  catalogContext.clock = &e->clock();
  catalogContext.diagnostics = &e->diagnostics();
  catalogContext.store = [e]() -> store::LocalStore& { return e->store(); };
  catalogContext.model = [e]() -> model::ObjectModel& { return e->model(); };
  // The getter below returns a bare pointer, which stays valid because the getter's own copy of
  // the shared pointer keeps the object alive.
  auto records = std::make_shared<catalog::CloudClientRecords>(e->cloud());
  catalogContext.cloud = [records]() -> catalog::CloudCatalogApi* { return records.get(); };
  catalog::registerCatalogCommands(d, std::move(catalogContext));
  tasks::TasksContext tasksContext;
  tasksContext.model = [e]() -> model::ObjectModel& { return e->model(); };
  tasksContext.store = [e]() -> store::LocalStore& { return e->store(); };
  tasksContext.queue = [e]() -> sync::SyncQueue& { return e->queue(); };
  tasksContext.settings = &e->settings();
  tasksContext.bus = &e->bus();
  tasksContext.clock = &e->clock();
  tasksContext.diagnostics = &e->diagnostics();
  // Days of tasks and habits are the signed-in user's days first.
  tasksContext.userTimeZone = [e]() -> std::optional<std::string> {
    const auto s = e->cloud().session();
    if (!s.valid()) return std::nullopt;
    const auto z = s.record.find("timezone");
    // A missing, non-string or empty zone gives no value, the same as having no session. The
    // string test has to come first, because get<std::string>() throws on any other JSON type.
    if (z == s.record.end() || !z->is_string() || z->get<std::string>().empty()) return std::nullopt;
    return z->get<std::string>();
  };
  // The handlers share the service and keep it alive as long as the dispatcher.
  auto taskService = std::make_shared<tasks::Tasks>(std::move(tasksContext));
  tasks::registerTasksCommands(d, {[taskService]() -> tasks::Tasks& { return *taskService; }});
  search::registerSearchCommands(d, {[e]() -> search::SearchIndex& {
    e->store();  // the open error while the database is unavailable
    return e->search();
  }});
  // Like the task service above, the tag index is owned by the getter handed to its handlers, and
  // so is the explorer below.
  auto tagIndex = std::make_shared<tags::TagIndex>([e]() -> store::LocalStore& { return e->store(); });
  tags::registerTagsCommands(d, {[tagIndex]() -> tags::TagIndex& { return *tagIndex; }});
  auto explorer = std::make_shared<explorer::Explorer>([e]() -> store::LocalStore& { return e->store(); }, &e->settings());
  explorer::registerExplorerCommands(d, {[explorer]() -> explorer::Explorer& { return *explorer; }});
  return e->bus().subscribe([&d](const std::string& name, const Json& detail) { d.emit(name, detail); });
}

}  // namespace quorel::engine
