/*
 * Wraps SQLite's default VFS in a second one that can make writes and syncs fail on demand. SQLite
 * calls the functions here, which pass each call on to the real VFS or the real file; only xWrite
 * and xSync first ask the current FaultEnv. installFaultVfs must run before a database is opened
 * under this name, because it finds the real VFS, registers the wrapper and sets the environment
 * that is asked.
 */
#include "core/store/fault_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/base/env.hpp"

namespace quorel::store {

namespace {

constexpr const char* kName = "quorel-fault";
// Atomic because a later install may swap the environment while other threads are doing file I/O.
// While it is null, writes and syncs go straight through.
std::atomic<FaultEnv*> gEnv{nullptr};
// Set once, before the wrapper is registered, so it is in place by the time SQLite can call any
// function here.
sqlite3_vfs* gReal = nullptr;

struct File {
  // Must stay the first member: SQLite holds a pointer to this base, and the casts to File rely on
  // both having the same address.
  sqlite3_file base;
  sqlite3_file* real;  // the real VFS's file, allocated right after this struct
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// Closes the real file only. The memory of both file objects is one block that belongs to SQLite,
// so nothing is freed here.
int xClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return real(f)->pMethods->xRead(real(f), p, n, off); }
int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  FaultEnv* env = gEnv.load();
  // Asked before the real file is touched, so an injected failure leaves no partial write behind.
  // The byte count goes along, which lets the environment take the size into account.
  if (env && env->shouldFail(FaultEnv::Op::Write, static_cast<size_t>(n))) return SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), p, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int xSync(sqlite3_file* f, int flags) {
  FaultEnv* env = gEnv.load();
  // A failed sync reaches SQLite as an I/O error, and the real sync is not run; data written
  // earlier stays in the real file.
  if (env && env->shouldFail(FaultEnv::Op::Fsync)) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int xLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int xUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
// The shared memory calls serve WAL mode. Changes to the WAL index go through this memory and not
// through xWrite, so the environment is not asked about them.
int xShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, pp);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); }
void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) { return real(f)->pMethods->xFetch(real(f), off, amt, pp); }
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// Version 3 methods; memory-mapped reads stay available to the real file.
const sqlite3_io_methods kMethods = {3,        xClose,       xRead,         xWrite,        xTruncate,
                                     xSync,    xFileSize,    xLock,         xUnlock,       xCheckReservedLock,
                                     xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock,
                                     xShmBarrier, xShmUnmap,  xFetch,        xUnfetch};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<File*>(f);
  // One step past File in the same block, which has room for it because szOsFile was registered as
  // the sum of both sizes.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // The real VFS gets itself as the first argument, not the wrapper, since it may look up its own
  // data through that pointer. When the open fails, the null pMethods set below tells SQLite not
  // to call xClose.
  const int rc = gReal->xOpen(gReal, name, file->real, flags, outFlags);
  // The real file's methods decide which calls exist; ours only wrap them.
  file->base.pMethods = rc == SQLITE_OK && file->real->pMethods ? &kMethods : nullptr;
  return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) { return gReal->xDelete(gReal, name, syncDir); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return gReal->xAccess(gReal, name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) { return gReal->xFullPathname(gReal, name, n, out); }
void* xDlOpen(sqlite3_vfs*, const char* name) { return gReal->xDlOpen(gReal, name); }
void xDlError(sqlite3_vfs*, int n, char* msg) { gReal->xDlError(gReal, n, msg); }
// A function that returns a pointer to a function taking and returning nothing, the form SQLite
// requires for this member.
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return gReal->xDlSym(gReal, h, sym); }
void xDlClose(sqlite3_vfs*, void* h) { gReal->xDlClose(gReal, h); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return gReal->xRandomness(gReal, n, out); }
int xSleep(sqlite3_vfs*, int us) { return gReal->xSleep(gReal, us); }
int xCurrentTime(sqlite3_vfs*, double* t) { return gReal->xCurrentTime(gReal, t); }
int xGetLastError(sqlite3_vfs*, int n, char* msg) { return gReal->xGetLastError(gReal, n, msg); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return gReal->xCurrentTimeInt64(gReal, t); }

}  // namespace

void installFaultVfs(FaultEnv& env) {
  static std::once_flag once;
  std::call_once(once, [] {
    gReal = sqlite3_vfs_find(nullptr);
    // Static because SQLite links this very object into its list of VFSes instead of copying it.
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    // SQLite allocates this many bytes per open file. With a 16-byte File and a real size of 120
    // it would be 136, the real file starting at byte 16.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + gReal->szOsFile;
    vfs.mxPathname = gReal->mxPathname;
    vfs.zName = kName;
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
    // The 0 keeps the system's VFS as the default, so only databases opened with this name go
    // through the wrapper.
    sqlite3_vfs_register(&vfs, 0);
  });
  // Outside the once block, so that each call switches to its own environment although
  // registration happens a single time. It is set before the name is handed out, so a database
  // opened through env already finds it.
  gEnv = &env;
  env.setSqliteVfs(kName);
}

}  // namespace quorel::store
