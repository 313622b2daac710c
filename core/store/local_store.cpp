#include "core/store/local_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/clock.hpp"
#include "core/base/env.hpp"
#include "core/base/error.hpp"
#include "core/base/events.hpp"
#include "core/base/json.hpp"
#include "core/store/diagnostics.hpp"
#include "core/store/record_text.hpp"
#include "core/store/schema.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/wal_batch.hpp"
#include "quorel/names/store.hpp"

namespace fs = std::filesystem;

namespace quorel::store {

using Json = nlohmann::ordered_json;

namespace {

constexpr int SQLITE_BUSY_ = 5, SQLITE_LOCKED_ = 6, SQLITE_CORRUPT_ = 11, SQLITE_NOTADB_ = 26;
constexpr const char* kAttemptKey = "quorel:idbOpenAttempt";
// From this size a replaced record's text is emptied before the new one is written.
constexpr std::size_t kLongRecordBytes = 64 * 1024;

std::string q(const std::string& ident) { return "\"" + ident + "\""; }

bool tableExists(Db& db, const std::string& name) {
  Stmt st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, name);
  return st.step();
}

EngineError resetFailed(const std::string& text = errors::kResetFailed) {
  return EngineError(text, "IDB_RESET_FAILED", "IdbResetFailedError");
}

std::string fileStamp(std::int64_t ms) {
  // 2026-01-01T00:00:00.000Z -> 20260101T000000000Z: safe in a file name.
  std::string iso = isoFromMs(ms), out;
  for (char c : iso)
    if (c != '-' && c != ':' && c != '.') out.push_back(c);
  return out;
}

}  // namespace

std::int64_t countUnsynced(Db& db, const std::string* ws) {
  std::vector<const StoreDef*> stores;
  for (const auto& def : localStores())
    if (def.pending.kind != PendingRule::Kind::Never) stores.push_back(&def);
  std::sort(stores.begin(), stores.end(), [](auto* a, auto* b) { return a->pending.rank < b->pending.rank; });
  const bool haveObjects = tableExists(db, "objects");
  for (const StoreDef* def : stores) {
    // A file being probed may be damaged: what is missing is skipped.
    if (!tableExists(db, def->name)) continue;
    const auto& scope = def->scope;
    if (ws && scope.kind == WorkspaceScope::Kind::Object && !haveObjects) continue;
    std::string sql = "SELECT COUNT(*) FROM " + q(def->name) + " t";
    std::vector<std::string> where;
    if (ws && scope.kind == WorkspaceScope::Kind::Object) {
      sql += " JOIN objects o ON o.id = t." + q(scope.field);
      where.push_back("o.workspace_id = ?1");
    } else if (ws && scope.kind == WorkspaceScope::Kind::Column) {
      where.push_back("t." + q(scope.field) + " = ?1");
    }
    if (def->pending.kind == PendingRule::Kind::Dirty) where.push_back("t._dirty = 1");
    if (def->pending.kind == PendingRule::Kind::UnfinishedUpload)
      where.push_back("t.status IN ('pending', 'uploading', 'failed')");
    for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
    Stmt st(db, sql);
    if (ws && scope.kind != WorkspaceScope::Kind::None) st.bind(1, *ws);
    const std::int64_t n = st.step() ? st.int64(0) : 0;
    if (n > 0) return n;
  }
  return 0;
}

CompanionCleanup cleanCompanions(const StoreContext& ctx) {
  CompanionCleanup out;
  if (ctx.settings) {
    for (const char* key : {"quorel:attachments:meta:v1", "quorel:coverGallery", "quorel:image-archive"})
      if (ctx.settings->get(key)) {
        ctx.settings->remove(key);
        ++out.storageKeys;
      }
    for (const char* prefix : {"quorel:id15", "quorel:schema:migrated", "quorel:syncHistory:"})
      out.storageKeys += ctx.settings->removePrefix(prefix);
  }
  if (ctx.session && ctx.session->remove("quorel:attachments:missingFirstParty:v1")) ++out.sessionKeys;
  if (ctx.clearCaches) {
    try {
      out.caches = ctx.clearCaches();
    } catch (...) {
    }
  }
  return out;
}

