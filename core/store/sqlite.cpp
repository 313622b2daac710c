#include "core/store/sqlite.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/utf16.hpp"

namespace quorel::store {

namespace {
int utf16Collation(void*, int la, const void* a, int lb, const void* b) {
  return utf16Compare(std::string_view(static_cast<const char*>(a), static_cast<size_t>(la)),
                      std::string_view(static_cast<const char*>(b), static_cast<size_t>(lb)));
}
}  // namespace

namespace {
// SQLite's blocks of 256 KiB and more (chiefly the record a long page's body is built into
// before it is stored, three of them in a save) come from regions of huge pages that are
// kept for the next such block. From the heap, a block a few bytes longer than the last
// (as a body grows while it is typed into) was mapped afresh every time and faulted in
// 4 KiB at a time, at tens of microseconds a fault on a virtualised machine. Smaller
// blocks come from the heap as before, each behind a header that holds its size.
struct LargeBlocks {
  static constexpr size_t kLarge = size_t{256} << 10, kHuge = size_t{2} << 20, kKept = size_t{64} << 20;
  // Before every block: its size, and for a large one its region's capacity (0: heap).
  struct Header {
    size_t size;
    size_t capacity;
  };
  // At the start of a large block's region.
  struct Region {
    void* raw;
    size_t rawBytes;
    size_t capacity;
  };
  static constexpr size_t kRegionHead = 64;  // a Region, then the block's Header just before the block

  std::mutex mu;
  std::vector<Region*> kept;
  size_t keptBytes = 0;

  static LargeBlocks& get() {
    static LargeBlocks* blocks = new LargeBlocks;  // outlives every connection
    return *blocks;
  }
  static Header* header(void* p) { return static_cast<Header*>(p) - 1; }
  static Region* region(void* p) { return reinterpret_cast<Region*>(static_cast<char*>(p) - kRegionHead); }

  void* large(size_t n) {
    {
      std::lock_guard lock(mu);
      auto best = kept.end();
      for (auto it = kept.begin(); it != kept.end(); ++it)
        if ((*it)->capacity >= n && (best == kept.end() || (*it)->capacity < (*best)->capacity)) best = it;
      if (best != kept.end()) {
        Region* r = *best;
        kept.erase(best);
        keptBytes -= r->capacity;
        return place(r, n);
      }
    }
    const size_t bytes = (n + kRegionHead + kHuge - 1) & ~(kHuge - 1);
    void* raw = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
    ::madvise(base, bytes, MADV_HUGEPAGE);
    auto* r = reinterpret_cast<Region*>(base);
    *r = {raw, bytes + kHuge, bytes - kRegionHead};
    return place(r, n);
  }
  static void* place(Region* r, size_t n) {
    void* p = reinterpret_cast<char*>(r) + kRegionHead;
    *header(p) = {n, r->capacity};
    return p;
  }
  void release(void* p) {
    Region* r = region(p);
    {
      std::lock_guard lock(mu);
      if (keptBytes + r->capacity <= kKept) {
        kept.push_back(r);
        keptBytes += r->capacity;
        return;
      }
    }
    ::munmap(r->raw, r->rawBytes);
  }

  static void* xMalloc(int n) {
    const size_t size = static_cast<size_t>(n);
    if (size >= kLarge) return get().large(size);
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) return nullptr;
    *h = {size, 0};
    return h + 1;
  }
  static void xFree(void* p) {
    if (!p) return;
    if (header(p)->capacity) get().release(p);
    else std::free(header(p));
  }
  static void* xRealloc(void* p, int n) {
    const size_t size = static_cast<size_t>(n);
    Header* h = header(p);
    if (h->capacity && size <= h->capacity && size >= kLarge) {
      h->size = size;
      return p;
    }
    if (!h->capacity && size < kLarge) {
      auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
      if (!moved) return nullptr;
      moved->size = size;
      return moved + 1;
    }
    void* q = xMalloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(size, h->size));
    xFree(p);
    return q;
  }
  static int xSize(void* p) { return p ? static_cast<int>(header(p)->size) : 0; }
  static int xRoundup(int n) { return (n + 7) & ~7; }
  static int xInit(void*) { return SQLITE_OK; }
  static void xShutdown(void*) {}
};
}  // namespace

// SQLite's page cache takes its pages from one region that asks for transparent huge
// pages. Each page it reads otherwise lands in freshly allocated heap memory, and a
// process's first touch of each 4 KiB costs a fault (tens of microseconds on a
// virtualised machine): the first page of a query over 160 scattered rows spent more on
// those faults than on reading. Set before SQLite starts; if something else started it
// first, the heap serves as before. Pages of other sizes, and any beyond the region,
// come from the heap too.
void usePageCacheRegion() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const sqlite3_mem_methods kLargeBlocks = {LargeBlocks::xMalloc, LargeBlocks::xFree,  LargeBlocks::xRealloc,
                                                    LargeBlocks::xSize,   LargeBlocks::xRoundup, LargeBlocks::xInit,
                                                    LargeBlocks::xShutdown, nullptr};
    sqlite3_config(SQLITE_CONFIG_MALLOC, &kLargeBlocks);
    // The same for the engine's own strings of a long body (the text a save came in, its
    // queue payload, record texts): blocks below 32 MB come from malloc's arenas and stay
    // there when freed, up to 64 MB free at an arena's top. Otherwise each block of 128 KiB
    // or more a little larger than the last one freed was mapped afresh and faulted in.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
    const size_t slot = (4096 + size_t(header) + 7) & ~size_t{7};
    // As many as the local store's cache holds (32 MB): a long page's save touches over
    // two thousand pages, and those beyond the region came from the heap, 4 KiB faults.
    constexpr size_t kSlots = 8192, kHuge = size_t{2} << 20;
    const size_t bytes = slot * kSlots;
    void* raw = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    auto* region = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
    ::madvise(region, bytes, MADV_HUGEPAGE);
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, region, int(slot), int(kSlots)) != SQLITE_OK) ::munmap(raw, bytes + kHuge);
  });
}

