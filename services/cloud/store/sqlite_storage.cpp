// The embedded storage adapter: one SQLite file in WAL mode, one writer connection taken
// in turn, a small pool of reader connections.
#include <sqlite3.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "core/base/js_json.hpp"
#include "services/cloud/store/sql_builder.hpp"
#include "services/cloud/store/storage.hpp"

#include <nlohmann/json.hpp>

namespace quorel::cloud {
namespace {

const SqlDialect kSqlite{false, "LIKE", true};

// Opened with NOMUTEX, so SQLite does not lock the handle itself: only one thread at a time may
// use a Connection and its statements. Batches take writeMutex_ for the writer, and a reader is
// lent to one read() call at a time.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open database");
    }
    sqlite3_busy_timeout(db_, 10000);
    // The switch to WAL takes the write lock where SQLite calls no busy handler: pool
    // connections opening a fresh file together wait for each other here instead.
    for (int tries = 0;; ++tries) {
      const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) break;
      // With 5 ms sleeps, 2000 tries give up after about 10 seconds, like the busy timeout above.
      // Errors other than BUSY fail at once.
      if (rc != SQLITE_BUSY || tries == 2000) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_sleep(5);
    }
    // In WAL mode NORMAL does not sync on each commit: a power loss can drop the latest commits
    // but leaves the database consistent.
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=OFF");
    // A negative size counts KiB, so this allows about 32 MB per connection.
    exec("PRAGMA cache_size=-32000");
  }
  ~Connection() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "sqlite error";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  // Returns the one cached statement for this SQL text, with the bindings of its last use cleared.
  // The connection owns it, so callers must not finalize it, and must be done with it before they
  // ask for the same text again.
  sqlite3_stmt* prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
    }
    cache_.emplace(sql, st);
    return st;
  }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

void bindScalar(sqlite3_stmt* st, int i, const Scalar& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    sqlite3_bind_null(st, i);
  } else if (std::holds_alternative<std::string>(v)) {
    const auto& s = std::get<std::string>(v);
    // SQLITE_TRANSIENT makes SQLite copy the bytes. Callers pass temporaries, such as the result
    // of project(), that are gone before the statement is stepped.
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  } else if (std::holds_alternative<double>(v)) {
    sqlite3_bind_double(st, i, std::get<double>(v));
  } else {
    sqlite3_bind_int(st, i, std::get<bool>(v) ? 1 : 0);
  }
}

