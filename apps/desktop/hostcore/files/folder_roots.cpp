/*
 * Decides which folders may be used and keeps the approved ones in memory and in a JSON file.
 * Paths are first resolved to a canonical form and then compared name by name, against the
 * approved roots and against the private and system trees gathered from the environment. Page
 * registration passes through those checks in authorizeLocked, while the picker adds a folder
 * directly; both then merge the list into the file. One mutex guards the roots, the migrated flag
 * and the file path, and methods ending in Locked expect it to be held. Until load has set a file
 * path, approvals stay in memory.
 */
#include "apps/desktop/hostcore/files/folder_roots.hpp"

#include "core/base/json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "apps/desktop/hostcore/app_paths.hpp"
#include "apps/desktop/hostcore/files/file_lock.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"

namespace quorel::host {
namespace fs = std::filesystem;

namespace {

// With a null buffer realpath allocates the result, hence the free. Links are resolved, and a path
// with a missing component gives none.
std::optional<fs::path> realPath(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  fs::path out(r);
  std::free(r);
  return out;
}

// An unset, empty or relative value gives none, so callers fall back or skip the folder instead of
// resolving it against the working directory.
std::optional<fs::path> envPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

bool isAncestorOf(const fs::path& maybeAncestor, const fs::path& path) {
  return isSameOrBelow(path, maybeAncestor);
}

// The lock needs a file of its own: flock belongs to the open file, not the name, and the roots
// file can be renamed aside while the lock is held.
fs::path lockPathFor(const fs::path& rootsFile) { return rootsFile.parent_path() / ("." + rootsFile.filename().string() + ".lock"); }

// `exists` lets load tell an absent file from one that cannot be read. symlink_status does not
// follow links, so a dangling link counts as existing.
std::optional<std::string> readWholeFile(const fs::path& p, bool& exists) {
  std::error_code ec;
  exists = fs::exists(fs::symlink_status(p, ec));
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

void checkPathText(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw FolderAccessError(kErrPathHasNul);
  if (path.empty() || path.front() != '/') throw FolderAccessError(kErrPathNotAbsolute);
}

fs::path normalizeForComparison(const fs::path& path) {
  if (auto r = realPath(path)) return *r;
  std::vector<fs::path> removed;
  fs::path current = path;
  while (current.has_relative_path()) {
    fs::path name = current.filename();
    fs::path parent = current.parent_path();
    // Stops the climb where a path is its own parent.
    if (parent == current) break;
    removed.push_back(name);
    current = parent;
    if (auto base = realPath(current)) {
      fs::path out = *base;
      // Names were collected from the end, so they are applied in reverse. With /w/Notes present
      // and "new" missing, /w/Notes/new/../../outside/x goes through /w/Notes/new, /w/Notes and /w
      // to /w/outside/x, and so falls outside /w/Notes.
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        const std::string& n = it->native();
        if (n.empty() || n == ".") continue;
        if (n == "..") {
          out = out.parent_path();
          continue;
        }
        out /= *it;
      }
      return out;
    }
  }
  return path;
}

// Whole names are compared, so /w/Notes2 is not below /w/Notes although the text begins alike. A
// path that runs out before the root does is not below it either.
bool isSameOrBelow(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool pathIsWithinRoots(const fs::path& path, const std::vector<fs::path>& roots) {
  fs::path p = normalizeForComparison(path);
  // Roots are resolved on every call, so a root that is or contains a link is compared at its
  // present target. With no roots nothing is within.
  for (const auto& root : roots)
    if (isSameOrBelow(p, normalizeForComparison(root))) return true;
  return false;
}

// Trees are stored normalised because the paths tested against them are; an unresolved link in a
// tree would fail to match its resolved target.
SensitiveFolders SensitiveFolders::fromEnvironment(const std::optional<fs::path>& dataDir) {
  SensitiveFolders s;
  auto home = envPath("HOME");
  if (home) s.home = normalizeForComparison(*home);
  auto addPrivate = [&](const std::optional<fs::path>& p) {
    if (p) s.privateTrees.push_back(normalizeForComparison(*p));
  };
  addPrivate(dataDir);
  if (auto config = resolveConfigHome()) addPrivate(*config / "autostart");
  auto dataHome = envPath("XDG_DATA_HOME");
  if (!dataHome && home) dataHome = *home / ".local" / "share";
  if (dataHome) addPrivate(*dataHome / "keyrings");
  // The standard locations are refused even when the environment points elsewhere.
  if (home) {
    addPrivate(*home / ".local" / "share" / "keyrings");
    addPrivate(*home / ".gnupg");
    addPrivate(*home / ".ssh");
  }
  addPrivate(envPath("GNUPGHOME"));
  for (const char* sys : {"/etc", "/usr", "/bin", "/sbin", "/boot", "/proc", "/sys", "/dev", "/run", "/var"})
    s.systemTrees.push_back(normalizeForComparison(sys));
  // Removable drives (udisks), and the homes and mounts of image-based systems, where
  // /home and /mnt lead into /var.
  for (const char* parent : {"/run/media", "/var/home", "/var/mnt"})
    s.userFolderParents.push_back(normalizeForComparison(parent));
  // /lib, /lib32, /lib64, /libx32 and whatever else this system keeps there.
  s.systemTrees.push_back("/lib");
  if (DIR* d = ::opendir("/")) {
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, "lib", 3) == 0) {
        // Both the entry and its target are listed: where /lib links to /usr/lib, a path is caught
        // under either name.
        s.systemTrees.push_back(fs::path("/") / e->d_name);
        s.systemTrees.push_back(normalizeForComparison(fs::path("/") / e->d_name));
      }
    ::closedir(d);
  }
  // A home folder kept somewhere unusual holds user folders too, unless HOME names a
  // system folder itself (service accounts have "/" or "/var/lib/..." there).
  if (s.home && s.home->has_relative_path()) {
    bool holdsSystemFolder = false;
    // A folder counts as its own ancestor here, so HOME=/var matches the /var tree and is left
    // out, while /var/lib/svc holds no listed tree and is added.
    for (const auto& t : s.systemTrees) holdsSystemFolder = holdsSystemFolder || isAncestorOf(*s.home, t);
    if (!holdsSystemFolder) s.userFolderParents.push_back(*s.home);
  }
  return s;
}

// The order of the three loops decides the result. Private trees come first, so
// /var/home/alice/.ssh is refused although it lies in a user area. User parents come before system
// trees, so /run/media/alice/USB is let through, but /run/media itself is not strictly below its
// parent entry and falls to the /run tree.
bool SensitiveFolders::alwaysRefuses(const fs::path& p) const {
  if (!p.has_relative_path() || p.parent_path() == p) return true;  // "/"
  for (const auto& t : privateTrees)
    if (isSameOrBelow(p, t)) return true;
  for (const auto& u : userFolderParents)
    if (p != u && isSameOrBelow(p, u)) return false;
  for (const auto& t : systemTrees)
    if (isSameOrBelow(p, t)) return true;
  return false;
}

bool SensitiveFolders::holdsProtected(const fs::path& p) const {
  for (const auto* trees : {&privateTrees, &systemTrees})
    for (const auto& t : *trees)
      if (isAncestorOf(p, t)) return true;
  return false;
}

bool SensitiveFolders::refusesOutsideRoots(const fs::path& p) const {
  if (!p.has_relative_path() || p.parent_path() == p) return true;
  if (p.filename() == ".ssh") return true;
  if (home) {
    if (p == *home) return true;
    if (isSameOrBelow(p, *home / ".ssh")) return true;
  }
  // The test runs upwards here: ~/.local is refused because ~/.local/share/keyrings lies inside
  // it.
  for (const auto& t : privateTrees)
    if (isAncestorOf(p, t)) return true;
  return false;
}

RootsFileContent parseRootsFile(std::string_view text) {
  // Object keys are tracked per nesting level so a repeated key can be refused.
  std::vector<std::set<std::string>> keys;
  // The JSON library accepts a repeated key by itself, so the check has to happen in this
  // callback, while keys are still being read. Throwing from it ends the parse.
  auto cb = [&keys](int depth, nlohmann::ordered_json::parse_event_t ev, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (depth > kMaxJsonDepth) throw std::runtime_error("nested too deep");
    // One set per open object: {"a": {"a": 1}} passes, while {"a": 1, "a": 2} throws at the second
    // key.
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      throw std::runtime_error("duplicate field `" + parsed.get<std::string>() + "`");
    return true;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text.begin(), text.end(), cb);
  RootsFileContent out;
  auto readRoots = [&out](const nlohmann::ordered_json& arr) {
    if (!arr.is_array()) throw std::runtime_error("invalid type: expected a sequence");
    for (const auto& r : arr) {
      if (!r.is_string()) throw std::runtime_error("invalid type: expected a string");
      out.roots.push_back(r.get<std::string>());
    }
  };
  // The bare array form has no flag, so migrated stays false in the result.
  if (j.is_array()) {
    readRoots(j);
    return out;
  }
  if (!j.is_object()) throw std::runtime_error("invalid type: expected a map or a sequence");
  // Both keys are optional and others are ignored, so {} gives an empty, unmigrated list.
  if (auto m = j.find("migrated"); m != j.end()) {
    if (!m->is_boolean()) throw std::runtime_error("invalid type: expected a boolean");
    out.migrated = m->get<bool>();
  }
  if (auto r = j.find("roots"); r != j.end()) readRoots(*r);
  return out;
}

std::string serializeRootsFile(bool migrated, const std::vector<fs::path>& roots) {
  nlohmann::ordered_json j;
  j["migrated"] = migrated;
  j["roots"] = nlohmann::ordered_json::array();
  for (const auto& r : roots) j["roots"].push_back(r.string());
  // dump throws on text that is not valid UTF-8; the replace handler writes a substitute character
  // instead, so one odd folder name cannot stop the write.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AllowedFolderRootsState::AllowedFolderRootsState(SensitiveFolders sensitive, const NativeLog* log)
    : sensitive_(std::move(sensitive)), log_(log) {}

// Earlier state is cleared first, so loading again without a data directory leaves no roots and no
// file.
void AllowedFolderRootsState::load(const std::optional<fs::path>& dataDir) {
  std::lock_guard lk(mu_);
  roots_.clear();
  migrated_ = false;
  rootsFile_.reset();
  if (!dataDir) return;
  fs::path file = *dataDir / kRootsFileName;
  // Set even when the file does not exist yet, so that the first approval can create it.
  rootsFile_ = file;
  std::error_code ec;
  fs::create_directories(dataDir->empty() ? fs::path(".") : *dataDir, ec);
  // Two running copies of the program must not interleave their read-modify-write.
  FileLock fl(lockPathFor(file), O_RDWR | O_CREAT, LOCK_EX, 0600);
  bool exists = false;
  auto text = readWholeFile(file, exists);
  // Returns with migrated_ still false: without a roots file, registration from the page remains
  // open.
  if (!exists) return;
  try {
    if (!text) throw std::runtime_error("unreadable");
    for (auto& r : parseRootsFile(*text).roots) roots_.emplace_back(r);
  } catch (const std::exception& e) {
    // Keep the unreadable file for recovery rather than overwrite every approval.
    roots_.clear();
    fs::path aside = file;
    aside += ".corrupt-" + std::to_string(nowMs());
    std::error_code rec;
    fs::rename(file, aside, rec);
    if (log_)
      log_->append("warn", "folder-roots", "Moved unreadable allowed folder roots file aside",
                   aside.string() + " (" + e.what() + ")");
  }
  // Reached for readable and unreadable files alike, and whatever flag the file held, so a damaged
  // file does not reopen registration.
  migrated_ = true;
  try {
    // Turns a bare array into the object form. If the write fails, the loaded state still applies
    // for this run.
    writeFileAtomically(file, serializeRootsFile(true, roots_));
  } catch (const std::exception&) {
  }
}

fs::path AllowedFolderRootsState::validateSelectedFolder(const std::string& path) {
  auto canonical = realPath(path);
  if (!canonical) throw FolderAccessError(kErrSelectedMissing);
  struct stat st {};
  // The folder can vanish after it was resolved, so a failure here gives the same message as a
  // missing one.
  if (::stat(canonical->c_str(), &st) != 0) throw FolderAccessError(kErrSelectedMissing);
  if (!S_ISDIR(st.st_mode)) throw FolderAccessError(kErrSelectedNotFolder);
  return *canonical;
}

void AllowedFolderRootsState::registerRoot(const std::string& path) {
  checkPathText(path);
  fs::path canonical = validateSelectedFolder(path);
  std::lock_guard lk(mu_);
  authorizeLocked(canonical);
}

void AllowedFolderRootsState::authorize(const fs::path& canonical) {
  std::lock_guard lk(mu_);
  authorizeLocked(canonical);
}

void AllowedFolderRootsState::authorizeLocked(const fs::path& canonical) {
  fs::path p = normalizeForComparison(canonical);
  // Checked before the containment test: an approved broad root (the home folder,
  // chosen in the picker) must not let the page register the secrets inside it.
  if (sensitive_.alwaysRefuses(p)) throw FolderAccessError(kErrTooBroad);
  // A folder already covered is accepted without a change or a write, and this remains the one way
  // registration succeeds after migration.
  if (pathIsWithinRoots(p, roots_)) return;
  // Tested before the migrated flag, so a sensitive folder is reported as too broad in either
  // state.
  if (sensitive_.refusesOutsideRoots(p)) throw FolderAccessError(kErrTooBroad);
  if (migrated_) throw FolderAccessError(kErrNotThroughPicker);
  appendIfMissingLocked(canonical);
  persistLocked();
}

// Neither the sensitive folders nor the migrated flag is consulted, so even the home folder can be
// approved here. alwaysRefuses still stops the page from registering the private folders inside
// it.
bool AllowedFolderRootsState::approveFromPicker(const std::string& chosen) {
  fs::path canonical;
  try {
    canonical = validateSelectedFolder(chosen);
  } catch (const FolderAccessError&) {
    return false;
  }
  std::lock_guard lk(mu_);
  appendIfMissingLocked(canonical);
  persistLocked();
  return true;
}

void AllowedFolderRootsState::appendIfMissingLocked(const fs::path& canonical) {
  for (const auto& r : roots_)
    if (r == canonical) return;  // path equality is component-wise
  roots_.push_back(canonical);
}

void AllowedFolderRootsState::persistLocked() {
  if (!rootsFile_) return;
  try {
    std::error_code ec;
    fs::create_directories(rootsFile_->parent_path(), ec);
    // Taken before the read and held until after the write. With a lock around the write alone,
    // two copies could read the same list and each drop the other's addition.
    FileLock fl(lockPathFor(*rootsFile_), O_RDWR | O_CREAT, LOCK_EX, 0600);
    // Another running copy may have approved folders since we loaded: keep them.
    std::vector<fs::path> merged = roots_;
    bool exists = false;
    if (auto text = readWholeFile(*rootsFile_, exists)) {
      try {
        for (auto& r : parseRootsFile(*text).roots) {
          fs::path rp(r);
          bool known = false;
          for (const auto& m : merged) known = known || m == rp;
          // Unknown entries go after our own: memory [fresh] and file [Notes] are written as
          // [fresh, Notes]. Only the local list grows; roots_ is untouched, so another copy's
          // approvals do not apply here until the next load.
          if (!known) merged.push_back(rp);
        }
      } catch (const std::exception&) {
        fs::path aside = *rootsFile_;
        aside += ".corrupt-" + std::to_string(nowMs());
        fs::rename(*rootsFile_, aside, ec);
      }
    }
    writeFileAtomically(*rootsFile_, serializeRootsFile(migrated_, merged));
  } catch (const std::exception&) {
    // The approval stays in memory for this run.
  }
}

std::vector<fs::path> AllowedFolderRootsState::roots() const {
  std::lock_guard lk(mu_);
  // A copy, so callers can walk it after the lock is released.
  return roots_;
}

bool AllowedFolderRootsState::migrated() const {
  std::lock_guard lk(mu_);
  return migrated_;
}

std::optional<fs::path> AllowedFolderRootsState::rootsFile() const {
  std::lock_guard lk(mu_);
  return rootsFile_;
}

std::optional<fs::path> AllowedFolderRootsState::containingRoot(const fs::path& normalized) const {
  for (const auto& r : roots()) {
    fs::path nr = normalizeForComparison(r);
    if (isSameOrBelow(normalized, nr)) return nr;
  }
  return std::nullopt;
}

// Reads roots_ directly, because roots() would lock the same non-recursive mutex again. With
// nested roots the earliest approved match is returned, not the deepest.
std::optional<fs::path> AllowedFolderRootsState::containingRootLocked(const fs::path& normalized) const {
  for (const auto& r : roots_) {
    fs::path nr = normalizeForComparison(r);
    if (isSameOrBelow(normalized, nr)) return nr;
  }
  return std::nullopt;
}

// Touches no file. Passing no rootsFile also turns persistLocked into a no-op.
void AllowedFolderRootsState::resetForTests(std::vector<fs::path> roots, bool migrated,
                                            std::optional<fs::path> rootsFile) {
  std::lock_guard lk(mu_);
  roots_ = std::move(roots);
  migrated_ = migrated;
  rootsFile_ = std::move(rootsFile);
}

}  // namespace quorel::host
