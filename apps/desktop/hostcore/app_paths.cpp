/*
 * Picks the data and configuration directories from an explicit argument and environment
 * variables, taking the first source that qualifies and returning nullopt when none does; no
 * directory is created or checked here.
 */
#include "apps/desktop/hostcore/app_paths.hpp"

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
// A variable that is set but empty counts as unset, so callers move on to their next source.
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
  // This directory and QUOREL_DATA_DIR may be relative and are resolved against the current
  // directory. If that fails the result is nullopt, without trying XDG or HOME.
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

}  // namespace quorel::host