std::string columnText(sqlite3_stmt* st, int i) {
  // The text call must come before sqlite3_column_bytes, which then gives the length of that UTF-8
  // text. A NULL column becomes an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

// The column value of a field, from the record's JSON.
Scalar project(const FieldDef& f, const Json& data) {
  // Missing, null and unconvertible values become NULL in the column, while the stored JSON keeps
  // the original. For a Bool field 1 and "true" give true but 2 gives NULL; a Number field does
  // not parse text, so "5" gives NULL.
  auto it = data.find(f.name);
  if (it == data.end() || it->is_null()) return std::monostate{};
  const Json& v = *it;
  switch (f.type) {
    case FieldType::Text:
    case FieldType::File:
      if (v.is_string()) return v.get<std::string>();
      if (v.is_number() || v.is_boolean()) return jsString(v);
      return std::monostate{};
    case FieldType::Number:
      if (v.is_number()) return v.get<double>();
      return std::monostate{};
    case FieldType::Bool:
      if (v.is_boolean()) return v.get<bool>();
      if (v.is_number()) {
        const auto d = v.get<double>();
        if (d == 1) return true;
        if (d == 0) return false;
        return std::monostate{};
      }
      if (v.is_string()) {
        if (v == "true") return true;
        if (v == "false") return false;
      }
      return std::monostate{};
    case FieldType::Json: return std::monostate{};
  }
  return std::monostate{};
}

// The order of this list sets both the column names and the binding positions in insert and
// update. The pointers refer into c.fields, so the schema must outlive them.
std::vector<const FieldDef*> columnsOf(const CollectionSchema& c) {
  std::vector<const FieldDef*> out;
  for (const auto& f : c.fields) {
    if (f.type != FieldType::Json) out.push_back(&f);
  }
  return out;
}

const char* sqlType(FieldType t) {
  switch (t) {
    case FieldType::Number: return "REAL";
    case FieldType::Bool: return "INTEGER";
    default: return "TEXT";
  }
}

// Runs record operations on a borrowed connection, inside a transaction that read() or runBatch()
// has begun and will end. It never commits by itself, and a body must not keep it after returning.
class SqliteTransaction final : public Transaction {
 public:
  explicit SqliteTransaction(Connection& c) : conn_(c) {}

  std::optional<StoredRecord> get(const CollectionSchema& c, const std::string& id) override {
    auto* st = conn_.prepare("SELECT id, created, updated, data FROM " + quoteIdentifier(c.name) + " WHERE id = ?");
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    std::optional<StoredRecord> out;
    if (sqlite3_step(st) == SQLITE_ROW) out = row(st);
    sqlite3_reset(st);
    return out;
  }

  RecordPage list(const Query& q) override {
    const auto& c = *q.collection;
    SqlFragment where;
    appendCondition(kSqlite, c, q.where, where);
    RecordPage page;
    // The count uses the same condition without the limit, so total covers the matching rows
    // beyond this page too. It stays 0 when not asked for.
    if (q.count) {
      auto* st = conn_.prepare("SELECT COUNT(*) FROM " + quoteIdentifier(c.name) + " WHERE " + where.text);
      bindAll(st, where.params);
      if (sqlite3_step(st) == SQLITE_ROW) page.total = sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
    }
    std::string sql = "SELECT id, created, updated, data FROM " + quoteIdentifier(c.name) + " WHERE " + where.text +
                      orderBy(c, q.sort);
    auto params = where.params;
    if (q.limit >= 0) {
      sql += " LIMIT ? OFFSET ?";
      params.emplace_back(static_cast<double>(q.limit));
      params.emplace_back(static_cast<double>(q.offset));
    }
    auto* st = conn_.prepare(sql);
    // The last two entries only hold the places of LIMIT and OFFSET, which are then bound as
    // 64-bit integers. With three condition values params has five entries: 1 to 3 are bound here,
    // the limit goes to 4 and the offset to 5.
    bindAll(st, params, q.limit >= 0 ? 2 : 0);
    if (q.limit >= 0) {
      sqlite3_bind_int64(st, static_cast<int>(params.size()) - 1, q.limit);
      sqlite3_bind_int64(st, static_cast<int>(params.size()), q.offset);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) page.items.push_back(row(st));
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(conn_.db()));
    return page;
  }

  void insert(const CollectionSchema& c, const StoredRecord& r, const Json& data) override {
    const auto cols = columnsOf(c);
    std::string sql = "INSERT INTO " + quoteIdentifier(c.name) + " (id, created, updated, data";
    for (const auto* f : cols) sql += ", " + quoteIdentifier(f->name);
    sql += ") VALUES (?, ?, ?, ?";
    for (std::size_t i = 0; i < cols.size(); ++i) sql += ", ?";
    sql += ")";
    auto* st = conn_.prepare(sql);
    bindRecord(st, r);
    // bindRecord has filled positions 1 to 4, in the order of the fixed columns.
    int i = 5;
    for (const auto* f : cols) bindScalar(st, i++, project(*f, data));
    step(st);
  }

  void update(const CollectionSchema& c, const StoredRecord& r, const Json& data) override {
    const auto cols = columnsOf(c);
    std::string sql = "UPDATE " + quoteIdentifier(c.name) + " SET created = ?, updated = ?, data = ?";
    for (const auto* f : cols) sql += ", " + quoteIdentifier(f->name) + " = ?";
    sql += " WHERE id = ?";
    auto* st = conn_.prepare(sql);
    sqlite3_bind_text(st, 1, r.created.data(), static_cast<int>(r.created.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.updated.data(), static_cast<int>(r.updated.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.json.data(), static_cast<int>(r.json.size()), SQLITE_TRANSIENT);
    // Field columns follow the three fixed ones and id comes last, for the WHERE: with two columns
    // they take 4 and 5, and id takes 6. An id that is not in the table changes no row and raises
    // no error.
    int i = 4;
    for (const auto* f : cols) bindScalar(st, i++, project(*f, data));
    sqlite3_bind_text(st, i, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
    step(st);
  }

  bool remove(const CollectionSchema& c, const std::string& id) override {
    auto* st = conn_.prepare("DELETE FROM " + quoteIdentifier(c.name) + " WHERE id = ?");
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    step(st);
    return sqlite3_changes(conn_.db()) > 0;
  }

  std::int64_t removeWhere(const CollectionSchema& c, const Condition& w) override {
    SqlFragment where;
    // An Always condition becomes 1=1 and empties the table.
    appendCondition(kSqlite, c, w, where);
    auto* st = conn_.prepare("DELETE FROM " + quoteIdentifier(c.name) + " WHERE " + where.text);
    bindAll(st, where.params);
    step(st);
    return sqlite3_changes(conn_.db());
  }

 private:
  static StoredRecord row(sqlite3_stmt* st) {
    return StoredRecord{columnText(st, 0), columnText(st, 1), columnText(st, 2), columnText(st, 3)};
  }
  static void bindAll(sqlite3_stmt* st, const std::vector<Scalar>& params, std::size_t skipLast = 0) {
    for (std::size_t i = 0; i + skipLast < params.size(); ++i) bindScalar(st, static_cast<int>(i + 1), params[i]);
  }
  static void bindRecord(sqlite3_stmt* st, const StoredRecord& r) {
    sqlite3_bind_text(st, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.created.data(), static_cast<int>(r.created.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.updated.data(), static_cast<int>(r.updated.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, r.json.data(), static_cast<int>(r.json.size()), SQLITE_TRANSIENT);
  }
  void step(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc == SQLITE_DONE) return;
    // The low byte is the primary code: the extended unique violation 2067 masks to 19,
    // SQLITE_CONSTRAINT.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) throw DuplicateRecord("duplicate");
    throw std::runtime_error(sqlite3_errmsg(conn_.db()));
  }

  Connection& conn_;
};

// Reads and writes use separate connections, since WAL lets readers keep their snapshot while the
// writer commits. Reads run in parallel; writes pass through a queue to the single writer_.
class SqliteStorage final : public Storage {
 public:
  SqliteStorage(std::string path, const std::vector<const CollectionSchema*>& collections)
      : path_(std::move(path)), writer_(path_) {
    for (const auto* c : collections) migrate(*c);
  }

  void read(const std::function<void(Transaction&)>& body) override {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard<std::mutex> lock(poolMutex_);
      if (!readers_.empty()) {
        conn = std::move(readers_.back());
        readers_.pop_back();
      }
    }
    // Opened outside the pool lock, so a slow open does not hold up other readers.
    if (!conn) conn = std::make_unique<Connection>(path_);
    // Declared after conn and so destroyed before it, once COMMIT or ROLLBACK has run. When 32
    // readers are already idle, conn is not moved and closes on return.
    struct Return {
      SqliteStorage& self;
      std::unique_ptr<Connection>& conn;
      ~Return() {
        std::lock_guard<std::mutex> lock(self.poolMutex_);
        if (self.readers_.size() < 32) self.readers_.push_back(std::move(conn));
      }
    } giveBack{*this, conn};
    // A plain BEGIN takes its snapshot at the first SELECT; later queries in the body see that
    // same state.
    conn->exec("BEGIN");
    try {
      SqliteTransaction tx(*conn);
      body(tx);
      conn->exec("COMMIT");
    } catch (...) {
      conn->exec("ROLLBACK");
      throw;
    }
  }

  // Group commit: writers that arrive while a transaction runs are queued, and the next
  // leader runs the whole queue in one transaction, each body inside its own savepoint (a
  // body that throws is rolled back alone). Under concurrent load the database commits once
  // per batch instead of once per request.
  void write(const std::function<void(Transaction&)>& body) override {
    // The queue holds a raw pointer to this stack object, which stays valid because write() does
    // not return before its batch is finished. A body must not call write() on the same storage:
    // it would wait for a batch that cannot end until the body returns.
    Waiter me{&body};
    std::unique_lock<std::mutex> lock(queueMutex_);
    queue_.push_back(&me);
    if (leaderActive_) {
      // Woken either because a leader has run this body, or because this thread must lead. When
      // promoted, its entry is still in queue_, so the swap below picks it up.
      queueCv_.wait(lock, [&] { return me.done || me.promoted; });
      if (me.done) {
        if (me.error) std::rethrow_exception(me.error);
        return;
      }
    }
    leaderActive_ = true;
    std::vector<Waiter*> batch;
    // Example: A leads alone while B and C queue up. A finishes and promotes B, B takes both
    // entries and commits them together, and C wakes with its work done.
    batch.swap(queue_);
    lock.unlock();
    runBatch(batch);
    lock.lock();
    // Set only after the commit or rollback, and under the lock. Once it is released the other
    // callers may return and their Waiters disappear, so batch must not be read after that.
    for (auto* w : batch) w->done = true;
    // leaderActive_ stays true during the handover, so a newcomer queues up instead of starting a
    // second batch.
    if (!queue_.empty()) queue_.front()->promoted = true;  // it leads the next batch
    else leaderActive_ = false;
    lock.unlock();
    queueCv_.notify_all();
    if (me.error) std::rethrow_exception(me.error);
  }

 private:
  struct Waiter {
    const std::function<void(Transaction&)>* body;
    std::exception_ptr error;
    bool done = false;
    bool promoted = false;
  };

  void runBatch(std::vector<Waiter*>& batch) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    try {
      // IMMEDIATE takes the write lock up front, so waiting for it happens here and not halfway
      // through a body. If it fails, no body has run and the whole batch gets the error.
      writer_.exec("BEGIN IMMEDIATE");
    } catch (...) {
      for (auto* w : batch) w->error = std::current_exception();
      return;
    }
    SqliteTransaction tx(writer_);
    for (auto* w : batch) {
      if (batch.size() > 1) writer_.exec("SAVEPOINT body");
      try {
        (*w->body)(tx);
        if (batch.size() > 1) writer_.exec("RELEASE body");
      } catch (...) {
        w->error = std::current_exception();
        if (batch.size() > 1) {
          // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE must
          // remove it before the next body opens its own.
          sqlite3_exec(writer_.db(), "ROLLBACK TO body", nullptr, nullptr, nullptr);
          sqlite3_exec(writer_.db(), "RELEASE body", nullptr, nullptr, nullptr);
        }
      }
    }
    // A batch of one has no savepoint, so its failure undoes the whole transaction.
    if (batch.size() == 1 && batch.front()->error) {
      sqlite3_exec(writer_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
      return;
    }
    try {
      writer_.exec("COMMIT");
    } catch (...) {
      sqlite3_exec(writer_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
      // Nothing was stored, so bodies that had succeeded now report the commit error; the others
      // keep their own.
      for (auto* w : batch) {
        if (!w->error) w->error = std::current_exception();
      }
    }
  }

  // Brings one table in line with its schema, in a fixed order: table, missing columns, their
  // values, then indexes, which may name the new columns.
  void migrate(const CollectionSchema& c) {
    const auto table = quoteIdentifier(c.name);
    std::string sql = "CREATE TABLE IF NOT EXISTS " + table +
                      " (id TEXT PRIMARY KEY NOT NULL, created TEXT NOT NULL, updated TEXT NOT NULL, data TEXT NOT NULL";
    for (const auto* f : columnsOf(c)) sql += ", " + quoteIdentifier(f->name) + " " + sqlType(f->type);
    sql += ")";
    writer_.exec(sql);

    // Columns declared since the table was made are added and filled from the stored JSON.
    std::set<std::string> present;
    {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(writer_.db(), ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) present.insert(columnText(st, 1));
      sqlite3_finalize(st);
    }
    std::vector<const FieldDef*> added;
    for (const auto* f : columnsOf(c)) {
      if (!present.count(f->name)) {
        writer_.exec("ALTER TABLE " + table + " ADD COLUMN " + quoteIdentifier(f->name) + " " + sqlType(f->type));
        added.push_back(f);
      }
    }
    if (!added.empty()) {
      // All members are initialized by the time the constructor body runs, so write() works here;
      // with no other callers yet it leads a batch of one.
      write([&](Transaction& tx) {
        Query q;
        q.collection = &c;
        for (const auto& r : tx.list(q).items) {
          const auto data = parseJson(r.json);
          tx.update(c, r, data);
        }
      });
    }
    // The name carries the column list: kind ux, collection notes and columns owner, kind give
    // "ux_notes_owner_kind". A changed list therefore makes a new index, and the old one stays in
    // the file.
    auto indexName = [&](const std::vector<std::string>& cols, const char* kind) {
      std::string n = std::string(kind) + "_" + c.name;
      for (const auto& col : cols) n += "_" + col;
      return quoteIdentifier(n);
    };
    auto colList = [&](const std::vector<std::string>& cols) {
      std::string t;
      for (const auto& col : cols) t += (t.empty() ? "" : ", ") + quoteIdentifier(col);
      return t;
    };
    // Collections whose name starts with an underscore get no time indexes. The name must not be
    // empty, as front() reads its first character.
    if (c.name.front() != '_') {
      writer_.exec("CREATE INDEX IF NOT EXISTS " + indexName({"updated"}, "ix") + " ON " + table + " (\"updated\")");
      writer_.exec("CREATE INDEX IF NOT EXISTS " + indexName({"created"}, "ix") + " ON " + table + " (\"created\")");
    }
    for (const auto& cols : c.indexes) {
      writer_.exec("CREATE INDEX IF NOT EXISTS " + indexName(cols, "ix") + " ON " + table + " (" + colList(cols) + ")");
    }
    for (const auto& cols : c.unique) {
      // Built after new columns are filled, so it checks real values. Existing duplicates make it
      // throw, and opening the storage fails.
      writer_.exec("CREATE UNIQUE INDEX IF NOT EXISTS " + indexName(cols, "ux") + " ON " + table + " (" +
                   colList(cols) + ")");
    }
  }

  // Must stay declared before writer_, which is opened from it; members are initialized in
  // declaration order.
  std::string path_;
  std::mutex queueMutex_;
  std::condition_variable queueCv_;
  std::vector<Waiter*> queue_;
  bool leaderActive_ = false;
  std::mutex writeMutex_;
  Connection writer_;
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Connection>> readers_;
};

}  // namespace

// The schemas are read only while the storage is being built; it keeps no pointer to them.
std::unique_ptr<Storage> openSqliteStorage(const std::string& path,
                                           const std::vector<const CollectionSchema*>& collections) {
  return std::make_unique<SqliteStorage>(path, collections);
}

}  // namespace quorel::cloud
