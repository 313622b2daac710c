#pragma once
// The engine for one data directory: the local store, settings and session storage, the
// sync queue and the object model, sharing one event bus.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/base/error.hpp"
#include "core/base/events.hpp"

namespace quorel {
class Clock;
class Random;
namespace store {
class LocalStore;
class SettingsStore;
class SessionStorage;
class Diagnostics;
class ResponseCaches;
class AttachmentCache;
class AutoBackupStore;
struct ResetResult;
struct StoreContext;
}  // namespace store
namespace sync {
class SyncQueue;
}
namespace model {
class ObjectModel;
}
namespace cloud {
class CloudClient;
}
namespace search {
class SearchIndex;
}
}  // namespace quorel

namespace quorel::engine {

struct EngineOptions {
  std::string dataDir;
  Clock* clock = nullptr;    // default: the system clock
  Random* random = nullptr;  // default: the kernel CSPRNG
  unsigned settingsPollMs = 250;
  // The cloud client refreshes the session on a thread of its own; tests may drive it.
  bool cloudSessionKeeping = true;
  // Housekeeping (the trash kept 30 days) runs this long after start, then daily; 0: never.
  unsigned housekeepingDelayMs = 60000;
};

class Engine {
 public:
  // Never throws for a local database that cannot be opened: the error is kept and
  // returned by every command that needs the database.
  explicit Engine(const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  EventBus& bus() { return bus_; }
  Clock& clock() { return *clock_; }
  store::SettingsStore& settings() { return *settings_; }
  store::SessionStorage& session() { return *session_; }
  store::Diagnostics& diagnostics() { return *diagnostics_; }
  store::ResponseCaches& caches() { return *caches_; }
  store::AttachmentCache& attachments() { return *attachments_; }
  store::AutoBackupStore& backups() { return *backups_; }
  cloud::CloudClient& cloud() { return *cloud_; }
  // These throw the open error when the local database is unavailable. A failed open is
  // tried again on a later access (at most every two seconds), so a database another
  // process held, or one repaired meanwhile, opens without a restart.
  store::LocalStore& store();
  sync::SyncQueue& queue();
  model::ObjectModel& model();
  // Follows every store this engine opens from its first write on.
  search::SearchIndex& search() { return *search_; }
  std::optional<EngineError> openError();
  // Unsynced records found when an open failed and recovery was held; a page that
  // starts later reads it here, since it missed the event.
  std::optional<std::int64_t> recoveryHeldPending();
  // The user's reset, reachable whether or not the database could be opened.
  store::ResetResult resetLocalDatabase();
  const std::string& dataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
  EventBus bus_;
  Clock* clock_;
  Random* random_;
  std::unique_ptr<store::SettingsStore> settings_;
  std::unique_ptr<store::SessionStorage> session_;
  std::unique_ptr<store::Diagnostics> diagnostics_;
  std::unique_ptr<store::ResponseCaches> caches_;
  std::unique_ptr<store::AttachmentCache> attachments_;
  std::unique_ptr<store::AutoBackupStore> backups_;
  std::unique_ptr<cloud::CloudClient> cloud_;
  // Before the store: the store's write observer calls into it until the store closes.
  std::unique_ptr<search::SearchIndex> search_;
  std::unique_ptr<store::LocalStore> store_;
  std::unique_ptr<sync::SyncQueue> queue_;
  std::unique_ptr<model::ObjectModel> model_;
  std::optional<EngineError> openError_;
  std::optional<std::int64_t> recoveryHeld_;
  std::int64_t lastOpenAttemptMs_ = 0;
  int heldSubscription_ = 0;
  std::recursive_mutex openMu_;

  // Last: stopped first, before what it uses goes.
  std::mutex housekeepingMu_;
  std::condition_variable_any housekeepingWake_;
  std::jthread housekeeping_;

  store::StoreContext storeContext();
  void openStore();
  void housekeep(std::stop_token stop, unsigned delayMs);
};

}  // namespace quorel::engine
