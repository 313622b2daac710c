#pragma once
// The local database "quorel-local" as an SQLite file in the data directory. One shared
// connection per process, guarded by a mutex so that any thread may call; several
// processes may open the same file (WAL, busy timeout).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorel {
class Clock;
class Env;
class EventBus;
}  // namespace quorel

namespace quorel::store {

class Db;
class Stmt;
struct EscapedText;
template <typename T>
struct LongTextAllocator;
using LongText = std::basic_string<char, std::char_traits<char>, LongTextAllocator<char>>;
class SettingsStore;
class SessionStorage;
class Diagnostics;

// Error texts and codes of the local database.
namespace errors {
inline constexpr const char* kUnavailable = "IndexedDB is unavailable in this runtime.";
inline constexpr const char* kBlockedTimeout =
    "IndexedDB open blocked by another QuorelDocs tab. Close other QuorelDocs tabs and try again.";
inline constexpr const char* kResetInProgress = "quorel-local: database reset in progress; reloading";
inline constexpr const char* kResetFailed =
    "QuorelDocs could not reset local storage. Close other QuorelDocs tabs and reload, or reset local data from "
    "Settings \xE2\x86\x92 Sync.";
inline constexpr const char* kRecoveryHeld =
    "Local data couldn't be opened and has unsynced changes \xE2\x80\x94 close other tabs and reload, or reset local "
    "data from Settings \xE2\x86\x92 Sync.";
}  // namespace errors

struct ProbeResult {
  bool probeSucceeded = false;
  std::int64_t pendingCount = 0;
};

struct ResetResult {
  std::string status;  // "success", "blocked", "error", "timeout", "unavailable"
  std::int64_t elapsedMs = 0;
  std::string error;
  int clearedStorageKeys = 0;
  int clearedSessionStorageKeys = 0;
  std::vector<std::string> clearedBrowserCaches;
};

struct StoreContext {
  std::string dataDir;
  EventBus* bus = nullptr;             // required
  Clock* clock = nullptr;              // required
  SettingsStore* settings = nullptr;   // companion clean-up, reset notice
  SessionStorage* session = nullptr;   // open attempt counter
  Diagnostics* diagnostics = nullptr;  // optional
  // Deletes the named response caches; returns the names deleted.
  std::function<std::vector<std::string>()> clearCaches;
  Env* env = nullptr;  // null: the system's
};

class LocalStore {
 public:
  using Json = nlohmann::ordered_json;

  // Opens (creating the current schema when new). A file that cannot be opened is
  // moved aside and replaced by an empty database, unless it still holds unsynced work.
  static std::unique_ptr<LocalStore> open(const StoreContext& ctx);
  ~LocalStore();

  const std::string& path() const { return path_; }
  // A file written by a newer version is opened for reading only.
  bool readOnly() const { return !readOnlyReason_.empty(); }
  const std::string& readOnlyReason() const { return readOnlyReason_; }
  int schemaVersion() const { return schemaVersion_; }

  // Per-store access. Keys are strings, or integers for auto-increment stores.
  std::optional<Json> get(const std::string& store, const Json& key);
  // Inserts or replaces; returns the key (the new one for auto-increment stores).
  Json put(const std::string& store, const Json& record);
  // Transactions of 500 records.
  void putMany(const std::string& store, const std::vector<Json>& records);
  void remove(const std::string& store, const Json& key);
  std::vector<Json> getAll(const std::string& store);
  // Records whose index key equals `key` (an array for compound indexes), in index order.
  std::vector<Json> getAllByIndex(const std::string& store, const std::string& index, const Json& key);
  std::vector<Json> getMany(const std::string& store, const std::vector<std::string>& keys);
  std::int64_t count(const std::string& store);
  void clear(const std::string& store);

  // Runs fn inside one transaction (nested calls join the outer one). The whole
  // function holds the connection: keep it short.
  void transaction(const std::function<void()>& fn);
  // Direct access for specialised queries. Parameters must be bound, never pasted.
  void withDb(const std::function<void(Db&)>& fn);
  // A read-only connection of its own for one long sequential read (a whole workspace):
  // it sees what is committed, holds neither the shared connection nor its cache, and
  // reads without the file mapping, whose first touch of every page costs a fault.
  void withScanDb(const std::function<void(Db&)>& fn);

  // Workspace-wide operations.
  bool hasUnsyncedChanges(const std::string& workspaceId);
  void deleteWorkspaceData(const std::string& workspaceId);
  // Bodies of the given objects that exist.
  std::vector<Json> getBodies(const std::vector<std::string>& objectIds);
  // A pulled body is written only over no local body, or over a clean and older one.
  bool putPulledBody(const Json& body);

