#pragma once
// A thin RAII layer over SQLite. Every value reaches SQL as a bound parameter.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace quorel::store {

class Db;

class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }

  Stmt& bind(int i, std::string_view v);
  // Bound without a copy: the text must stay as it is until the statement is reset (run
  // resets it). For records of megabytes.
  Stmt& bindStatic(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bindNull(int i);
  // Strings, numbers, booleans (0/1) and null; other values bind as their JSON text.
  Stmt& bindJson(int i, const nlohmann::ordered_json& v);

  // True while a row is available.
  bool step();
  void reset();
  void run() {
    step();
    reset();
  }

  bool isNull(int col) const;
  std::string text(int col) const;
  std::string_view textView(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  // The column as JSON: text, integer, real or null.
  nlohmann::ordered_json json(int col) const;

 private:
  Db& db_;
  sqlite3_stmt* st_ = nullptr;
};

class Db {
 public:
  enum class Mode { ReadWrite, ReadOnly };
  // vfs: the SQLite VFS to open with (empty: the default), see Env::sqliteVfs.
  Db(const std::string& path, Mode mode = Mode::ReadWrite, const std::string& vfs = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);
  // Puts the file in WAL mode, retrying while another connection holds the lock.
  void enableWal();
  std::int64_t scalarInt(std::string_view sql);
  std::int64_t lastInsertRowId() const;
  int changes() const;
  bool inTransaction() const;
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

  // Throws SqliteError with SQLite's message and result code.
  [[noreturn]] void fail(int rc, std::string_view what) const;

  // A statement prepared once for this connection and kept, reset and ready to bind:
  // for writes repeated per record, where preparing costs more than running. Not for a
  // statement still being stepped when the same text is asked for again.
  Stmt& prepared(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> prepared_;
};

class SqliteError : public std::exception {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  int code() const noexcept { return code_; }  // primary result code
 private:
  int code_;
  std::string message_;
};

// Sets up SQLite's page cache before SQLite starts (Db does; so must anything that
// starts SQLite before the first Db, such as registering a VFS).
void usePageCacheRegion();

// "?1,?2,…,?n": the parameters of an IN list of n bound values.
std::string placeholders(size_t n);

// Asks the kernel to read every page of a table or index into the page cache, all requests at
// once, on a thread of its own; returns that thread (stopped and joined when destroyed, so a
// scan that finished early does not wait for the rest of the requests). A table's
// pages lie scattered through the file among other tables', so a scan that reads them
// one after another waits for each in turn: with the cache cold, a 50k-object table took
// over a second that way and under a tenth of it with the reads queued together. Only a
// hint: it walks the file's b-tree pages as they are on disk (a page still in the
// write-ahead log is read there by SQLite as usual) and gives up on anything unexpected.
std::jthread readTreeAhead(Db& db, const std::string& name);

// BEGIN IMMEDIATE ... COMMIT, rolled back when destroyed without commit().
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace quorel::store
