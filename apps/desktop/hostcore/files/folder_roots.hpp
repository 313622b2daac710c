#pragma once
// The folders the interface may touch. A folder becomes approved through the folder
// picker, or (until the roots file has been migrated) by registration from the page;
// every file operation first checks that its path lies within an approved root.
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::host {

class NativeLog;

inline constexpr const char* kRootsFileName = "allowed-folder-roots.json";

inline constexpr const char* kErrLockRoots = "Failed to lock allowed folder roots";
inline constexpr const char* kErrOutsideRoots = "Desktop file path is outside the selected Quorel folder roots.";
inline constexpr const char* kErrSelectedMissing = "Selected Quorel folder could not be opened. Choose an existing folder.";
inline constexpr const char* kErrSelectedNotFolder =
    "Selected Quorel path is not a folder. Choose or create a folder, not a file.";
inline constexpr const char* kErrTooBroad =
    "This folder is too broad or sensitive to authorize without Quorel's folder picker.";
inline constexpr const char* kErrPathHasNul = "Desktop path contains a NUL byte.";
inline constexpr const char* kErrPathNotAbsolute = "Desktop path must be absolute.";
inline constexpr const char* kErrProtectedFolder =
    "Desktop path is inside a protected folder (keys, system or Quorel's own files) and cannot be changed.";
inline constexpr const char* kErrNotThroughPicker =
    "This folder wasn't selected through Quorel's folder picker, so it can't be used for local files. Open it with the "
    "folder picker to grant access.";

// A failure whose text is meant for the caller as it is.
class FolderAccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Paths from outside are absolute and whole: a NUL byte would cut the name short and a
// relative path would depend on the working directory. Throws FolderAccessError.
void checkPathText(std::string_view path);

// The canonical path; for a path that does not exist yet, the canonical form of its
// nearest existing ancestor with the missing names applied again ("." dropped, ".."
// taking one name off), so a name that climbs out cannot hide behind a missing folder.
// When no ancestor resolves, the path unchanged.
std::filesystem::path normalizeForComparison(const std::filesystem::path& path);
// Component-wise: `path` equals `root` or lies below it. Both already normalised.
bool isSameOrBelow(const std::filesystem::path& path, const std::filesystem::path& root);
bool pathIsWithinRoots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// Folders the page may not register, and that file commands never change even inside
// an approved root.
struct SensitiveFolders {
  std::optional<std::filesystem::path> home;
  std::vector<std::filesystem::path> privateTrees;  // key stores and the program's own files
  std::vector<std::filesystem::path> systemTrees;
  // Places inside system trees where user folders live (removable drives under
  // /run/media, homes under /var/home, the home folder): what lies strictly below them
  // is not a system folder.
  std::vector<std::filesystem::path> userFolderParents;
  // From HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, GNUPGHOME and the data directory.
  static SensitiveFolders fromEnvironment(const std::optional<std::filesystem::path>& dataDir);
  // Refused whatever the approved roots: "/", a private or system folder or anything below.
  bool alwaysRefuses(const std::filesystem::path& normalized) const;
  // A private or system folder lies below `normalized` (removing it would remove them).
  bool holdsProtected(const std::filesystem::path& normalized) const;
  // Refused unless already within an approved root: a folder without parent, one named
  // ".ssh", the home folder, and any folder that contains a private one.
  bool refusesOutsideRoots(const std::filesystem::path& normalized) const;
};

struct RootsFileContent {
  bool migrated = false;
  std::vector<std::string> roots;
};
// Throws std::runtime_error on anything but the two accepted forms (a key given twice
// makes the file unreadable).
RootsFileContent parseRootsFile(std::string_view text);
std::string serializeRootsFile(bool migrated, const std::vector<std::filesystem::path>& roots);

class AllowedFolderRootsState {
 public:
  explicit AllowedFolderRootsState(SensitiveFolders sensitive = {}, const NativeLog* log = nullptr);

  // Start-up: reads the roots file from dataDir; a file that exists marks the set
  // migrated and is rewritten; an unreadable one is moved aside first.
  void load(const std::optional<std::filesystem::path>& dataDir);

  // host_register_allowed_folder_root. Throws FolderAccessError.
  void registerRoot(const std::string& path);
  // The picker's approval of a chosen folder; false when it is not an existing folder.
  bool approveFromPicker(const std::string& chosen);
  // Registration rule for a canonical folder path (also the watcher's). Throws.
  void authorize(const std::filesystem::path& canonical);

  // Canonical path of an existing directory, or FolderAccessError.
  static std::filesystem::path validateSelectedFolder(const std::string& path);

  std::vector<std::filesystem::path> roots() const;
  bool migrated() const;
  std::optional<std::filesystem::path> rootsFile() const;
  const SensitiveFolders& sensitive() const { return sensitive_; }
  // The normalised root containing `normalized`, or none. Takes the lock only to copy
  // the roots: normalising them touches the file system.
  std::optional<std::filesystem::path> containingRoot(const std::filesystem::path& normalized) const;

  // For the file operations: the roots lock is held for a whole operation.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  const std::vector<std::filesystem::path>& rootsLocked() const { return roots_; }
  // The normalised root containing `normalized`, or none. Caller holds lock().
  std::optional<std::filesystem::path> containingRootLocked(const std::filesystem::path& normalized) const;

  // Test seam: set roots and flags directly.
  void resetForTests(std::vector<std::filesystem::path> roots, bool migrated,
                     std::optional<std::filesystem::path> rootsFile);

 private:
  void authorizeLocked(const std::filesystem::path& canonical);
  void appendIfMissingLocked(const std::filesystem::path& canonical);
  // Merges with what another process may have written meanwhile, then writes
  // atomically, under an exclusive lock on a sibling lock file. Errors are ignored.
  void persistLocked();

  SensitiveFolders sensitive_;
  const NativeLog* log_;
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
  bool migrated_ = false;
  std::optional<std::filesystem::path> rootsFile_;
};

}  // namespace quorel::host
