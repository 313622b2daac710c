#include "app_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace quorel::host {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> absoluteOrNone(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return abs.lexically_normal();
}
}  // namespace

std::optional<fs::path> resolveDataDir(const std::optional<std::string>& explicitDir) {
  if (explicitDir && !explicitDir->empty()) return absoluteOrNone(*explicitDir);
  if (auto d = env("QUOREL_DATA_DIR")) return absoluteOrNone(*d);
  // XDG says relative values are invalid and must be ignored.
  if (auto x = env("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x) / kAppIdentifier;
  if (auto h = env("HOME"); h && fs::path(*h).is_absolute())
    return fs::path(*h) / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

std::optional<fs::path> resolveConfigHome() {
  if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
  if (auto h = env("HOME"); h && fs::path(*h).is_absolute()) return fs::path(*h) / ".config";
  return std::nullopt;
}

bool writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeFileAtomically(const fs::path& target, const std::string& bytes) {
  std::random_device rd;
  fs::path tmp = target.parent_path() /
                 ("." + target.filename().string() + ".tmp-" + std::to_string(rd()) + std::to_string(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  if (!writeFully(fd, bytes)) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error(std::strerror(e));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(std::strerror(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(std::strerror(e));
  }
  // Make the rename itself durable.
  int dfd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace quorel::host
