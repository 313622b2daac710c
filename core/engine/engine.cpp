/*
 * Builds the services of one data directory in dependency order, opens its local database, and
 * takes each service down only after those that use it. Opening may fail without failing
 * construction: the error is kept, and a later call to store() tries again. The store, queue and
 * model come out of the same openStore() call, so queue() and model() go through store() first.
 * openMu_ guards the opening and the kept error and count; it is recursive, so a recovery event
 * delivered on the opening thread can lock it again.
 */
#include "core/engine/engine.hpp"

#include <cstdio>
#include <filesystem>

#include "core/base/base.hpp"
#include "core/cloud/client.hpp"
#include "core/model/object_model.hpp"
#include "core/search/search_index.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync_queue.hpp"
#include "quorel/names/store.hpp"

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
  cloud::CloudContext cloudContext;
  cloudContext.settings = settings_.get();
  cloudContext.bus = &bus_;
  cloudContext.clock = clock_;
  cloudContext.random = random_;
  cloudContext.keepSessionInBackground = o.cloudSessionKeeping;
  cloudContext.log = [this](const std::string& event, const Json& details) {
    diagnostics_->record("warn", "cloud", event, details);
  };
  cloud_ = std::make_unique<cloud::CloudClient>(cloudContext);
  // Subscribed before the first open, since the event may come out of that very attempt.
  heldSubscription_ = bus_.subscribe([this](const std::string& name, const Json& detail) {
    if (name != names::kIdbRecoveryHeld) return;
    std::lock_guard lock(openMu_);
    recoveryHeld_ = detail.value("pending", std::int64_t{0});
  });
  // No workspace is end-to-end encrypted in this engine yet; the vault's check and
  // decryption plug into the search context when it comes.
  search_ = std::make_unique<search::SearchIndex>();
  {
    std::lock_guard lock(openMu_);
    openStore();
  }
  // Started last, because the thread uses the model and diagnostics. With a delay of 0 no thread
  // exists, and the destructor's joinable() check skips it.
  if (o.housekeepingDelayMs > 0)
    housekeeping_ = std::jthread([this, delay = o.housekeepingDelayMs](std::stop_token stop) { housekeep(stop, delay); });
}

void Engine::housekeep(std::stop_token stop, unsigned delayMs) {
  auto wait = std::chrono::milliseconds(delayMs);
  for (;;) {
    {
      std::unique_lock lock(housekeepingMu_);
      // The predicate stays false, so a spurious wake-up goes on waiting and only the timeout or a
      // stop request ends the wait.
      if (housekeepingWake_.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) return;
    }
    try {
      // model() throws while the database is unavailable; that lands in the catch below, and the
      // next try comes 24 hours later.
      const auto purged = model().purgeExpiredTrash();
      if (!purged.empty()) diagnostics_->record("info", "trash", "trash:purged", Json{{"count", purged.size()}});
    } catch (const std::exception& e) {
      diagnostics_->record("warn", "trash", "trash:purgeFailed", Json{{"error", e.what()}});
    }
    wait = std::chrono::hours(24);
  }
}

store::StoreContext Engine::storeContext() {
  store::StoreContext ctx{dataDir_, &bus_, clock_, settings_.get(), session_.get(), diagnostics_.get(), nullptr};
  ctx.clearCaches = [this] {
    std::vector<std::string> deleted;
    for (const char* name : {store::kAttachmentCache, "quorel-api-get-v1", "quorel-images-v1"})
      if (caches_->deleteCache(name)) deleted.push_back(name);
    return deleted;
  };
  return ctx;
}

// Called with openMu_ held and store_ empty. An open store is never replaced, which keeps the
// references handed out by store(), queue() and model() valid until the destructor.
void Engine::openStore() {
  lastOpenAttemptMs_ = clock_->nowMs();
  try {
    store_ = store::LocalStore::open(storeContext());
  } catch (const EngineError& e) {
    openError_ = e;
    return;
  } catch (const std::exception& e) {
    openError_ = EngineError(e.what());
    return;
  }
  openError_.reset();
  recoveryHeld_.reset();
  try {
    // Attached ahead of the migration and queueing below, so the index can follow their writes.
    search_->attach(*store_);
  } catch (const std::exception& e) {
    // The search index is derived data: without it searching fails, saving does not.
    diagnostics_->record("error", "search", "searchIndex:attachFailed", Json{{"error", e.what()}});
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
  // The steps below write, so a read-only store skips them but still has its queue and model.
  if (store_->readOnly()) return;
  try {
    model_->migrateIdentifiers();
  } catch (const std::exception& e) {
    diagnostics_->record("error", "indexeddb", "idMigration:failed", Json{{"error", e.what()}});
  }
  // A try of its own: a failed migration must not keep dirty records out of the queue.
  try {
    model_->enqueueUnqueuedDirty();
  } catch (const std::exception& e) {
    diagnostics_->record("error", "sync", "safetyNet:failed", Json{{"error", e.what()}});
  }
}

Engine::~Engine() {
  if (housekeeping_.joinable()) {
    housekeeping_.request_stop();
    housekeepingWake_.notify_all();
    housekeeping_.join();
  }
  bus_.unsubscribe(heldSubscription_);
  cloud_.reset();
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
  std::lock_guard lock(openMu_);
  // A failure at 10000 ms is rethrown to a caller at 11500 and tried again at 12000.
  if (!store_ && clock_->nowMs() - lastOpenAttemptMs_ >= 2000) openStore();
  if (!store_) throw openError_ ? *openError_ : EngineError(store::errors::kUnavailable, "IDB_UNAVAILABLE");
  return *store_;
}

std::optional<EngineError> Engine::openError() {
  std::lock_guard lock(openMu_);
  return openError_;
}

std::optional<std::int64_t> Engine::recoveryHeldPending() {
  std::lock_guard lock(openMu_);
  return recoveryHeld_;
}

store::ResetResult Engine::resetLocalDatabase() {
  std::lock_guard lock(openMu_);
  if (store_) return store_->resetLocalDatabase();
  // Nothing is open to reset through: delete the files directly, then open anew.
  store::ResetResult r = store::LocalStore::deleteDatabase(storeContext());
  // If this open fails, the result still reports the successful deletion and the new error waits
  // in openError().
  if (r.status == "success") openStore();
  return r;
}
sync::SyncQueue& Engine::queue() {
  store();
  return *queue_;
}
model::ObjectModel& Engine::model() {
  store();
  return *model_;
}

}  // namespace quorel::engine
