/*
 * Carries out the file work behind durable writes and lets tests make it fail. Env forwards to the
 * system, and writeFileAtomically sends its write, sync and rename steps through it. FaultEnv
 * overrides those three: shouldFail counts the call and decides, then the call either returns -1
 * with errno set or goes on to Env.
 */
#include "core/base/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/ids.hpp"

namespace quorel {

Clock& Env::clock() { return systemClock(); }
Random& Env::random() { return systemRandom(); }
void Env::sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
ssize_t Env::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Env::fsync(int fd) { return ::fsync(fd); }
int Env::rename(const char* from, const char* to) { return ::rename(from, to); }

Env& systemEnv() {
  static Env env;
  return env;
}

int UniqueFd::reset(int fd) {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  // The old descriptor is given up even if close reports an error, so it is never closed twice.
  fd_ = fd;
  return rc;
}

bool writeFully(Env& env, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = env.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that makes no progress would loop forever. It sets no errno itself, so one is
      // supplied for the caller's message.
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeFileAtomically(Env& env, const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // The temporary file shares the target's folder because rename cannot cross file systems. The
  // random id keeps concurrent writers apart.
  const std::filesystem::path tmp = dir / ("." + target.filename().string() + ".tmp-" + newId(env.random()));
  // Callers pass errno by value, so the unlink can't overwrite the error being reported.
  auto fail = [&](const char* step, int err) {
    ::unlink(tmp.c_str());
    throw EngineError("Could not write " + target.filename().string() + " (" + step + "): " + std::strerror(err));
  };
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  // Nothing was created here, so there is nothing to unlink; with O_EXCL an existing file of that
  // name is not ours to remove.
  if (!fd) throw EngineError("Could not write " + target.filename().string() + " (create): " + std::strerror(errno));
  if (!writeFully(env, fd.get(), bytes)) fail("write", errno);
  if (env.fsync(fd.get()) != 0) fail("sync", errno);
  // Closed by hand because the destructor would discard an error from close.
  if (fd.reset() != 0) fail("close", errno);
  if (env.rename(tmp.c_str(), target.c_str()) != 0) fail("rename", errno);
  // The rename itself is durable only once the folder is.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) env.fsync(dfd.get());
}

void FaultEnv::failNth(Op op, int n) {
  switch (op) {
    // The count restarts so that n is measured from this call on.
    case Op::Write: writes_ = 0, writeAt_ = n; break;
    case Op::Fsync: fsyncs_ = 0, fsyncAt_ = n; break;
    case Op::Rename: renames_ = 0, renameAt_ = n; break;
  }
}

void FaultEnv::diskFullAfter(std::int64_t bytes) { budget_ = bytes; }

bool FaultEnv::shouldFail(Op op, size_t bytes) {
  bool fail = false;
  switch (op) {
    case Op::Write: {
      // Calls are counted only while a fault is armed, and the equality makes just the nth one
      // fail.
      fail = writeAt_ > 0 && ++writes_ == writeAt_;
      if (budget_ >= 0) {
        // A write larger than the remaining budget is refused whole and uses none of it.
        if (static_cast<std::int64_t>(bytes) > budget_) fail = true;
        else budget_ -= static_cast<std::int64_t>(bytes);
      }
      break;
    }
    case Op::Fsync: fail = fsyncAt_ > 0 && ++fsyncs_ == fsyncAt_; break;
    case Op::Rename: fail = renameAt_ > 0 && ++renames_ == renameAt_; break;
  }
  if (fail) ++failures_;
  return fail;
}

ssize_t FaultEnv::write(int fd, const void* data, size_t size) {
  if (shouldFail(Op::Write, size)) {
    errno = budget_ >= 0 ? ENOSPC : EIO;
    return -1;
  }
  return Env::write(fd, data, size);
}

int FaultEnv::fsync(int fd) {
  if (shouldFail(Op::Fsync)) {
    errno = EIO;
    return -1;
  }
  return Env::fsync(fd);
}

int FaultEnv::rename(const char* from, const char* to) {
  if (shouldFail(Op::Rename)) {
    errno = EIO;
    return -1;
  }
  return Env::rename(from, to);
}

}  // namespace quorel