LocalStore::LocalStore(const StoreContext& ctx)
    : ctx_(ctx), recordText_(std::make_unique<LongText>()), escaped_(std::make_unique<EscapedText>()) {
  path_ = (fs::path(ctx.dataDir) / kLocalDbFile).string();
}

LocalStore::~LocalStore() {
  if (lockFd_ >= 0) ::close(lockFd_);
  {
    std::lock_guard lock(ckptMu_);
    ckptStop_ = true;
  }
  ckptCv_.notify_all();
  if (ckptThread_.joinable()) ckptThread_.join();
  stmts_.clear();
  db_.reset();
}

void LocalStore::checkpointLoop() {
  std::unique_lock lock(ckptMu_);
  while (!ckptStop_) {
    ckptCv_.wait_for(lock, std::chrono::milliseconds(500));
    if (ckptStop_) break;
    try {
      if (!ckptDb_) {
        ckptDb_ = std::make_unique<Db>(path_, Db::Mode::ReadWrite, env().sqliteVfs());
        ckptDb_->exec("PRAGMA busy_timeout=100");
      }
      ckptDb_->exec("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (...) {
      // Busy or briefly unavailable: the next round tries again.
      ckptDb_.reset();
    }
  }
  ckptDb_.reset();
}

Env& LocalStore::env() const { return ctx_.env ? *ctx_.env : systemEnv(); }

void LocalStore::log(const std::string& severity, const std::string& event, const Json& details) {
  if (ctx_.diagnostics) ctx_.diagnostics->record(severity, "indexeddb", event, details);
}

bool LocalStore::holdLock(bool exclusive) {
  if (lockFd_ < 0) {
    lockFd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return true;  // no lock file to be had: nothing to coordinate with
  }
  return ::flock(lockFd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

void LocalStore::openFile() {
  stmts_.clear();
  db_.reset();
  readOnlyReason_.clear();
  // Every process with the database open holds this lock shared; a reset needs it alone.
  holdLock(false);
  // Its log writes are gathered per commit (see wal_batch.hpp): a long page's save writes
  // a thousand frames, two writes each when written as they come.
  auto db = std::make_unique<Db>(path_, Db::Mode::ReadWrite, walBatchingVfs(env().sqliteVfs()));
  // Opening waits for another process's schema work at most this long.
  db->exec("PRAGMA busy_timeout=8000");
  db->enableWal();
  db->exec("PRAGMA synchronous=NORMAL");
  // No file mapping: a process's first touch of a mapped page costs a fault, which on a
  // virtualised machine runs to tens of microseconds, so the first page of a query over
  // scattered rows took longer than reading those pages with pread. A larger page cache
  // keeps what was read.
  db->exec("PRAGMA mmap_size=0");
  db->exec("PRAGMA cache_size=-32768");
  int version = static_cast<int>(db->scalarInt("PRAGMA user_version"));
  if (version < kLocalSchemaVersion) {
    Transaction tx(*db);
    version = static_cast<int>(db->scalarInt("PRAGMA user_version"));  // another process may have won
    if (version == 0) {
      if (db->scalarInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'") > 0)
        throw SqliteError(SQLITE_CORRUPT_, "unversioned tables in the local database");
      for (const auto& sql : localSchemaSql()) db->exec(sql);
    } else {
      if (version < 20)
        for (const auto& sql : uniquePropertyKeySql()) db->exec(sql);
      if (version < 21) {
        for (const auto& def : localStores())
          for (const auto& f : def.textColumns) {
            Stmt has(*db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
            has.bind(1, def.name).bind(2, f);
            if (!has.step()) db->exec("ALTER TABLE " + q(def.name) + " ADD COLUMN " + columnDecl(def, f));
            db->exec(textColumnFillSql(def, f));
          }
        for (const auto& sql : indexSql()) db->exec(sql);
      }
      if (version < 22) {
        for (const auto& sql : dropPendingIndexSql()) db->exec(sql);
        for (const auto& sql : indexSql()) db->exec(sql);
      }
      if (version == 24) db->exec("DROP INDEX IF EXISTS \"objects._templates\"");
      if (version >= 22 && version <= 24)  // 23: the values and children indexes; 24, 25: the partial indexes
        for (const auto& sql : indexSql()) db->exec(sql);
      // 26: the task views, owed for every task stored so far.
      if (version < 26)
        for (const auto& sql : taskViewSql()) db->exec(sql);
    }
    // Later schema versions add their steps here, each guarded by the old version.
    if (version < kLocalSchemaVersion) db->exec("PRAGMA user_version=" + std::to_string(kLocalSchemaVersion));
    tx.commit();
    version = kLocalSchemaVersion;
  } else if (version > kLocalSchemaVersion) {
    readOnlyReason_ = "The local database was written by a newer version of QuorelDocs (schema " +
                      std::to_string(version) + ", this version knows " + std::to_string(kLocalSchemaVersion) +
                      "). It is open read-only: update QuorelDocs to make changes.";
    db->exec("PRAGMA query_only=1");
  }
  // Every table must be readable; a damaged file fails here rather than later.
  for (const auto& s : localStores())
    if (!tableExists(*db, s.name)) throw SqliteError(SQLITE_CORRUPT_, "missing store " + s.name);
  db->exec("PRAGMA busy_timeout=5000");
  if (readOnlyReason_.empty()) db->exec("PRAGMA wal_autocheckpoint=0");
  schemaVersion_ = version;
  db_ = std::move(db);
}

std::unique_ptr<LocalStore> LocalStore::open(const StoreContext& ctx) {
  std::unique_ptr<LocalStore> s(new LocalStore(ctx));
  fs::create_directories(ctx.dataDir);
  auto attempts = [&]() -> int {
    if (!ctx.session) return 0;
    auto v = ctx.session->get(kAttemptKey);
    return v ? std::atoi(v->c_str()) : 0;
  };
  for (int round = 0;; ++round) {
    try {
      s->openFile();
      if (ctx.session) ctx.session->remove(kAttemptKey);
      if (!s->readOnly()) s->ckptThread_ = std::thread([p = s.get()] { p->checkpointLoop(); });
      return s;
    } catch (const SqliteError& e) {
      s->db_.reset();
      if (e.code() == SQLITE_BUSY_ || e.code() == SQLITE_LOCKED_) {
        if (ctx.session) ctx.session->remove(kAttemptKey);
        s->log("error", "open:blockedTimeout", {{"error", e.what()}});
        throw EngineError(errors::kBlockedTimeout, "IDB_BLOCKED_TIMEOUT", "IdbBlockedTimeoutError");
      }
      const int n = attempts() + 1;
      if (ctx.session) ctx.session->set(kAttemptKey, std::to_string(n));
      const bool definite = e.code() == SQLITE_CORRUPT_ || e.code() == SQLITE_NOTADB_;
      if (definite || n >= 2 || round >= 1) {
        s->recover(e.what());
        s->ckptThread_ = std::thread([p = s.get()] { p->checkpointLoop(); });
        return s;
      }
      s->env().sleepFor(std::chrono::milliseconds(500));
    }
  }
}

void LocalStore::recover(const std::string& reason) {
  std::fprintf(stderr, "[quorel-local] IDB open failed \xE2\x80\x94 auto-recovering: %s\n", reason.c_str());
  const ProbeResult probed = probe(path_);
  if (probed.probeSucceeded && probed.pendingCount > 0) {
    log("warn", "open:autoRecoverySkippedDirty", {{"pending", probed.pendingCount}, {"error", reason}});
    ctx_.bus->emit(names::kIdbRecoveryHeld, Json{{"pending", probed.pendingCount}});
    if (ctx_.session) ctx_.session->remove(kAttemptKey);
    throw resetFailed(errors::kRecoveryHeld);
  }
  // Never delete: the file may still hold work that a later version or a person can
  // rescue. Move it (and its WAL side files) aside under a dated name and start empty.
  const std::string stamp = fileStamp(ctx_.clock->nowMs());
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = path_ + suffix;
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, path_ + ".damaged-" + stamp + suffix, ec);
    if (ec) {
      log("error", "open:autoRecoveryDeleteFailed", {{"error", ec.message()}});
      throw resetFailed();
    }
  }
  log("warn", "open:autoRecovery", {{"error", reason}, {"movedAside", path_ + ".damaged-" + stamp}});
  cleanCompanions(ctx_);
  if (ctx_.settings) ctx_.settings->set(names::kSettingIdbAutoReset, "automatic:" + std::to_string(ctx_.clock->nowMs()));
  try {
    openFile();
  } catch (const SqliteError& e) {
    db_.reset();
    throw resetFailed();
  }
  if (ctx_.session) ctx_.session->remove(kAttemptKey);
}

ProbeResult LocalStore::probe(const std::string& path) {
  ProbeResult r;
  try {
    if (!fs::exists(path)) return {true, 0};
    Db db(path, Db::Mode::ReadOnly);
    db.exec("PRAGMA busy_timeout=1200");
    r.pendingCount = countUnsynced(db, nullptr);
    r.probeSucceeded = true;
  } catch (...) {
    r = {};
  }
  return r;
}

void LocalStore::throwIfReadOnly() const {
  if (!readOnlyReason_.empty()) throw EngineError(readOnlyReason_, "STORE_NEWER_SCHEMA");
}

Stmt& LocalStore::cached(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it == stmts_.end()) it = stmts_.emplace(sql, std::make_unique<Stmt>(*db_, sql)).first;
  it->second->reset();
  return *it->second;
}

Json LocalStore::keyOf(const std::string& store, const Json& record) {
  const auto& def = storeDef(store);
  auto it = record.find(def.keyPath);
  return it == record.end() ? Json() : *it;
}

std::vector<Json> LocalStore::readRows(Stmt& st, const std::string* autoIncrementKey) {
  // Column 0 is the key, column 1 the record. Auto-increment keys live only in column 0.
  std::vector<Json> out;
  while (st.step()) {
    auto rec = parseJsonOrDiscarded(st.textView(1));
    if (rec.is_discarded()) continue;
    if (autoIncrementKey) rec[*autoIncrementKey] = st.int64(0);
    out.push_back(std::move(rec));
  }
  st.reset();
  return out;
}

std::optional<Json> LocalStore::get(const std::string& store, const Json& key) {
  const auto& def = storeDef(store);
  std::lock_guard lock(mu_);
  auto& st = cached("SELECT " + q(def.keyPath) + ", data FROM " + q(store) + " WHERE " + q(def.keyPath) + " = ?1");
  st.bindJson(1, key);
  auto rows = readRows(st);
  if (rows.empty()) return std::nullopt;
  if (def.autoIncrement) rows[0][def.keyPath] = key;
  return rows[0];
}

namespace {
struct InsertPlan {
  const StoreDef* def;
  std::vector<std::string> fields;
  std::vector<bool> text;  // a text column: the field's text or ''
  std::string sql;
};
const InsertPlan& insertPlan(const std::string& store) {
  static const std::unordered_map<std::string, InsertPlan> plans = [] {
    std::unordered_map<std::string, InsertPlan> out;
    for (const auto& def : localStores()) {
      InsertPlan p{&def, def.columnFields(), {}, {}};
      for (const auto& f : p.fields) p.text.push_back(def.isTextColumn(f));
      // An upsert rewrites only the indexes whose columns changed, where a replace would
      // delete and re-insert every index entry of the record.
      p.sql = "INSERT INTO " + q(def.name) + " (" + q(def.keyPath);
      for (const auto& f : p.fields) p.sql += ", " + q(f);
      p.sql += ", data) VALUES (?1";
      for (size_t i = 0; i < p.fields.size() + 1; ++i) p.sql += ", ?" + std::to_string(i + 2);
      p.sql += ") ON CONFLICT(" + q(def.keyPath) + ") DO UPDATE SET ";
      for (const auto& f : p.fields) p.sql += q(f) + " = excluded." + q(f) + ", ";
      p.sql += "data = excluded.data";
      out.emplace(def.name, std::move(p));
    }
    return out;
  }();
  auto it = plans.find(store);
  if (it == plans.end()) throw std::invalid_argument("unknown store " + store);
  return it->second;
}
}  // namespace

Json LocalStore::put(const std::string& store, const Json& record) {
  const InsertPlan& plan = insertPlan(store);
  const StoreDef& def = *plan.def;
  std::lock_guard lock(mu_);
  throwIfReadOnly();
  auto& st = cached(plan.sql);
  auto keyIt = record.find(def.keyPath);
  const bool newKey = keyIt == record.end() || keyIt->is_null();
  if (newKey && !def.autoIncrement) throw EngineError("Record for " + store + " has no " + def.keyPath);
  if (newKey) st.bindNull(1); else st.bindJson(1, *keyIt);
  static const Json null;
  for (size_t i = 0; i < plan.fields.size(); ++i) {
    auto it = record.find(plan.fields[i]);
    const int param = static_cast<int>(i + 2);
    if (plan.text[i]) {
      // A missing title sorts as an empty one, as the interface has always sorted it.
      st.bind(param, it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                           : std::string_view(""));  // not NULL
    } else {
      st.bindJson(param, it == record.end() ? null : *it);  // booleans bind as 0/1
    }
  }
  const int dataParam = static_cast<int>(plan.fields.size() + 2);
  // A new auto-increment key is made by its column; the record's null key is left out.
  LongText& text = *recordText_;
  writeRecordText(text, record, def.autoIncrement && newKey ? std::string_view(def.keyPath) : std::string_view(),
                  escaped_.get());
  if (!newKey && text.size() >= kLongRecordBytes) freeLongRecord(store, *keyIt, text.size());
  st.bindStatic(dataParam, text);
  st.run();
  if (text.capacity() > (std::size_t{32} << 20)) LongText().swap(text);
  if (escaped_->source.capacity() > (std::size_t{32} << 20)) *escaped_ = {};
  Json key = newKey ? Json(db_->lastInsertRowId()) : *keyIt;
  notify(store, key, &record);
  return key;
}

void LocalStore::freeLongRecord(const std::string& store, const Json& key, std::size_t bytes) {
  // SQLite writes a replaced record's new pages before it frees the old ones, and with
  // secure deletion (as the system's SQLite is built) each freed page is written again as
  // zeros: a long page's body cost twice its size in the log. Its text emptied first, the
  // pages it frees take the new text. A text of the same length is left alone: SQLite
  // then writes it over in place, only the pages that differ.
  const StoreDef& def = storeDef(store);
  auto& find = cached("SELECT rowid FROM " + q(store) + " WHERE " + q(def.keyPath) + " = ?1");
  find.bindJson(1, key);
  const std::optional<std::int64_t> rowid = find.step() ? std::optional(find.int64(0)) : std::nullopt;
  find.reset();
  if (!rowid || recordTextBytes(*db_, store.c_str(), *rowid) == static_cast<std::int64_t>(bytes)) return;
  auto& clear = cached("UPDATE " + q(store) + " SET data = '' WHERE rowid = ?1");
  clear.bind(1, *rowid);
  clear.run();
}

void LocalStore::putMany(const std::string& store, const std::vector<Json>& records) {
  for (size_t start = 0; start < records.size(); start += 500) {
    transaction([&] {
      for (size_t i = start; i < std::min(records.size(), start + 500); ++i) put(store, records[i]);
    });
    // Between batches other callers get the connection.
    std::this_thread::yield();
  }
}

void LocalStore::remove(const std::string& store, const Json& key) {
  const auto& def = storeDef(store);
  std::lock_guard lock(mu_);
  throwIfReadOnly();
  const bool readers = std::any_of(observers_.begin(), observers_.end(), [&](const Observer& o) {
    return std::find(o.removedRecordsOf.begin(), o.removedRecordsOf.end(), store) != o.removedRecordsOf.end();
  });
  if (!readers) {
    // A history version or a queue entry of a long page is megabytes: nobody reads it,
    // so it is not read.
    auto& st = cached("DELETE FROM " + q(store) + " WHERE " + q(def.keyPath) + " = ?1");
    st.bindJson(1, key);
    st.run();
    notify(store, key, nullptr);
    return;
  }
  // A property row's key alone does not say whose it was.
  auto& st = cached("DELETE FROM " + q(store) + " WHERE " + q(def.keyPath) + " = ?1 RETURNING data");
  st.bindJson(1, key);
  Json before;
  bool found = false;
  while (st.step()) {
    found = true;
    before = parseJsonOrDiscarded(st.textView(0));
  }
  st.reset();
  notify(store, key, nullptr, found && before.is_object() ? &before : nullptr);
}

std::uint64_t LocalStore::nextSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

int LocalStore::addWriteObserver(WriteObserver observer, std::vector<std::string> removedRecordsOf) {
  // Handles are unique in the process, so one taken back from a store that was replaced
  // meanwhile matches nothing.
  static std::atomic<int> next{1};
  std::lock_guard lock(mu_);
  const int handle = next++;
  observers_.push_back({handle, std::move(observer), std::move(removedRecordsOf)});
  return handle;
}

void LocalStore::addCommitHook(const std::string& name, std::function<void(Db&)> hook) {
  std::lock_guard lock(mu_);
  for (const auto& h : commitHooks_)
    if (h.first == name) return;
  commitHooks_.emplace_back(name, std::move(hook));
}

void LocalStore::removeWriteObserver(int handle) {
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [handle](const Observer& o) { return o.handle == handle; });
}

void LocalStore::notify(const std::string& store, const Json& key, const Json* record, const Json* removed) {
  for (const auto& o : observers_) {
    const bool reads = removed && std::find(o.removedRecordsOf.begin(), o.removedRecordsOf.end(), store) != o.removedRecordsOf.end();
    o.fn(store, key, record, reads ? removed : nullptr);
  }
}

std::vector<Json> LocalStore::getAll(const std::string& store) {
  const auto& def = storeDef(store);
  std::lock_guard lock(mu_);
  auto& st = cached("SELECT " + q(def.keyPath) + ", data FROM " + q(store) + " ORDER BY " + q(def.keyPath));
  return readRows(st, def.autoIncrement ? &def.keyPath : nullptr);
}

std::vector<Json> LocalStore::getAllByIndex(const std::string& store, const std::string& index, const Json& key) {
  const auto& def = storeDef(store);
  const IndexDef* ix = def.index(index);
  if (!ix) throw EngineError("unknown index " + store + "." + index);
  std::string where, order;
  for (size_t i = 0; i < ix->fields.size(); ++i) {
    where += (i ? " AND " : "") + q(ix->fields[i]) + " = ?" + std::to_string(i + 1);
    order += q(ix->fields[i]) + ", ";
  }
  std::lock_guard lock(mu_);
  auto& st = cached("SELECT " + q(def.keyPath) + ", data FROM " + q(store) + " WHERE " + where + " ORDER BY " +
                    order + q(def.keyPath));
  if (ix->fields.size() == 1) {
    st.bindJson(1, key.is_boolean() ? Json(key.get<bool>() ? 1 : 0) : key);
  } else {
    for (size_t i = 0; i < ix->fields.size(); ++i)
      st.bindJson(static_cast<int>(i + 1), key.is_array() && i < key.size() ? key[i] : Json());
  }
  return readRows(st, def.autoIncrement ? &def.keyPath : nullptr);
}

std::vector<Json> LocalStore::getMany(const std::string& store, const std::vector<std::string>& keys) {
  const auto& def = storeDef(store);
  std::vector<Json> out;
  std::lock_guard lock(mu_);
  for (size_t start = 0; start < keys.size(); start += 256) {
    const size_t n = std::min<size_t>(256, keys.size() - start);
    std::string sql = "SELECT " + q(def.keyPath) + ", data FROM " + q(store) + " WHERE " + q(def.keyPath) + " IN (";
    sql += placeholders(n) + ")";
    auto& st = cached(sql);
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), keys[start + i]);
    auto rows = readRows(st);
    for (auto& r : rows) out.push_back(std::move(r));
  }
  return out;
}

