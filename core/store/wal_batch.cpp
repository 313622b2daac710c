#include "core/store/wal_batch.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/store/sqlite.hpp"

namespace quorel::store {

namespace {

// The log's layout: a 32-byte header (its page size at bytes 8..11), then frames of a
// 24-byte header and a page each; a frame whose header has a non-zero database size at
// bytes 4..7 ends a transaction.
constexpr std::int64_t kLogHeader = 32, kFrameHeader = 24;
constexpr std::uint32_t kMagic = 0x377f0682;
// Pending bytes go to a region of huge pages: a fresh process's first save of a long page
// would otherwise fault in a few megabytes of heap 4 KiB at a time. A region this size
// or smaller is kept for the next commit; a write that would take the pending bytes
// beyond the largest is made as it comes.
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kKept = std::size_t{8} << 20;
constexpr std::size_t kLargest = std::size_t{64} << 20;
constexpr sqlite3_int64 kPiece = 0x1F000;

std::uint32_t bigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The page size a log header names, or 0 for what is not one.
std::int64_t pageSizeIn(const void* header, std::int64_t n) {
  if (n < kLogHeader) return 0;
  const auto* p = static_cast<const unsigned char*>(header);
  if ((bigEndian32(p) & ~1u) != kMagic) return 0;
  const std::uint32_t size = bigEndian32(p + 8);
  if (size < 512 || size > 65536 || (size & (size - 1))) return 0;
  return size;
}

enum class Kind { Other, Database, Log };

struct File {
  sqlite3_file base;
  sqlite3_file* real;  // the base VFS's file, allocated right after this struct
  Kind kind;
  File* log;       // a database: its log while that is open through this VFS
  File* database;  // a log: its database's file, when that is ours
  // A log's pending bytes: [start, start + len) of the file, in `buf`.
  char* buf;
  std::size_t cap;
  std::size_t len;
  sqlite3_int64 start;
  void* region;
  std::size_t regionBytes;
  std::int64_t pageSize;  // of the log's frames; 0 while unknown (then nothing is held)
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
File* ours(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

void release(File* f) {
  if (f->region) ::munmap(f->region, f->regionBytes);
  f->region = nullptr;
  f->regionBytes = 0;
  f->buf = nullptr;
  f->cap = 0;
}

// Room for `need` pending bytes, keeping those held; false when none can be had.
bool reserve(File* f, std::size_t need) {
  if (need <= f->cap) return true;
  const std::size_t cap = std::max((need + kHuge - 1) & ~(kHuge - 1), f->cap * 2);
  void* raw = ::mmap(nullptr, cap + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return false;
  char* buf = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
  ::madvise(buf, cap, MADV_HUGEPAGE);
  if (f->len) std::memcpy(buf, f->buf, f->len);
  release(f);
  f->region = raw;
  f->regionBytes = cap + kHuge;
  f->buf = buf;
  f->cap = cap;
  return true;
}

// Writes what is pending. Whatever the outcome nothing stays pending: after a failure the
// transaction those bytes belong to fails, and its frames are written again if at all.
int flush(File* f) {
  if (!f->len) return SQLITE_OK;
  // The system VFS writes at most 128 KiB less a byte per call (it masks larger sizes), so
  // the bytes go in pieces that end on the file's 4 KiB pages.
  int rc = SQLITE_OK;
  const sqlite3_int64 end = f->start + static_cast<sqlite3_int64>(f->len);
  for (sqlite3_int64 at = f->start; at < end && rc == SQLITE_OK;) {
    const sqlite3_int64 to = std::min(end, (at + kPiece) & ~sqlite3_int64{4095});
    rc = f->real->pMethods->xWrite(f->real, f->buf + (at - f->start), static_cast<int>(to - at), at);
    at = to;
  }
  f->len = 0;
  if (f->cap > kKept) release(f);
  return rc;
}

// Whether the pending bytes hold, among the frames that [off, off + n) touches, a whole
// frame that ends a transaction.
bool holdsCommit(const File* f, sqlite3_int64 off, std::int64_t n) {
  const std::int64_t frame = f->pageSize + kFrameHeader;
  const std::int64_t end = off + n;
  if (end <= kLogHeader) return false;
  std::int64_t k = off <= kLogHeader ? 0 : (off - kLogHeader) / frame;
  const std::int64_t last = (end - 1 - kLogHeader) / frame;
  for (; k <= last; ++k) {
    const std::int64_t at = kLogHeader + k * frame;
    if (at < f->start || at + frame > f->start + static_cast<std::int64_t>(f->len)) continue;
    if (bigEndian32(reinterpret_cast<const unsigned char*>(f->buf + (at - f->start) + 4)) != 0) return true;
  }
  return false;
}

int logWrite(File* f, const void* p, int n, sqlite3_int64 off) {
  if (off == 0)
    if (const std::int64_t size = pageSizeIn(p, n)) f->pageSize = size;
  auto through = [&] { return f->real->pMethods->xWrite(f->real, p, n, off); };
  if (!f->pageSize) return through();
  if (f->len && (off < f->start || off > f->start + static_cast<sqlite3_int64>(f->len)))
    if (const int rc = flush(f)) return rc;
  if (!f->len) f->start = off;
  const std::size_t end = static_cast<std::size_t>(off - f->start) + static_cast<std::size_t>(n);
  if (end > kLargest || !reserve(f, end)) {
    if (const int rc = flush(f)) return rc;
    return through();
  }
  std::memcpy(f->buf + (off - f->start), p, static_cast<std::size_t>(n));
  f->len = std::max(f->len, end);
  return holdsCommit(f, off, n) ? flush(f) : SQLITE_OK;
}

int xClose(sqlite3_file* file) {
  File* f = ours(file);
  int rc = SQLITE_OK;
  if (f->kind == Kind::Log) {
    rc = flush(f);
    release(f);
    if (f->database && f->database->log == f) f->database->log = nullptr;
  } else if (f->kind == Kind::Database && f->log) {
    f->log->database = nullptr;
  }
  const int closed = f->real->pMethods->xClose(f->real);
  return rc ? rc : closed;
}

int xRead(sqlite3_file* file, void* p, int n, sqlite3_int64 off) {
  File* f = ours(file);
  if (f->kind == Kind::Log) {
    if (f->len && off < f->start + static_cast<sqlite3_int64>(f->len) && off + n > f->start)
      if (const int rc = flush(f)) return rc;
    const int rc = f->real->pMethods->xRead(f->real, p, n, off);
    if (rc == SQLITE_OK && off == 0 && !f->pageSize) f->pageSize = pageSizeIn(p, n);
    return rc;
  }
  return f->real->pMethods->xRead(f->real, p, n, off);
}

int xWrite(sqlite3_file* file, const void* p, int n, sqlite3_int64 off) {
  File* f = ours(file);
  if (f->kind == Kind::Log) return logWrite(f, p, n, off);
  return f->real->pMethods->xWrite(f->real, p, n, off);
}

// Calls that look at or change the file as a whole see it with every pending byte.
int pendingWritten(sqlite3_file* file) {
  File* f = ours(file);
  return f->kind == Kind::Log ? flush(f) : SQLITE_OK;
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = pendingWritten(f)) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (const int rc = pendingWritten(f)) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = pendingWritten(f)) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  if (const int rc = pendingWritten(f)) return rc;
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int xUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, pp);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); }
// SQLite calls this before it publishes a new log header to other connections. The commit
// frame's write has written everything by then; should anything still be pending (a
// frame layout this code did not recognise), it goes out here, before the header.
void xShmBarrier(sqlite3_file* file) {
  File* f = ours(file);
  if (f->kind == Kind::Database && f->log && f->log->len)
    if (const int rc = flush(f->log))
      std::fprintf(stderr, "[quorel-local] a write to the log failed outside a commit: %d\n", rc);
  f->real->pMethods->xShmBarrier(f->real);
}
int xShmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) { return real(f)->pMethods->xFetch(real(f), off, amt, pp); }
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

