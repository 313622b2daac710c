#pragma once
// Everything the engine and the host take from the operating system that a test may
// want to control: time, randomness, sleeping, the primitive file calls behind every
// durable write, and the SQLite VFS databases open with. Production code takes an Env&
// (systemEnv() by default); a test passes a FaultEnv and fails the Nth write.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorel {

class Clock;
class Random;

class Env {
 public:
  virtual ~Env() = default;
  virtual Clock& clock();
  virtual Random& random();
  virtual void sleepFor(std::chrono::milliseconds duration);

  // The calls a durable write is made of, with the system's contract (-1 and errno).
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fsync(int fd);
  virtual int rename(const char* from, const char* to);

  // The SQLite VFS databases are opened with; empty for SQLite's default.
  virtual std::string sqliteVfs() const { return {}; }
};

Env& systemEnv();

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor; returns close()'s result (0 when nothing was held).
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying short writes and EINTR; false with errno set on failure.
bool writeFully(Env& env, int fd, std::string_view bytes);

// Replaces `target` with `bytes` so that a crash leaves the old file or the new one,
// never a mix: a temporary file in the same folder, written, synced, renamed over the
// target, the folder synced. Any failure throws EngineError naming the step and leaves
// the old file and no temporary behind.
void writeFileAtomically(Env& env, const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

// The same through the system's Env.
inline bool writeFully(int fd, std::string_view bytes) { return writeFully(systemEnv(), fd, bytes); }
inline void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644) {
  writeFileAtomically(systemEnv(), target, bytes, mode);
}

// A test Env: fails the Nth call of a kind (counted from 1 after arm), or every write
// once `diskBytes` have been written, with the errno a real disk gives.
class FaultEnv : public Env {
 public:
  enum class Op { Write, Fsync, Rename };
  // Fails the nth call of `op` from now on (0 disarms).
  void failNth(Op op, int n);
  // Every write beyond this many bytes (from now) fails with ENOSPC; -1 disarms.
  void diskFullAfter(std::int64_t bytes);
  int failures() const { return failures_.load(); }

  ssize_t write(int fd, const void* data, size_t size) override;
  int fsync(int fd) override;
  int rename(const char* from, const char* to) override;
  // Databases opened through this Env go through a VFS that asks it before every
  // write and sync (see core/store/fault_vfs.hpp).
  std::string sqliteVfs() const override { return vfs_; }
  void setSqliteVfs(std::string name) { vfs_ = std::move(name); }

  // For the VFS: true when this call of `op` must fail.
  bool shouldFail(Op op, size_t bytes = 0);

 private:
  std::atomic<int> writeAt_{0}, fsyncAt_{0}, renameAt_{0};
  std::atomic<int> writes_{0}, fsyncs_{0}, renames_{0};
  std::atomic<std::int64_t> budget_{-1};
  std::atomic<int> failures_{0};
  std::string vfs_;
};

}  // namespace quorel
