#pragma once
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorel {
class EventBus;
}

namespace quorel::store {

class Db;

// The settings storage: string pairs in the `settings` table of "settings.sqlite3".
// Every change emits a "storage" event {key, oldValue, newValue} on the bus, also when
// another process changed the table (seen through a change log polled in the
// background); writes made without an announcement are announced in neither.
class SettingsStore {
 public:
  static constexpr const char* kFile = "settings.sqlite3";

  // pollMs = 0 disables watching other processes (tests call pollOnce()).
  SettingsStore(const std::string& dataDir, EventBus& bus, unsigned pollMs = 250);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<std::string> get(const std::string& key) const;
  std::string getOr(const std::string& key, const std::string& fallback) const;
  // announce = false for bookkeeping rings that listeners need not re-read on each append.
  void set(const std::string& key, const std::string& value, bool announce = true);
  // For bookkeeping rings appended to on hot paths: the value is written within a couple
  // of seconds, in one transaction with the other keys waiting, and at the latest when
  // the store closes; repeated writes of a key meanwhile cost one. Reads in this process
  // see it at once; no "storage" event is emitted. A set() or remove() of the key made
  // later replaces it.
  void setDeferred(const std::string& key, std::string value);
  // Writes what setDeferred holds now.
  void flush();
  void remove(const std::string& key);
  // Removes every key starting with the prefix; returns how many.
  int removePrefix(const std::string& prefix);
  std::map<std::string, std::string> snapshot() const;
  std::vector<std::string> keys() const;

  // Reads changes written by other processes and emits their events. Returns their count.
  int pollOnce();

 private:
  void write(const std::string& key, const std::optional<std::string>& value, bool announce);
  // With mu_ held and a transaction open: the stored value before. `logged`: the change
  // goes to the log that other processes announce from.
  std::optional<std::string> writeLocked(const std::string& key, const std::optional<std::string>& value, bool logged);
  void watch(unsigned pollMs);
  void flushLoop();

  EventBus& bus_;
  std::unique_ptr<Db> db_;
  mutable std::mutex mu_;
  std::string writerId_;
  std::int64_t lastSeq_ = 0;
  std::int64_t dataVersion_ = 0;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  // setDeferred's values not written yet (guarded by mu_), and the thread that writes them.
  static constexpr unsigned kDeferredMs = 2000;
  std::map<std::string, std::string> deferred_;
  std::condition_variable deferredCv_;
  bool flusherStop_ = false;
  std::thread flusher_;
};

// Session storage: values that live as long as the process.
class SessionStorage {
 public:
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  bool remove(const std::string& key);
  std::map<std::string, std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace quorel::store