const sqlite3_io_methods kMethods = {3,        xClose,       xRead,         xWrite,        xTruncate,
                                     xSync,    xFileSize,    xLock,         xUnlock,       xCheckReservedLock,
                                     xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock,
                                     xShmBarrier, xShmUnmap,  xFetch,        xUnfetch};

sqlite3_vfs* baseOf(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

constexpr std::size_t kFileBytes = (sizeof(File) + 15) & ~std::size_t{15};

int xOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File* f = ours(file);
  std::memset(f, 0, sizeof(File));
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileBytes);
  sqlite3_vfs* base = baseOf(vfs);
  const int rc = base->xOpen(base, name, f->real, flags, outFlags);
  // The base file's methods decide whether there is a file to close.
  if (rc != SQLITE_OK || !f->real->pMethods) {
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &kMethods;
  if (flags & SQLITE_OPEN_MAIN_DB) f->kind = Kind::Database;
  if ((flags & SQLITE_OPEN_WAL) && name) {
    f->kind = Kind::Log;
    // A log already written names its page size in its header; a new one's header is
    // written before its first frame.
    unsigned char header[kLogHeader];
    if (f->real->pMethods->xRead(f->real, header, static_cast<int>(kLogHeader), 0) == SQLITE_OK)
      f->pageSize = pageSizeIn(header, kLogHeader);
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db && db->pMethods == &kMethods && ours(db)->kind == Kind::Database) {
      f->database = ours(db);
      ours(db)->log = f;
    }
  }
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs* v, const char* name, int syncDir) { return baseOf(v)->xDelete(baseOf(v), name, syncDir); }
int xAccess(sqlite3_vfs* v, const char* name, int flags, int* out) { return baseOf(v)->xAccess(baseOf(v), name, flags, out); }
int xFullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return baseOf(v)->xFullPathname(baseOf(v), name, n, out);
}
void* xDlOpen(sqlite3_vfs* v, const char* name) { return baseOf(v)->xDlOpen(baseOf(v), name); }
void xDlError(sqlite3_vfs* v, int n, char* msg) { baseOf(v)->xDlError(baseOf(v), n, msg); }
void (*xDlSym(sqlite3_vfs* v, void* h, const char* sym))(void) { return baseOf(v)->xDlSym(baseOf(v), h, sym); }
void xDlClose(sqlite3_vfs* v, void* h) { baseOf(v)->xDlClose(baseOf(v), h); }
int xRandomness(sqlite3_vfs* v, int n, char* out) { return baseOf(v)->xRandomness(baseOf(v), n, out); }
int xSleep(sqlite3_vfs* v, int us) { return baseOf(v)->xSleep(baseOf(v), us); }
int xCurrentTime(sqlite3_vfs* v, double* t) { return baseOf(v)->xCurrentTime(baseOf(v), t); }
int xGetLastError(sqlite3_vfs* v, int n, char* msg) { return baseOf(v)->xGetLastError(baseOf(v), n, msg); }
int xCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) {
  sqlite3_vfs* b = baseOf(v);
  if (b->iVersion >= 2 && b->xCurrentTimeInt64) return b->xCurrentTimeInt64(b, t);
  double d = 0;
  const int rc = b->xCurrentTime(b, &d);
  *t = static_cast<sqlite3_int64>(d * 86400000.0);
  return rc;
}

}  // namespace

