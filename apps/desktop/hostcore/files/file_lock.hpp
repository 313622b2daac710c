#pragma once
// An advisory lock between our own processes: the roots file and the native log are
// read-modified-written by every running copy of the program.
#include <sys/types.h>

#include <filesystem>

#include "core/base/env.hpp"

namespace quorel::host {

class FileLock {
 public:
  // Opens `path` with `openFlags` and waits for flock(`lockOp`: LOCK_EX or LOCK_SH).
  // When either fails the lock holds nothing (fd() < 0) and errno says why.
  FileLock(const std::filesystem::path& path, int openFlags, int lockOp, mode_t mode = 0644);
  // Closing the descriptor releases the lock.
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace quorel::host
