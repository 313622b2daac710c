#include "apps/desktop/hostcore/files/rooted_fs.hpp"

#include "apps/desktop/hostcore/app_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

#include "apps/desktop/hostcore/files/folder_roots.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"

namespace quorel::host {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err) {
  // RESOLVE_BENEATH answers EXDEV when a name would climb out of the root.
  if (err == EXDEV) throw FolderAccessError(kErrOutsideRoots);
  throw FolderAccessError(std::strerror(err));
}

int openBeneath(int rootFd, const fs::path& rel, uint64_t flags, uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  for (;;) {
    long fd = ::syscall(SYS_openat2, rootFd, p, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

struct Target {
  UniqueFd root;
  fs::path rel;  // beneath the root, no "." or ".." components; empty for the root itself
  fs::path normalized;
  fs::path rootPath;
};

// Where an open descriptor really is, as the kernel resolved it; none when /proc is
// not there or the folder has been removed.
std::optional<fs::path> resolvedPathOf(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string p(buf, static_cast<size_t>(n));
  if (p.size() > 10 && p.compare(p.size() - 10, 10, " (deleted)") == 0) return std::nullopt;
  return fs::path(p);
}

// Refuses a change at dirFd/name (name empty: the folder itself) when that place is a
// protected folder or below one. `fallback` is the checked path, used when /proc cannot
// say where the descriptor is.
void refuseProtected(const SensitiveFolders& sensitive, int dirFd, const std::string& name, const fs::path& fallback) {
  auto where = resolvedPathOf(dirFd);
  fs::path target = where ? (name.empty() ? *where : *where / name) : fallback;
  if (sensitive.alwaysRefuses(target)) throw FolderAccessError(kErrProtectedFolder);
}

// Folders made by a write, removed again (deepest first) unless the write succeeded.
class CreatedDirs {
 public:
  CreatedDirs() = default;
  CreatedDirs(const CreatedDirs&) = delete;
  CreatedDirs& operator=(const CreatedDirs&) = delete;
  ~CreatedDirs() {
    if (keep_) return;
    // Fails harmlessly when someone else has put something there meanwhile.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
  }
  void add(UniqueFd parent, std::string name) { made_.emplace_back(std::move(parent), std::move(name)); }
  void keep() { keep_ = true; }

 private:
  std::vector<std::pair<UniqueFd, std::string>> made_;
  bool keep_ = false;
};

// Opens rel as a directory (O_PATH) beneath the root. With `created`, missing folders
// are made, each after `beforeCreate` has accepted the place, and recorded.
UniqueFd openDirChain(int rootFd, const fs::path& rel, CreatedDirs* created = nullptr,
                const std::function<void(int dirFd, const std::string& name)>& beforeCreate = {}) {
  UniqueFd cur(openBeneath(rootFd, {}, O_PATH | O_DIRECTORY));
  if (cur.get() < 0) fail(errno);
  fs::path prefix;
  for (const auto& comp : rel) {
    prefix /= comp;
    int fd = openBeneath(rootFd, prefix, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT && created) {
      if (beforeCreate) beforeCreate(cur.get(), comp.string());
      // mkdirat never follows a link in the final name; the reopen below is beneath again.
      bool made = ::mkdirat(cur.get(), comp.c_str(), 0777) == 0;
      if (!made && errno != EEXIST) fail(errno);
      fd = openBeneath(rootFd, prefix, O_PATH | O_DIRECTORY);
      int openErr = errno;
      if (made) created->add(std::move(cur), comp.string());
      errno = openErr;
    }
    if (fd < 0) fail(errno);
    cur = UniqueFd(fd);
  }
  return cur;
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s += hex[v & 15];
  return s;
}

// An open directory stream over a descriptor it owns; closed however the caller leaves.
class DirStream {
 public:
  // fd < 0 (a failed open) or a descriptor that is not a directory fails with errno.
  explicit DirStream(int fd) {
    if (fd < 0) fail(errno);
    d_ = ::fdopendir(fd);
    if (d_ == nullptr) {
      int e = errno;
      ::close(fd);
      fail(e);
    }
  }
  ~DirStream() { ::closedir(d_); }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return d_; }
  int fd() const { return ::dirfd(d_); }

 private:
  DIR* d_ = nullptr;
};

// Removes dirFd/name and everything below it without following any link.
void removeTree(int dirFd, const char* name) {
  {
    DirStream d(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::pair<std::string, bool>> children;
    while (dirent* e = ::readdir(d.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      children.emplace_back(e->d_name, isDir);
    }
    for (const auto& [child, isDir] : children) {
      if (isDir)
        removeTree(d.fd(), child.c_str());
      else if (::unlinkat(d.fd(), child.c_str(), 0) != 0 && errno != ENOENT)
        fail(errno);
    }
  }
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0) fail(errno);
}

}  // namespace

bool isAtomicWriteTempName(std::string_view name) {
  return name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string_view::npos;
}

std::string lossyUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= minFor[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

// keepFinalLink: a link in the last component names the link itself (for removal),
// not what it points at. The roots are copied under their lock; everything else runs
// without it, so a slow or stuck file system holds up only its own caller.
Target resolve(const AllowedFolderRootsState& roots, const std::string& path,
               const std::function<void()>& afterCheck, bool keepFinalLink = false) {
  checkPathText(path);
  Target t;
  fs::path given(path);
  fs::path name = given.filename();
  if (keepFinalLink && !name.empty() && name != "." && name != ".." && given.has_parent_path())
    t.normalized = normalizeForComparison(given.parent_path()) / name;
  else
    t.normalized = normalizeForComparison(given);
  auto root = roots.containingRoot(t.normalized);
  if (!root) throw FolderAccessError(kErrOutsideRoots);
  auto it = t.normalized.begin();
  for (auto r = root->begin(); r != root->end() && it != t.normalized.end(); ++r) {
    if (r->empty()) break;
    ++it;
  }
  for (; it != t.normalized.end(); ++it)
    if (!it->empty()) t.rel /= *it;
  t.rootPath = *root;
  if (afterCheck) afterCheck();
  t.root = UniqueFd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (t.root.get() < 0) fail(errno);
  return t;
}

}  // namespace

std::string RootedFileSystem::pathKind(const std::string& path) const {
  Target t;
  try {
    t = resolve(roots_, path, afterCheckForTests);
  } catch (const FolderAccessError& e) {
    // Only a refusal is an error here; anything unreachable is "missing".
    for (const char* refusal : {kErrOutsideRoots, kErrPathHasNul, kErrPathNotAbsolute})
      if (std::strcmp(e.what(), refusal) == 0) throw;
    return "missing";
  }
  UniqueFd fd(openBeneath(t.root.get(), t.rel, O_PATH));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISREG(st.st_mode)) return "file";
  return "missing";
}

void RootedFileSystem::ensureDir(const std::string& path) const {
  Target t = resolve(roots_, path, afterCheckForTests);
  const SensitiveFolders& sensitive = roots_.sensitive();
  CreatedDirs created;
  UniqueFd dir = openDirChain(t.root.get(), t.rel, &created, [&](int dirFd, const std::string& name) {
    refuseProtected(sensitive, dirFd, name, t.normalized);
  });
  refuseProtected(sensitive, dir.get(), "", t.normalized);
  created.keep();
}

std::vector<DirEntry> RootedFileSystem::readDirEntries(const std::string& path) const {
  Target t = resolve(roots_, path, afterCheckForTests);
  DirStream d(openBeneath(t.root.get(), t.rel, O_RDONLY | O_DIRECTORY));
  std::vector<std::pair<std::string, std::string>> raw;  // raw name, kind
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    mode_t type = 0;
    if (e->d_type == DT_DIR) {
      type = S_IFDIR;
    } else if (e->d_type == DT_REG) {
      type = S_IFREG;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Links count by what they resolve to, as long as that stays beneath the root
      // (an absolute link to a folder of the workspace included); O_PATH opens nothing
      // that could block.
      fs::path resolved = normalizeForComparison(t.normalized / e->d_name);
      if (isSameOrBelow(resolved, t.rootPath)) {
        fs::path rel;
        auto it = resolved.begin();
        for (auto r = t.rootPath.begin(); r != t.rootPath.end(); ++r) ++it;
        for (; it != resolved.end(); ++it) rel /= *it;
        UniqueFd target(openBeneath(t.root.get(), rel, O_PATH));
        struct stat st {};
        if (target.get() >= 0 && ::fstat(target.get(), &st) == 0) type = st.st_mode & S_IFMT;
      }
    }
    if (type == S_IFDIR || type == S_IFREG) raw.emplace_back(e->d_name, type == S_IFDIR ? "directory" : "file");
    errno = 0;
  }
  if (errno != 0) fail(errno);
  std::vector<DirEntry> out;
  out.reserve(raw.size());
  for (auto& [name, kind] : raw) out.push_back({lossyUtf8(name), kind});
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string RootedFileSystem::readFileBytes(const std::string& path) const {
  Target t = resolve(roots_, path, afterCheckForTests);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(openBeneath(t.root.get(), t.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno);
  if (S_ISDIR(st.st_mode)) fail(EISDIR);
  if (!S_ISREG(st.st_mode)) throw FolderAccessError(kErrNotRegularFile);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxReadFileBytes) throw FolderAccessError(kErrFileTooLarge);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > kMaxReadFileBytes) throw FolderAccessError(kErrFileTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void RootedFileSystem::writeFileBytes(const std::string& path, std::string_view bytes) const {
  Target t = resolve(roots_, path, afterCheckForTests);
  if (t.rel.empty()) fail(EISDIR);
  const SensitiveFolders& sensitive = roots_.sensitive();
  std::string name = t.rel.filename().string();
  CreatedDirs created;
  UniqueFd parent = openDirChain(t.root.get(), t.rel.parent_path(), &created, [&](int dirFd, const std::string& dirName) {
    refuseProtected(sensitive, dirFd, dirName, t.normalized);
  });
  refuseProtected(sensitive, parent.get(), name, t.normalized);
  std::string tmp = "." + name + ".tmp-" + randomSuffix();
  UniqueFd out(::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) fail(errno);
  try {
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::fchmod(out.get(), st.st_mode & 07777);
    if (!writeFully(env_, out.get(), bytes)) fail(errno);
    if (env_.fsync(out.get()) != 0) fail(errno);
    if (out.reset() != 0) fail(errno);
    // Relative to the parent's descriptor, never by path: the Env's rename takes paths,
    // which could lead somewhere else by now.
    if (::renameat(parent.get(), tmp.c_str(), parent.get(), name.c_str()) != 0) fail(errno);
  } catch (...) {
    ::unlinkat(parent.get(), tmp.c_str(), 0);
    throw;
  }
  created.keep();
  UniqueFd dir(::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) env_.fsync(dir.get());
}

void RootedFileSystem::removePath(const std::string& path, bool recursive) const {
  Target t = resolve(roots_, path, afterCheckForTests, true);
  if (t.rel.empty()) throw FolderAccessError(kErrRemoveRoot);
  for (const auto& r : roots_.roots())
    if (isSameOrBelow(normalizeForComparison(r), t.normalized)) throw FolderAccessError(kErrRemoveRoot);
  UniqueFd parent(openBeneath(t.root.get(), t.rel.parent_path(), O_PATH | O_DIRECTORY));
  if (parent.get() < 0) {
    if (errno == EXDEV) fail(errno);
    return;  // nothing reachable there: nothing to remove
  }
  std::string name = t.rel.filename().string();
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const SensitiveFolders& sensitive = roots_.sensitive();
  refuseProtected(sensitive, parent.get(), name, t.normalized);
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) fail(errno);
  } else if (S_ISDIR(st.st_mode)) {
    // Removing a folder would take any protected folder inside it along.
    auto where = resolvedPathOf(parent.get());
    if (sensitive.holdsProtected(where ? *where / name : t.normalized)) throw FolderAccessError(kErrProtectedFolder);
    if (recursive) {
      removeTree(parent.get(), name.c_str());
    } else if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      fail(errno);
    }
  } else {
    throw FolderAccessError(kErrNotRegularOrDir);
  }
}

void RootedFileSystem::probeDirectoryAccess(const std::string& path) const {
  Target t = resolve(roots_, path, afterCheckForTests);
  {
    UniqueFd meta(openBeneath(t.root.get(), t.rel, O_PATH));
    struct stat st {};
    if (meta.get() < 0 || ::fstat(meta.get(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw FolderAccessError(kErrNotAccessibleDir);
  }
  UniqueFd dir(openBeneath(t.root.get(), t.rel, O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) fail(errno);
  refuseProtected(roots_.sensitive(), dir.get(), "", t.normalized);
  std::string name = ".quorel-permission-probe-" + std::to_string(nowMs()) + ".tmp";
  UniqueFd probe(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (probe.get() < 0) fail(errno);
  probe.reset();
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) fail(errno);
}

}  // namespace quorel::host