  // The user's "Reset local cache": deletes the database files and starts empty.
  // "blocked" while another process has the database open.
  ResetResult resetLocalDatabase();
  // The same for a database this process could not open.
  static ResetResult deleteDatabase(const StoreContext& ctx);

  // Unsynced records in a database file (any workspace); opened read-only.
  static ProbeResult probe(const std::string& path);

  // Record helpers: the key and column values of a record as stored.
  static Json keyOf(const std::string& store, const Json& record);

  void throwIfReadOnly() const;
  // Unique in the process: tells a store from one opened later at the same address.
  std::uint64_t serial() const { return serial_; }

  // Sees every write of a record, inside the writer's transaction with the connection
  // held, for companions that must stay in step with the records (the search index, the
  // task list):
  // (store, key, &record, nullptr) after a put, (store, key, nullptr, removed) after a
  // removal, (store, null, nullptr, nullptr) after a store was cleared, and
  // ("", workspaceId, nullptr, nullptr) after a workspace's data was deleted. What it
  // throws fails the write.
  using WriteObserver =
      std::function<void(const std::string& store, const Json& key, const Json* record, const Json* removed)>;
  // `removedRecordsOf`: the stores whose removed records the observer reads. For those,
  // `removed` is the record that was there (null when there was none); for every other
  // store it is null, and the removed record is not read at all: a long page's history
  // versions and queue entries are megabytes each, and a save removes one of each.
  // Returns the handle removeWriteObserver takes.
  int addWriteObserver(WriteObserver observer, std::vector<std::string> removedRecordsOf);
  void removeWriteObserver(int handle);
  // Runs as the last step of every transaction() before its commit, with the connection
  // held, for data derived from the records that must commit (or roll back) with them.
  // What it throws fails the write. One hook per name; the first one added stays.
  void addCommitHook(const std::string& name, std::function<void(Db&)> hook);

 private:
  Env& env() const;
  explicit LocalStore(const StoreContext& ctx);
  void openFile();
  void recover(const std::string& reason);
  Stmt& cached(const std::string& sql);
  std::vector<Json> readRows(Stmt& st, const std::string* autoIncrementKey = nullptr);
  void log(const std::string& severity, const std::string& event, const Json& details);
  void checkpointLoop();
  bool holdLock(bool exclusive);
  static ResetResult deleteFiles(const StoreContext& ctx, const std::string& path);
  static void logReset(const StoreContext& ctx, const ResetResult& r);

  StoreContext ctx_;
  std::string path_;
  std::unique_ptr<Db> db_;
  std::recursive_mutex mu_;
  int txDepth_ = 0;
  int schemaVersion_ = 0;
  std::string readOnlyReason_;
  int lockFd_ = -1;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> stmts_;
  struct Observer {
    int handle;
    WriteObserver fn;
    std::vector<std::string> removedRecordsOf;
  };
  std::vector<Observer> observers_;
  std::vector<std::pair<std::string, std::function<void(Db&)>>> commitHooks_;
  // The text of the record being put, kept for the next (a long page's body is megabytes).
  std::unique_ptr<LongText> recordText_;
  // The escape of the last long string put, for the next record holding it (record_text.hpp).
  std::unique_ptr<EscapedText> escaped_;
  const std::uint64_t serial_ = nextSerial();
  static std::uint64_t nextSerial();
  void notify(const std::string& store, const Json& key, const Json* record, const Json* removed = nullptr);
  void freeLongRecord(const std::string& store, const Json& key, std::size_t bytes);
  // WAL checkpoints run on their own connection and thread, so that a write never pays
  // for copying the log back into the database.
  std::mutex ckptMu_;
  std::unique_ptr<Db> ckptDb_;
  std::condition_variable ckptCv_;
  bool ckptStop_ = false;
  std::thread ckptThread_;
};

// Companion clean-up after the database was deleted or moved aside.
struct CompanionCleanup {
  int storageKeys = 0;
  int sessionKeys = 0;
  std::vector<std::string> caches;
};
CompanionCleanup cleanCompanions(const StoreContext& ctx);

// Counts unsynced records (the same check as hasUnsyncedChanges); all workspaces when
// workspaceId is null. Missing tables are skipped. Stops at the first store that has any.
std::int64_t countUnsynced(Db& db, const std::string* workspaceId);

}  // namespace quorel::store