std::string walBatchingVfs(const std::string& base) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::pair<sqlite3_vfs, std::string>>> made;
  std::lock_guard lock(mu);
  auto& slot = made[base];
  if (!slot) {
    usePageCacheRegion();  // finding the base VFS starts SQLite
    sqlite3_vfs* real = sqlite3_vfs_find(base.empty() ? nullptr : base.c_str());
    if (!real) return base;  // no such VFS: opening names the fault
    slot = std::make_unique<std::pair<sqlite3_vfs, std::string>>();
    slot->second = "quorel-wal-batch:" + (base.empty() ? std::string(real->zName) : base);
    sqlite3_vfs& vfs = slot->first;
    vfs = sqlite3_vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kFileBytes) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = slot->second.c_str();
    vfs.pAppData = real;
    vfs.xOpen = xOpen;
    vfs.xDelete = xDelete;
    vfs.xAccess = xAccess;
    vfs.xFullPathname = xFullPathname;
    vfs.xDlOpen = xDlOpen;
    vfs.xDlError = xDlError;
    vfs.xDlSym = xDlSym;
    vfs.xDlClose = xDlClose;
    vfs.xRandomness = xRandomness;
    vfs.xSleep = xSleep;
    vfs.xCurrentTime = xCurrentTime;
    vfs.xGetLastError = xGetLastError;
    vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 0);
  }
  return slot->second;
}

}  // namespace quorel::store
