#pragma once
// File operations confined to the approved folder roots. A path is first checked
// against the roots, then every step of the operation is resolved beneath the root's
// directory descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): neither
// ".." nor a symbolic link, even one swapped in after the check, can lead outside.
// Used by the host_ file commands and by the engine's folder code alike.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/env.hpp"

namespace quorel::host {

class AllowedFolderRootsState;

inline constexpr const char* kErrNotRegularOrDir = "Desktop path is not a regular file or directory.";
inline constexpr const char* kErrNotAccessibleDir = "Path is not an accessible directory.";
inline constexpr const char* kErrRemoveRoot = "Desktop path is an approved folder root and cannot be removed.";
inline constexpr const char* kErrNotRegularFile = "Desktop path is not a regular file.";
// Folder files are objects, manifests and notes; nothing the features read comes near this.
inline constexpr size_t kMaxReadFileBytes = size_t{64} << 20;
inline constexpr const char* kErrFileTooLarge = "Desktop file is larger than 64 MiB, the most a file command reads.";

struct DirEntry {
  std::string name;  // valid UTF-8 (undecodable bytes replaced)
  std::string kind;  // "directory" or "file"
};

// Failures are FolderAccessError (folder_roots.hpp) carrying the caller-facing text:
// the outside-roots text, one of the texts above, or the system's error text.
// Paths must be absolute and free of NUL bytes. Only regular files and folders are
// read or listed; nothing that could block (a FIFO, a device) is ever opened for I/O.
// Changes (write, ensureDir, remove, probe) are refused inside the protected folders
// of SensitiveFolders, judged by where the opened folder really is, so a link inside
// an approved root cannot reach them. No lock is held while the file system is used.
class RootedFileSystem {
 public:
  // Writes and syncs go through `env`, so a test can fail them.
  explicit RootedFileSystem(AllowedFolderRootsState& roots, Env& env = systemEnv()) : roots_(roots), env_(env) {}

  // "file", "directory" or "missing"; follows links that stay beneath the root.
  std::string pathKind(const std::string& path) const;
  void ensureDir(const std::string& path) const;
  // Sorted by name, byte order. Regular files and folders only (links count by what
  // they lead to beneath the root); anything else is left out.
  std::vector<DirEntry> readDirEntries(const std::string& path) const;
  // At most kMaxReadFileBytes.
  std::string readFileBytes(const std::string& path) const;
  // Creates missing parents, then replaces the file atomically: a dot-named temporary
  // file in the same folder, fsync, rename. On failure the folders it created are gone.
  void writeFileBytes(const std::string& path, std::string_view bytes) const;
  // Missing: success. Never removes an approved root or a folder that contains one,
  // and never follows a link while removing a tree.
  void removePath(const std::string& path, bool recursive) const;
  // host_probe_directory_access: creates and deletes a probe file in the folder.
  void probeDirectoryAccess(const std::string& path) const;

  // Test seam: runs after the containment check, before the file system is touched.
  std::function<void()> afterCheckForTests;

 private:
  AllowedFolderRootsState& roots_;
  Env& env_;
};

// Temporary names of atomic writes: "." + name + ".tmp-" + random. The watcher skips them.
bool isAtomicWriteTempName(std::string_view name);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossyUtf8(std::string_view bytes);

}  // namespace quorel::host
