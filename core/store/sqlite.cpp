#include "core/store/sqlite.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/base/utf16.hpp"

namespace quorel::store {

namespace {
int utf16Collation(void*, int la, const void* a, int lb, const void* b) {
  return utf16Compare(std::string_view(static_cast<const char*>(a), static_cast<size_t>(la)),
                      std::string_view(static_cast<const char*>(b), static_cast<size_t>(lb)));
}
}  // namespace

Db::Db(const std::string& path, Mode mode, const std::string& vfs) : path_(path) {
  const int flags = (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open";
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(rc & 0xFF, "open " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 0);
  // JavaScript orders strings by UTF-16 code units; titles sort with this collation.
  sqlite3_create_collation(db_, "UTF16", SQLITE_UTF8, nullptr, utf16Collation);
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

void Db::fail(int rc, std::string_view what) const {
  throw SqliteError(rc & 0xFF, std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Db::exec(std::string_view sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(rc & 0xFF, msg);
  }
}

std::int64_t Db::scalarInt(std::string_view sql) {
  Stmt st(*this, sql);
  return st.step() ? st.int64(0) : 0;
}

std::int64_t Db::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }
bool Db::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Stmt::Stmt(Db& db, std::string_view sql) : db_(db) {
  const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  if (rc != SQLITE_OK) db.fail(rc, "prepare");
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::bind(int i, std::string_view v) {
  sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(st_, i, v);
  return *this;
}
Stmt& Stmt::bindNull(int i) {
  sqlite3_bind_null(st_, i);
  return *this;
}

Stmt& Stmt::bindJson(int i, const nlohmann::ordered_json& v) {
  if (v.is_string()) return bind(i, v.get_ref<const std::string&>());
  if (v.is_boolean()) return bind(i, static_cast<std::int64_t>(v.get<bool>() ? 1 : 0));
  // Beyond int64 an unsigned value would wrap; JavaScript holds it as a double anyway.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return bind(i, static_cast<double>(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return bind(i, v.get<std::int64_t>());
  if (v.is_number_float()) return bind(i, v.get<double>());
  if (v.is_null() || v.is_discarded()) return bindNull(i);
  return bind(i, v.dump());
}

bool Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(st_);
  db_.fail(rc, "step");
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::string Stmt::text(int col) const { return std::string(textView(col)); }
std::string_view Stmt::textView(int col) const {
  const auto* p = sqlite3_column_text(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }

nlohmann::ordered_json Stmt::json(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER: return int64(col);
    case SQLITE_FLOAT: return real(col);
    case SQLITE_NULL: return nullptr;
    default: return text(col);
  }
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ",?" : "?") + std::to_string(i + 1);
  return out;
}

Transaction::Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}
void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace quorel::store
