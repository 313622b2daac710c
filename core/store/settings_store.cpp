#include "core/store/settings_store.hpp"

#include <algorithm>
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
  db_->enableWal();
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
  {
    std::lock_guard lock(mu_);
    flusherStop_ = true;
  }
  deferredCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  try {
    flush();
  } catch (...) {
    // Only bookkeeping waits here; a closing store must not throw.
  }
}

std::optional<std::string> SettingsStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  if (auto it = deferred_.find(key); it != deferred_.end()) return it->second;
  // Kept prepared: settings are read on most writes of the engine (the sync tier).
  auto& st = db_->prepared("SELECT value FROM settings WHERE key = ?1");
  st.bind(1, key);
  std::optional<std::string> out;
  if (st.step()) out = st.text(0);
  st.reset();  // ends the read: a statement left on its row would pin an old snapshot
  return out;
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
    // This write is the later one: a deferred value of the key is dropped, and it is
    // what readers saw before.
    std::optional<std::string> pending;
    if (auto it = deferred_.find(key); it != deferred_.end()) pending = it->second;
    Transaction tx(*db_);
    old = writeLocked(key, value, announce);
    if (old != value) tx.commit();
    deferred_.erase(key);
    if (pending) old = std::move(pending);
    if (old == value) return;
    // Our own writes are announced here; the watcher skips rows written by us.
  }
  if (announce) bus_.emit("storage", nlohmann::ordered_json{{"key", key}, {"oldValue", optText(old)}, {"newValue", optText(value)}});
}

std::optional<std::string> SettingsStore::writeLocked(const std::string& key, const std::optional<std::string>& value,
                                                     bool logged) {
  std::optional<std::string> old;
  auto& read = db_->prepared("SELECT value FROM settings WHERE key = ?1");
  read.bind(1, key);
  if (read.step()) old = read.text(0);
  read.reset();
  if (old == value) return old;
  if (value) {
    db_->prepared("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2")
        .bind(1, key)
        .bind(2, *value)
        .run();
  } else {
    db_->prepared("DELETE FROM settings WHERE key = ?1").bind(1, key).run();
  }
  // The change log carries events to other processes; a write not announced here is not
  // announced there either (the diagnostics rings would fill it with their whole texts).
  if (!logged) return old;
  auto& log = db_->prepared("INSERT INTO settings_changes (key, old_value, new_value, writer) VALUES (?1, ?2, ?3, ?4)");
  log.bind(1, key);
  if (old) log.bind(2, *old); else log.bindNull(2);
  if (value) log.bind(3, *value); else log.bindNull(3);
  log.bind(4, writerId_).run();
  const std::int64_t seq = db_->lastInsertRowId();
  // Trimmed a little at a time: one write should not pay for freeing hundreds of rows.
  if (seq % 50 == 0) db_->prepared("DELETE FROM settings_changes WHERE seq <= ?1").bind(1, seq - kLogKeep).run();
  return old;
}

void SettingsStore::setDeferred(const std::string& key, std::string value) {
  {
    std::lock_guard lock(mu_);
    deferred_[key] = std::move(value);
    if (!flusher_.joinable() && !flusherStop_) flusher_ = std::thread([this] { flushLoop(); });
  }
  deferredCv_.notify_all();
}

void SettingsStore::flush() {
  std::lock_guard lock(mu_);
  if (deferred_.empty()) return;
  // Written with mu_ held throughout, so a set() of the same key cannot fall between
  // taking the value and storing it (and be overwritten by the older one).
  Transaction tx(*db_);
  for (const auto& [key, value] : deferred_) writeLocked(key, value, false);
  tx.commit();
  deferred_.clear();
}

void SettingsStore::flushLoop() {
  std::unique_lock lock(mu_);
  while (!flusherStop_) {
    deferredCv_.wait(lock, [this] { return flusherStop_ || !deferred_.empty(); });
    if (flusherStop_) break;
    // Appends made meanwhile join this write.
    deferredCv_.wait_for(lock, std::chrono::milliseconds(kDeferredMs), [this] { return flusherStop_; });
    if (flusherStop_) break;
    lock.unlock();
    try {
      flush();
    } catch (...) {
      // A busy file: the values stay for the next round (or the close).
    }
    lock.lock();
  }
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
  for (const auto& [key, value] : deferred_) out[key] = value;
  return out;
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  Stmt st(*db_, "SELECT key FROM settings ORDER BY key");
  while (st.step()) out.push_back(st.text(0));
  for (const auto& [key, value] : deferred_)
    if (auto at = std::lower_bound(out.begin(), out.end(), key); at == out.end() || *at != key) out.insert(at, key);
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