std::int64_t LocalStore::count(const std::string& store) {
  storeDef(store);
  std::lock_guard lock(mu_);
  auto& st = cached("SELECT COUNT(*) FROM " + q(store));
  const std::int64_t n = st.step() ? st.int64(0) : 0;
  st.reset();
  return n;
}

void LocalStore::clear(const std::string& store) {
  storeDef(store);
  std::lock_guard lock(mu_);
  throwIfReadOnly();
  db_->exec("DELETE FROM " + q(store));
  notify(store, Json(), nullptr);
}

void LocalStore::transaction(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  if (txDepth_ > 0) {
    ++txDepth_;
    try {
      fn();
    } catch (...) {
      --txDepth_;
      throw;
    }
    --txDepth_;
    return;
  }
  throwIfReadOnly();
  // Kept prepared: parsing these two texts again was a good part of a small write.
  db_->prepared("BEGIN IMMEDIATE").run();
  ++txDepth_;
  try {
    fn();
    for (const auto& hook : commitHooks_) hook.second(*db_);
    db_->prepared("COMMIT").run();
    --txDepth_;
  } catch (...) {
    --txDepth_;
    // A COMMIT that failed on a disk error leaves the transaction open: without the
    // rollback every later write of this connection would be refused.
    if (db_->inTransaction()) {
      try {
        db_->exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

void LocalStore::withDb(const std::function<void(Db&)>& fn) {
  std::lock_guard lock(mu_);
  fn(*db_);
}

void LocalStore::withScanDb(const std::function<void(Db&)>& fn) {
  Db db(path_, Db::Mode::ReadOnly, env().sqliteVfs());
  db.exec("PRAGMA busy_timeout=5000");
  db.exec("PRAGMA mmap_size=0");
  // A few pages, used over and over: a scan reads each page once.
  db.exec("PRAGMA cache_size=-2048");
  fn(db);
}

bool LocalStore::hasUnsyncedChanges(const std::string& workspaceId) {
  std::lock_guard lock(mu_);
  return countUnsynced(*db_, &workspaceId) > 0;
}

void LocalStore::deleteWorkspaceData(const std::string& ws) {
  // Built from the store definitions: a new store says how it belongs to a workspace and
  // is cleared with the rest. Records that hang on objects go before the objects.
  static const std::vector<std::string> sqls = [] {
    std::vector<std::string> first, rest;
    for (const auto& def : localStores()) {
      const auto& scope = def.scope;
      const std::string table = q(def.name), field = q(scope.field);
      switch (scope.kind) {
        case WorkspaceScope::Kind::Object:
          first.push_back("DELETE FROM " + table + " WHERE " + field + " IN (SELECT id FROM objects WHERE workspace_id = ?1)");
          break;
        case WorkspaceScope::Kind::Column:
          rest.push_back("DELETE FROM " + table + " WHERE " + field + " = ?1");
          break;
        case WorkspaceScope::Kind::KeySuffix:
          // Keys end with ":" + workspace id; compared as text, so no pattern characters apply.
          rest.push_back("DELETE FROM " + table + " WHERE length(" + field + ") > length(?1) AND substr(" + field +
                         ", length(" + field + ") - length(?1)) = ':' || ?1");
          break;
        case WorkspaceScope::Kind::None:
          break;
      }
    }
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  }();
  transaction([&] {
    for (const auto& sql : sqls) {
      auto& st = cached(sql);
      st.bind(1, ws);
      st.run();
    }
    notify(std::string(), Json(ws), nullptr);
  });
}

std::vector<Json> LocalStore::getBodies(const std::vector<std::string>& objectIds) {
  return getMany("content", objectIds);
}

bool LocalStore::putPulledBody(const Json& body) {
  bool written = false;
  transaction([&] {
    const auto key = keyOf("content", body);
    auto local = get("content", key);
    bool write = !local.has_value();
    if (local) {
      const bool dirty = local->value("_dirty", false);
      const std::string localAt = local->value("updated_at", std::string());
      const std::string pulledAt = body.value("updated_at", std::string());
      const auto lm = msFromIso(localAt), pm = msFromIso(pulledAt);
      const bool older = (lm && pm) ? *lm < *pm : localAt < pulledAt;
      write = !dirty && older;
    }
    if (write) {
      put("content", body);
      written = true;
    }
  });
  return written;
}

ResetResult LocalStore::deleteFiles(const StoreContext& ctx, const std::string& path) {
  ResetResult r;
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(path + suffix, ec);
    if (ec) break;
  }
  r.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (ec) {
    r.status = "error";
    r.error = ec.message();
    return r;
  }
  r.status = "success";
  auto cleaned = cleanCompanions(ctx);
  r.clearedStorageKeys = cleaned.storageKeys;
  r.clearedSessionStorageKeys = cleaned.sessionKeys;
  r.clearedBrowserCaches = cleaned.caches;
  if (ctx.settings) ctx.settings->set(names::kSettingIdbAutoReset, "manual:" + std::to_string(ctx.clock->nowMs()));
  return r;
}

void LocalStore::logReset(const StoreContext& ctx, const ResetResult& r) {
  if (!ctx.diagnostics) return;
  if (r.status != "success") {
    ctx.diagnostics->record("error", "indexeddb", "deleteDatabase:nonSuccess", Json{{"status", r.status}, {"error", r.error}});
    ctx.diagnostics->record("warn", "indexeddb", "reset:sidecarsSkipped", Json::object());
  }
  ctx.diagnostics->record("info", "indexeddb", "manualReset:result", Json{{"status", r.status}, {"elapsedMs", r.elapsedMs}});
}

ResetResult LocalStore::deleteDatabase(const StoreContext& ctx) {
  const std::string path = (fs::path(ctx.dataDir) / kLocalDbFile).string();
  ResetResult r;
  // Another process with the database open would go on writing to deleted files.
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    r.status = "blocked";
  } else {
    r = deleteFiles(ctx, path);
  }
  if (fd >= 0) ::close(fd);
  logReset(ctx, r);
  return r;
}

ResetResult LocalStore::resetLocalDatabase() {
  std::lock_guard lock(mu_);
  std::lock_guard ckptLock(ckptMu_);
  ResetResult r;
  if (!holdLock(true)) {
    r.status = "blocked";
    holdLock(false);
    logReset(ctx_, r);
    return r;
  }
  ckptDb_.reset();
  stmts_.clear();
  db_.reset();
  r = deleteFiles(ctx_, path_);
  logReset(ctx_, r);
  try {
    openFile();
  } catch (const SqliteError& e) {
    r.status = "error";
    r.error = e.what();
  }
  return r;
}

}  // namespace quorel::store
