/*
 * Opens the file and waits in flock, starting again when a signal interrupts the wait.
 */
#include "apps/desktop/hostcore/files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace quorel::host {

FileLock::FileLock(const std::filesystem::path& path, int openFlags, int lockOp, mode_t mode)
    : fd_(::open(path.c_str(), openFlags | O_CLOEXEC, mode)) {
  if (!fd_) return;
  while (::flock(fd_.get(), lockOp) != 0) {
    if (errno == EINTR) continue;
    // Closing can change errno, so the flock error is put back afterwards.
    int err = errno;
    fd_.reset();
    errno = err;
    return;
  }
}

}  // namespace quorel::host
