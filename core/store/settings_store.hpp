#pragma once
#include <nlohmann/json_fwd.hpp>

#include <atomic>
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
// background).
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
  void remove(const std::string& key);
  // Removes every key starting with the prefix; returns how many.
  int removePrefix(const std::string& prefix);
  std::map<std::string, std::string> snapshot() const;
  std::vector<std::string> keys() const;

  // Reads changes written by other processes and emits their events. Returns their count.
  int pollOnce();

 private:
  void write(const std::string& key, const std::optional<std::string>& value, bool announce);
  void watch(unsigned pollMs);

  EventBus& bus_;
  std::unique_ptr<Db> db_;
  mutable std::mutex mu_;
  std::string writerId_;
  std::int64_t lastSeq_ = 0;
  std::int64_t dataVersion_ = 0;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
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
