#include "core/store/settings_store.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/events.hpp"
#include "core/base/ids.hpp"
#include "core/store/sqlite.hpp"

namespace quorel::store {

namespace {
nlohmann::ordered_json optText(const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); }
constexpr std::int64_t kLogKeep = 2000;
}  // namespace

SettingsStore::SettingsStore(const std::string& dataDir, EventBus& bus, unsigned pollMs)
    : bus_(bus), writerId_(newId()) {
  db_ = std::make_unique<Db>(dataDir + "/" + kFile);
  db_->exec("PRAGMA busy_timeout=5000");
  db_->exec("PRAGMA journal_mode=WAL");
  db_->exec("PRAGMA synchronous=NORMAL");
  db_->exec(
      "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS settings_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL,"
      " old_value TEXT, new_value TEXT, writer TEXT NOT NULL)");
  lastSeq_ = db_->scalarInt("SELECT COALESCE(MAX(seq), 0) FROM settings_changes");
  dataVersion_ = db_->scalarInt("PRAGMA data_version");
  if (pollMs > 0) watcher_ = std::thread([this, pollMs] { watch(pollMs); });
}

SettingsStore::~SettingsStore() {
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
}

std::optional<std::string> SettingsStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  Stmt st(*db_, "SELECT value FROM settings WHERE key = ?1");
  st.bind(1, key);
  if (st.step()) return st.text(0);
  return std::nullopt;
}

std::string SettingsStore::getOr(const std::string& key, const std::string& fallback) const {
  auto v = get(key);
  return v ? *v : fallback;
}

void SettingsStore::set(const std::string& key, const std::string& value, bool announce) { write(key, value, announce); }
void SettingsStore::remove(const std::string& key) { write(key, std::nullopt, true); }

void SettingsStore::write(const std::string& key, const std::optional<std::string>& value, bool announce) {
  std::optional<std::string> old;
  {
    std::lock_guard lock(mu_);
    Transaction tx(*db_);
    Stmt read(*db_, "SELECT value FROM settings WHERE key = ?1");
    read.bind(1, key);
    if (read.step()) old = read.text(0);
    if (old == value) return;
    if (value) {
      Stmt st(*db_, "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
      st.bind(1, key).bind(2, *value).run();
    } else {
      Stmt st(*db_, "DELETE FROM settings WHERE key = ?1");
      st.bind(1, key).run();
    }
    Stmt log(*db_, "INSERT INTO settings_changes (key, old_value, new_value, writer) VALUES (?1, ?2, ?3, ?4)");
    log.bind(1, key);
    if (old) log.bind(2, *old); else log.bindNull(2);
    if (value) log.bind(3, *value); else log.bindNull(3);
    log.bind(4, writerId_).run();
    const std::int64_t seq = db_->lastInsertRowId();
    if (seq % 500 == 0) {
      Stmt trim(*db_, "DELETE FROM settings_changes WHERE seq <= ?1");
      trim.bind(1, seq - kLogKeep).run();
    }
    tx.commit();
    // Our own writes are announced here; the watcher skips rows written by us.
  }
  if (announce) bus_.emit("storage", nlohmann::ordered_json{{"key", key}, {"oldValue", optText(old)}, {"newValue", optText(value)}});
}

int SettingsStore::removePrefix(const std::string& prefix) {
  int n = 0;
  for (const auto& k : keys())
    if (k.rfind(prefix, 0) == 0) {
      remove(k);
      ++n;
    }
  return n;
}

std::map<std::string, std::string> SettingsStore::snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  Stmt st(*db_, "SELECT key, value FROM settings");
  while (st.step()) out.emplace(st.text(0), st.text(1));
  return out;
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  Stmt st(*db_, "SELECT key FROM settings ORDER BY key");
  while (st.step()) out.push_back(st.text(0));
  return out;
}

int SettingsStore::pollOnce() {
  std::vector<nlohmann::ordered_json> events;
  {
    std::lock_guard lock(mu_);
    // data_version moves only when another connection committed.
    const std::int64_t v = db_->scalarInt("PRAGMA data_version");
    if (v == dataVersion_) return 0;
    dataVersion_ = v;
    Stmt st(*db_, "SELECT seq, key, old_value, new_value, writer FROM settings_changes WHERE seq > ?1 ORDER BY seq");
    st.bind(1, lastSeq_);
    while (st.step()) {
      lastSeq_ = st.int64(0);
      if (st.textView(4) == writerId_) continue;
      events.push_back({{"key", st.text(1)}, {"oldValue", st.json(2)}, {"newValue", st.json(3)}});
    }
  }
  for (const auto& e : events) bus_.emit("storage", e);
  return static_cast<int>(events.size());
}

void SettingsStore::watch(unsigned pollMs) {
  while (!stop_) {
    for (unsigned waited = 0; waited < pollMs && !stop_; waited += 25)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (stop_) break;
    try {
      pollOnce();
    } catch (...) {
      // A busy or briefly locked file is read again on the next round.
    }
  }
}

std::optional<std::string> SessionStorage::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}
void SessionStorage::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  values_[key] = value;
}
bool SessionStorage::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  return values_.erase(key) > 0;
}
std::map<std::string, std::string> SessionStorage::snapshot() const {
  std::lock_guard lock(mu_);
  return values_;
}

}  // namespace quorel::store