Db::Db(const std::string& path, Mode mode, const std::string& vfs) : path_(path) {
  usePageCacheRegion();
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
  prepared_.clear();  // finalized before the connection closes
  if (db_) sqlite3_close_v2(db_);
}

Stmt& Db::prepared(const std::string& sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) it = prepared_.emplace(sql, std::make_unique<Stmt>(*this, sql)).first;
  it->second->reset();
  return *it->second;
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

void Db::enableWal() {
  // The switch takes the write lock from inside a read, where SQLite does not call the
  // busy handler, so two processes opening a fresh file at once would get "database is
  // locked" at once instead of waiting for each other.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (;;) {
    try {
      exec("PRAGMA journal_mode=WAL");
      return;
    } catch (const SqliteError& e) {
      if ((e.code() != SQLITE_BUSY && e.code() != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= until) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
Stmt& Stmt::bindStatic(int i, std::string_view v) {
  sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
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

namespace {

uint32_t be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Runs of consecutive pages become one request each, in the order given (the order the
// scan will want them).
void advisePages(int fd, const std::vector<uint32_t>& pages, uint32_t pageSize, const std::stop_token& stop) {
  for (size_t i = 0; i < pages.size() && !stop.stop_requested();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1) ++j;
    ::posix_fadvise(fd, off_t(pages[i] - 1) * pageSize, off_t(j - i) * pageSize, POSIX_FADV_WILLNEED);
    i = j;
  }
}

// A descriptor of the database file for reading ahead, kept open for the life of the
// process. Closing any descriptor of a file releases every POSIX lock the process holds on
// it, SQLite's among them: with its shared lock gone, another process closing its last
// connection took itself for the last one, checkpointed and deleted the log this process
// still used, whose later commits by others this process then never saw. A file replaced
// at the path (a reset) gets a descriptor of its own; the old one is closed, as no lock of
// this process on the new file goes through it.
int aheadFd(const std::string& path) {
  static std::mutex mu;
  static std::unordered_map<std::string, int> fds;
  std::lock_guard lock(mu);
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return -1;
  if (auto it = fds.find(path); it != fds.end()) {
    struct stat kept {};
    if (::fstat(it->second, &kept) == 0 && kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) return it->second;
    ::close(it->second);
    fds.erase(it);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) fds.emplace(path, fd);
  return fd;
}

void readPagesAhead(const std::string& path, uint32_t root, const std::stop_token& stop) {
  const int fd = aheadFd(path);
  if (fd < 0) return;
  unsigned char header[100];
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const off_t fileSize = st.st_size;
  if (::pread(fd, header, sizeof header, 0) != sizeof header || std::memcmp(header, "SQLite format 3", 16) != 0) return;
  const uint32_t pageSize = be16(header + 16) == 1 ? 65536 : be16(header + 16);
  if (pageSize < 512 || (pageSize & (pageSize - 1)) || fileSize < off_t(pageSize)) return;
  const uint32_t lastPage = uint32_t(fileSize / pageSize);
  std::vector<unsigned char> page(pageSize);
  std::vector<uint32_t> level{root}, next;
  // Interior pages (each cell starts with its child's number, in tables and indexes alike)
  // level by level (each level's reads queued together first), down to
  // the leaves, which are only queued.
  for (int depth = 0; depth < 10 && !level.empty() && !stop.stop_requested(); ++depth) {
    advisePages(fd, level, pageSize, stop);
    next.clear();
    bool leaves = false;
    for (uint32_t pg : level) {
      if (::pread(fd, page.data(), pageSize, off_t(pg - 1) * pageSize) != ssize_t(pageSize)) continue;
      const unsigned char* h = page.data() + (pg == 1 ? 100 : 0);
      if (h[0] == 0x0d || h[0] == 0x0a) {  // a leaf (table or index): this level is the last
        leaves = true;
        break;
      }
      if (h[0] != 0x05 && h[0] != 0x02) continue;  // not an interior page: stale or not ours
      const uint32_t cells = be16(h + 3);
      const unsigned char* ptrs = h + 12;
      for (uint32_t i = 0; i < cells && ptrs + 2 * i + 2 <= page.data() + pageSize; ++i) {
        const uint32_t at = be16(ptrs + 2 * i);
        if (at + 4 > pageSize) break;
        const uint32_t child = be32(page.data() + at);
        if (child >= 1 && child <= lastPage) next.push_back(child);
      }
      const uint32_t right = be32(h + 8);
      if (right >= 1 && right <= lastPage) next.push_back(right);
    }
    if (leaves) break;
    level.swap(next);
  }
}

}  // namespace

std::jthread readTreeAhead(Db& db, const std::string& name) {
  Stmt st(db, "SELECT rootpage FROM sqlite_master WHERE type IN ('table', 'index') AND name = ?1");
  st.bind(1, name);
  if (!st.step() || st.int64(0) <= 0) return {};
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (!file || !*file) return {};
  return std::jthread([path = std::string(file), root = uint32_t(st.int64(0))](std::stop_token stop) { readPagesAhead(path, root, stop); });
}

Transaction::Transaction(Db& db) : db_(db) { db_.prepared("BEGIN IMMEDIATE").run(); }
Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}
void Transaction::commit() {
  db_.prepared("COMMIT").run();
  done_ = true;
}

}  // namespace quorel::store
