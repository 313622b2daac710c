#pragma once
// Recursive inotify watcher with its own debouncer, and the per-workspace watcher
// registry behind host_start_folder_watcher / host_stop_folder_watcher.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorel::host {

class NativeLog;
class AllowedFolderRootsState;

inline constexpr const char* kErrWatcherNotDir = "Folder watcher path is not a directory.";
inline constexpr const char* kErrLockWatchers = "Failed to lock folder watcher state";
inline constexpr const char* kErrWatchOverflow = "Folder watcher event queue overflowed; some changes were missed.";
// The watched folder itself went away; nothing below it is watched any more.
inline constexpr const char* kErrWatchRootDeleted = "Watched folder was deleted; changes in it are no longer seen.";
inline constexpr const char* kErrWatchRootMoved = "Watched folder was moved or renamed; changes in it are no longer seen.";
inline constexpr const char* kErrWatchRootGone = "Watched folder is no longer available; changes in it are no longer seen.";

enum class ChangeAction { Upsert, Remove };

struct RawChange {
  ChangeAction action;
  std::filesystem::path path;  // absolute
};

// One watcher thread per folder: reads inotify, adds a watch for every new folder
// (scanning it at once, so files created before the watch are not missed), pairs
// renames by cookie (a rename is an upsert of both names), and hands out a batch of
// changes once a path has been quiet for `debounce`, checking every `tick`. When the
// watched folder itself is deleted, moved or unmounted, one error says so and the
// watcher goes quiet: the names it knew no longer lead where they did.
class FolderWatcher {
 public:
  using Handler = std::function<void(const std::vector<RawChange>& changes, const std::vector<std::string>& errors)>;
  struct Timing {
    std::chrono::milliseconds debounce{500};
    std::chrono::milliseconds tick{125};
  };

  // Throws std::runtime_error with the system's text when the root cannot be watched.
  FolderWatcher(std::filesystem::path root, Handler handler, Timing timing);
  FolderWatcher(std::filesystem::path root, Handler handler) : FolderWatcher(std::move(root), std::move(handler), Timing{}) {}
  ~FolderWatcher();  // stops and joins the thread
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  const std::filesystem::path& root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The interface's view of a change below a workspace folder.
struct FolderSyncChange {
  std::string kind;  // "object", "objectTypes", "markdown"
  std::string action;  // "upsert", "remove"
  std::optional<std::string> objectId;
  std::optional<std::string> relativePath;
};

// Classifies a path below `root` (both canonical); none for paths that are not
// workspace files (or are atomic-write temporaries).
std::optional<FolderSyncChange> classifyFolderChange(const std::filesystem::path& root,
                                                     const std::filesystem::path& path, ChangeAction action);

class FolderWatcherState {
 public:
  // emitChange/emitError receive "quorel-folder-sync-change" / "-error" payloads.
  struct Sink {
    std::function<void(const std::string& workspaceId, const FolderSyncChange&)> change;
    std::function<void(const std::string& workspaceId, const std::string& error, const std::string& folderPath)> error;
  };
  FolderWatcherState(AllowedFolderRootsState& roots, const NativeLog* log, Sink sink,
                     FolderWatcher::Timing timing = {});
  ~FolderWatcherState();

  // Throws std::runtime_error with the caller-facing text.
  void start(const std::string& workspaceId, const std::string& folderPath);
  void stop(const std::string& workspaceId);
  // Stops every watcher and waits for their threads (shutdown).
  void stopAll();
  bool running(const std::string& workspaceId) const;
  size_t count() const;

 private:
  void handleBatch(const std::string& workspaceId, const std::filesystem::path& root,
                   const std::vector<RawChange>& changes, const std::vector<std::string>& errors) const;

  AllowedFolderRootsState& roots_;
  const NativeLog* log_;
  Sink sink_;
  FolderWatcher::Timing timing_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<FolderWatcher>> watchers_;
};

}  // namespace quorel::host
