/*
 * Builds the parts of the local engine in dependency order and hands out the store, queue and
 * model. Settings, session, diagnostics and caches come first and stay available when the store
 * cannot be opened. In that case the constructor keeps the error, and the accessors throw it
 * later.
 */
#include "core/bridge/engine.hpp"

#include <cstdio>
#include <filesystem>

#include "core/base/base.hpp"
#include "core/model/object_model.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync_queue.hpp"

namespace quorel::engine {

Engine::Engine(const EngineOptions& o)
    : dataDir_(o.dataDir), clock_(o.clock ? o.clock : &systemClock()), random_(o.random ? o.random : &systemRandom()) {
  std::filesystem::create_directories(dataDir_);
  settings_ = std::make_unique<store::SettingsStore>(dataDir_, bus_, o.settingsPollMs);
  session_ = std::make_unique<store::SessionStorage>();
  diagnostics_ = std::make_unique<store::Diagnostics>(*settings_, bus_, *clock_);
  caches_ = std::make_unique<store::ResponseCaches>(dataDir_);
  attachments_ = std::make_unique<store::AttachmentCache>(*caches_, *settings_, *session_, *clock_);
  backups_ = std::make_unique<store::AutoBackupStore>(dataDir_);
  try {
    store::StoreContext ctx{dataDir_, &bus_, clock_, settings_.get(), session_.get(), diagnostics_.get(), nullptr};
    // Reports just the names whose cache was in fact deleted. It uses caches_ through this, so the
    // store must go before the caches.
    ctx.clearCaches = [this] {
      std::vector<std::string> deleted;
      for (const char* name : {store::kAttachmentCache, "quorel-api-get-v1", "quorel-images-v1"})
        if (caches_->deleteCache(name)) deleted.push_back(name);
      return deleted;
    };
    store_ = store::LocalStore::open(ctx);
  } catch (const EngineError& e) {
    openError_ = e;
    return;
  } catch (const std::exception& e) {
    openError_ = EngineError(e.what());
    return;
  }
  queue_ = std::make_unique<sync::SyncQueue>(*store_, bus_, *clock_, *random_);
  model::ModelContext ctx;
  ctx.store = store_.get();
  ctx.settings = settings_.get();
  ctx.bus = &bus_;
  ctx.clock = clock_;
  ctx.random = random_;
  ctx.queue = queue_.get();
  ctx.diagnostics = diagnostics_.get();
  model_ = std::make_unique<model::ObjectModel>(ctx);
  // A read-only store skips the migration. A failed migration is printed and the engine stays
  // usable; the next construction tries again.
  if (!store_->readOnly()) {
    try {
      model_->migrateIdentifiers();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[quorel-local] identifier migration failed: %s\n", e.what());
    }
  }
}

// Takes things down in reverse order, since the model and queue refer to the store, and the store
// to caches and settings.
Engine::~Engine() {
  model_.reset();
  queue_.reset();
  store_.reset();
  backups_.reset();
  attachments_.reset();
  caches_.reset();
  diagnostics_.reset();
  settings_.reset();
}

store::LocalStore& Engine::store() {
  if (!store_) throw openError_ ? *openError_ : EngineError(store::errors::kUnavailable, "IDB_UNAVAILABLE");
  return *store_;
}
// Calls store() first so that a failed open throws its error instead of dereferencing a null
// queue_.
sync::SyncQueue& Engine::queue() {
  store();
  return *queue_;
}
model::ObjectModel& Engine::model() {
  store();
  return *model_;
}

}  // namespace quorel::engine
