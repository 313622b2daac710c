/*
 * Watches a folder tree through inotify, gathers events per path until each path is quiet, and
 * passes the result on as typed workspace changes. One thread per watcher runs the whole path: run
 * reads events, process files them into the pending map, and flush hands out what is due through
 * the handler. The constructor scans the tree before that thread starts, so the watcher's own maps
 * need no lock. FolderWatcherState keeps one watcher per workspace id under a mutex and destroys
 * watchers outside it, because destruction waits for the thread. Its handler, handleBatch,
 * classifies paths against the canonical root, merges equal changes and calls the sink on the
 * watcher's thread.
 */
#include "apps/desktop/hostcore/files/folder_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "apps/desktop/hostcore/log/crash_hook.hpp"
#include "apps/desktop/hostcore/files/folder_roots.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"
#include "apps/desktop/hostcore/files/rooted_fs.hpp"

namespace quorel::host {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// The last three are options for the watch, not events: do not follow a link, accept only a
// directory, and send nothing for children already unlinked but still held open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
// Only the root needs to hear about itself: a folder below it going away is already
// seen by its parent.
constexpr uint32_t kRootMask = kMask | IN_DELETE_SELF | IN_MOVE_SELF;

bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a name shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The length 41 is 36 id characters plus the 5 of ".json". Hex digits and dashes are accepted in
// any arrangement.
bool isObjectIdFileName(const std::string& name) {
  if (name.size() != 41 || !endsWith(name, ".json")) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = name[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}
}  // namespace

// Compares whole path components, not text: with root /w, the path /w2/objects/a.json stops at
// "w2" against "w", where a string prefix test would have matched.
std::optional<FolderSyncChange> classifyFolderChange(const fs::path& root, const fs::path& path, ChangeAction action) {
  auto p = path.begin();
  for (const auto& r : root) {
    // A root written with a trailing slash ends in an empty component, which has no counterpart in
    // the path.
    if (r.empty()) break;
    if (p == path.end() || *p != r) return std::nullopt;
    ++p;
  }
  std::vector<std::string> comps;
  for (; p != path.end(); ++p)
    if (!p->empty()) comps.push_back(lossyUtf8(p->native()));
  // No components left means the path is the root itself.
  if (comps.empty() || isAtomicWriteTempName(comps.back())) return std::nullopt;
  FolderSyncChange c;
  c.action = action == ChangeAction::Upsert ? "upsert" : "remove";
  // Drops the top folder: objects, sub, x.json becomes "sub/x.json".
  auto joinFrom1 = [&comps] {
    std::string s;
    for (size_t i = 1; i < comps.size(); ++i) s += (i > 1 ? "/" : "") + comps[i];
    return s;
  };
  const std::string& last = comps.back();
  if (comps[0] == "objects" && comps.size() >= 2 && endsWith(last, ".json") && last != ".manifest.json") {
    c.kind = "object";
    c.relativePath = joinFrom1();
    // Only files directly in objects get an id. The same name in a subfolder is still an object,
    // but is known by its relative path alone.
    if (comps.size() == 2 && isObjectIdFileName(last)) c.objectId = last.substr(0, 36);
    return c;
  }
  if (comps[0] == "markdown" && comps.size() >= 2 && endsWith(last, ".md")) {
    c.kind = "markdown";
    c.relativePath = joinFrom1();
    return c;
  }
  if (comps[0] == "object-types.json") {
    c.kind = "objectTypes";
    return c;
  }
  return std::nullopt;
}

// --- the watcher ------------------------------------------------------------------------------

struct FolderWatcher::Impl {
  fs::path root;
  Handler handler;
  Timing timing;
  int ifd = -1;
  int stopFd = -1;
  // Maps each watch descriptor to the folder's current path. Events carry just the descriptor and
  // a child name, so a stale entry here would report wrong paths.
  std::map<int, fs::path> wdPath;
  int rootWd = -1;
  bool rootLost = false;
  struct Pending {
    ChangeAction action;
    Clock::time_point last;
    uint64_t order;
  };
  // Holds one entry per path, so repeated events collapse and the latest action wins.
  std::map<fs::path, Pending> pending;
  uint64_t seq = 0;
  std::vector<std::string> errors;
  std::thread thread;

  // Restarts the path's quiet time but keeps its first order number. A file created as number 7
  // and deleted 100 ms later leaves as a single Remove, still in place 7.
  void record(const fs::path& p, ChangeAction a) {
    auto now = Clock::now();
    auto it = pending.find(p);
    if (it == pending.end())
      pending.emplace(p, Pending{a, now, seq++});
    else
      it->second = Pending{a, now, it->second.order};
  }

  // Watches dir and every folder below it (never through a link); with emitExisting
  // every file found counts as created, since it may predate the watch.
  void addRecursive(const fs::path& dir, bool emitExisting, bool isRoot) {
    // The watch goes in before the folder is listed, so a file that appears in between is caught
    // by its event. One seen both ways merges in pending.
    int wd = ::inotify_add_watch(ifd, dir.c_str(), isRoot ? kRootMask : kMask);
    if (wd < 0) {
      int e = errno;
      if (isRoot) throw std::runtime_error(std::strerror(e));
      // A subfolder that vanished or was replaced by a non-folder before the watch took hold is
      // ordinary, so these two codes are not reported.
      if (e != ENOENT && e != ENOTDIR) errors.push_back(std::string(std::strerror(e)) + " (" + dir.string() + ")");
      return;
    }
    if (isRoot) rootWd = wd;
    // inotify returns the same descriptor for a folder it already watches. After a rename within
    // the tree this assignment therefore swaps the old path for the new one, and the recursion
    // does the same for the folders below.
    wdPath[wd] = dir;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success the stream owns fd and closedir closes it, so fd is closed by hand only when
    // fdopendir fails.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    // Children are collected first so the directory is closed before recursing; otherwise a deep
    // tree would hold one open descriptor per level.
    std::vector<std::pair<fs::path, bool>> children;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      bool isDir = e->d_type == DT_DIR;
      // Some filesystems leave the type unset. The stat does not follow links, so a link to a
      // folder counts as a file here too.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      children.emplace_back(dir / e->d_name, isDir);
    }
    ::closedir(d);
    for (const auto& [child, isDir] : children) {
      if (isDir)
        addRecursive(child, emitExisting, false);
      else if (emitExisting)
        record(child, ChangeAction::Upsert);
    }
  }

  // Needed once a folder has left the tree: a kernel watch stays with the folder wherever it goes,
  // and its events would appear under the old path. The IN_IGNORED that follows each removal finds
  // no entry in wdPath and is dropped by process.
  void dropWatchesBelow(const fs::path& dir) {
    for (auto it = wdPath.begin(); it != wdPath.end();) {
      if (isSameOrBelow(it->second, dir)) {
        ::inotify_rm_watch(ifd, it->first);
        it = wdPath.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reported once; changes already seen are still delivered, later ones are not taken in.
  void loseRoot(const char* why) {
    // Makes process return early, so the IN_IGNORED events caused by the removals below add no
    // second error. The pending map is left alone for flush to deliver.
    rootLost = true;
    errors.push_back(why);
    for (const auto& [wd, _] : wdPath) ::inotify_rm_watch(ifd, wd);
    wdPath.clear();
  }

  void process(const inotify_event* ev, std::map<uint32_t, std::pair<fs::path, bool>>& moves) {
    // An overflow event has descriptor -1 and belongs to no folder, so it is handled before any
    // lookup.
    if (ev->mask & IN_Q_OVERFLOW) {
      errors.push_back(kErrWatchOverflow);
      return;
    }
    if (rootLost) return;
    if (ev->wd == rootWd && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
      loseRoot(ev->mask & IN_DELETE_SELF ? kErrWatchRootDeleted
               : ev->mask & IN_MOVE_SELF ? kErrWatchRootMoved
                                         : kErrWatchRootGone);
      return;
    }
    auto it = wdPath.find(ev->wd);
    if (it == wdPath.end()) return;
    // The kernel has already ended this watch, for example because the folder was deleted, so only
    // the map entry is left to remove.
    if (ev->mask & IN_IGNORED) {
      wdPath.erase(it);
      return;
    }
    // An event without a name concerns the watched folder itself, and there is no child to record.
    if (ev->len == 0 || ev->name[0] == '\0') return;
    fs::path full = it->second / ev->name;
    bool isDir = (ev->mask & IN_ISDIR) != 0;
    if (ev->mask & IN_CREATE) {
      record(full, ChangeAction::Upsert);
      if (isDir) addRecursive(full, true, false);
    } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      record(full, ChangeAction::Upsert);
    } else if (ev->mask & IN_DELETE) {
      record(full, ChangeAction::Remove);
    } else if (ev->mask & IN_MOVED_FROM) {
      // Held back until the queue is drained, since only a matching IN_MOVED_TO tells a rename
      // from a move out of the tree.
      moves[ev->cookie] = {full, isDir};
    } else if (ev->mask & IN_MOVED_TO) {
      // A rename within the tree changes both names: each is reported as changed.
      if (auto m = moves.find(ev->cookie); m != moves.end()) {
        record(m->second.first, ChangeAction::Upsert);
        moves.erase(m);
      }
      record(full, ChangeAction::Upsert);
      if (isDir) addRecursive(full, true, false);
    }
  }

  // Delivers errors first, in a call of their own, then the changes that have been quiet long
  // enough. Runs after every poll round, including those that merely timed out.
  void flush() {
    if (!errors.empty()) {
      std::vector<std::string> errs;
      errs.swap(errors);
      deliver({}, errs);
    }
    auto now = Clock::now();
    std::vector<std::pair<uint64_t, RawChange>> due;
    for (auto it = pending.begin(); it != pending.end();) {
      // Each path waits on its own clock, and every new event restarts it. With 500 ms debounce
      // and 125 ms tick, a path normally goes out about 500 to 625 ms after its last event.
      if (it->second.last + timing.debounce <= now) {
        due.push_back({it->second.order, RawChange{it->second.action, it->first}});
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (due.empty()) return;
    // pending is sorted by path, so the order numbers restore the order in which the paths were
    // first seen.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RawChange> batch;
    for (auto& [_, c] : due) batch.push_back(std::move(c));
    deliver(batch, {});
  }

  // A failing receiver must not end the watcher.
  void deliver(const std::vector<RawChange>& changes, const std::vector<std::string>& errs) {
    try {
      handler(changes, errs);
    } catch (...) {
    }
  }

  void run() {
    pollfd fds[2] = {{ifd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // The alignment is needed because the bytes are read in place as inotify_event.
    alignas(inotify_event) char buf[65536];
    for (;;) {
      int r = ::poll(fds, 2, static_cast<int>(timing.tick.count()));
      if (r < 0 && errno != EINTR) errors.push_back(std::strerror(errno));
      // Leaves without a flush: changes still waiting for their quiet time are dropped on stop.
      if (r > 0 && (fds[1].revents & POLLIN)) break;
      if (r > 0 && (fds[0].revents & POLLIN)) {
        // Lives for one wake-up, so a rename is paired when both halves are read before the queue
        // runs empty.
        std::map<uint32_t, std::pair<fs::path, bool>> moves;
        // Reads until the non-blocking descriptor has nothing left.
        for (;;) {
          ssize_t n = ::read(ifd, buf, sizeof buf);
          if (n <= 0) break;
          for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            process(ev, moves);
            // len counts the name with its padding, so this lands on the next event's header.
            p += sizeof(inotify_event) + ev->len;
          }
        }
        // A name moved away with no partner left the tree.
        for (const auto& [_, m] : moves) {
          record(m.first, ChangeAction::Remove);
          if (m.second) dropWatchesBelow(m.first);
        }
      }
      flush();
    }
  }
};

// Scans on the caller's thread, so a root that cannot be watched throws here. Files already
// present are not reported.
FolderWatcher::FolderWatcher(fs::path root, Handler handler, Timing timing) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->handler = std::move(handler);
  impl_->timing = timing;
  impl_->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->ifd < 0) throw std::runtime_error(std::strerror(errno));
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->stopFd < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(impl_->ifd);
    throw std::runtime_error(std::strerror(e));
  }
  // The destructor does not run for a constructor that throws, so both descriptors are closed
  // here.
  try {
    impl_->addRecursive(impl_->root, false, true);
  } catch (...) {
    ::close(impl_->ifd);
    ::close(impl_->stopFd);
    throw;
  }
  // The raw pointer stays valid because the destructor joins the thread before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] {
    ensureAltSignalStack();
    impl->run();
  });
}

// The write makes stopFd readable and wakes poll at once. The descriptors are closed after the
// join, since the thread uses them until then. Must not run from the handler, as a thread cannot
// join itself.
FolderWatcher::~FolderWatcher() {
  uint64_t one = 1;
  (void)!::write(impl_->stopFd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->ifd);
  ::close(impl_->stopFd);
}

const fs::path& FolderWatcher::root() const { return impl_->root; }

// --- per-workspace registry -------------------------------------------------------------------

FolderWatcherState::FolderWatcherState(AllowedFolderRootsState& roots, const NativeLog* log, Sink sink,
                                       FolderWatcher::Timing timing)
    : roots_(roots), log_(log), sink_(std::move(sink)), timing_(timing) {}

FolderWatcherState::~FolderWatcherState() { stopAll(); }

// The watchers are moved out under the lock and destroyed after it is released. Joining under mu_
// could deadlock with a sink that calls running or count.
void FolderWatcherState::stopAll() {
  std::map<std::string, std::unique_ptr<FolderWatcher>> gone;
  {
    std::lock_guard lk(mu_);
    gone.swap(watchers_);
  }
}

// Checks the path, authorizes its canonical form, starts the new watcher and only then replaces an
// old one. A start that throws leaves the workspace's existing watcher running.
void FolderWatcherState::start(const std::string& workspaceId, const std::string& folderPath) {
  auto logLine = [this, &workspaceId](const char* level, const std::string& message,
                                      std::optional<std::string> detail) {
    if (log_) log_->append(level, "watcher", message + workspaceId, detail);
  };
  logLine("info", "Starting folder watcher for workspace ", folderPath);
  auto isDir = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  try {
    checkPathText(folderPath);
  } catch (const FolderAccessError& e) {
    logLine("error", "Refused folder watcher for workspace ", std::string(e.what()));
    throw;
  }
  if (!isDir(folderPath)) {
    logLine("error", "Failed to start folder watcher for workspace ", std::string(kErrWatcherNotDir));
    throw FolderAccessError(kErrWatcherNotDir);
  }
  fs::path canonical;
  try {
    if (!isDir(folderPath)) throw FolderAccessError(kErrWatcherNotDir);
    std::error_code ec;
    // The watcher and handleBatch both get this resolved path, so the component comparison in
    // classifyFolderChange lines up even if the caller came through a link.
    canonical = fs::canonical(folderPath, ec);
    if (ec) canonical = folderPath;
    roots_.authorize(canonical);
  } catch (const std::exception& e) {
    logLine("error", "Refused folder watcher for workspace ", std::string(e.what()));
    throw FolderAccessError(e.what());
  }
  if (fs::path(folderPath) != canonical)
    logLine("info", "Resolved watcher path for workspace ", "raw=" + folderPath + " canonical=" + canonical.string());

  std::unique_ptr<FolderWatcher> watcher;
  try {
    // The handler copies the id and path because it outlives this call. It may keep `this`, since
    // the state's destructor stops every watcher.
    watcher = std::make_unique<FolderWatcher>(
        canonical,
        [this, workspaceId, canonical](const std::vector<RawChange>& changes, const std::vector<std::string>& errors) {
          handleBatch(workspaceId, canonical, changes, errors);
        },
        timing_);
  } catch (const std::exception& e) {
    logLine("error", "Failed to watch folder for workspace ", std::string(e.what()));
    throw FolderAccessError(e.what());
  }
  // Declared outside the locked block so that the old watcher is joined after mu_ is free. Both
  // watchers run for a short time during the swap.
  std::unique_ptr<FolderWatcher> replaced;
  {
    std::lock_guard lk(mu_);
    replaced = std::move(watchers_[workspaceId]);
    watchers_[workspaceId] = std::move(watcher);
  }
  // `replaced` stops here, outside the lock.
}

// An unknown id is logged but otherwise ignored.
void FolderWatcherState::stop(const std::string& workspaceId) {
  if (log_) log_->append("info", "watcher", "Stopping folder watcher for workspace " + workspaceId);
  std::unique_ptr<FolderWatcher> gone;
  {
    std::lock_guard lk(mu_);
    auto it = watchers_.find(workspaceId);
    if (it == watchers_.end()) return;
    gone = std::move(it->second);
    watchers_.erase(it);
  }
}

// Tells whether a watcher is registered; one that has lost its root still counts until it is
// stopped or replaced.
bool FolderWatcherState::running(const std::string& workspaceId) const {
  std::lock_guard lk(mu_);
  return watchers_.count(workspaceId) > 0;
}

size_t FolderWatcherState::count() const {
  std::lock_guard lk(mu_);
  return watchers_.size();
}

// Called on the watcher's thread, so the sinks run there and delay further reading of events while
// they work.
void FolderWatcherState::handleBatch(const std::string& id, const fs::path& root, const std::vector<RawChange>& changes,
                                     const std::vector<std::string>& errors) const {
  for (const auto& err : errors) {
    if (log_) log_->append("error", "watcher", "Native watcher error for workspace " + id, err);
    if (sink_.error) sink_.error(id, err, root.string());
  }
  struct Entry {
    FolderSyncChange change;
    fs::path path;
  };
  std::vector<Entry> unique;
  for (const auto& raw : changes) {
    auto c = classifyFolderChange(root, raw.path, raw.action);
    if (!c) continue;
    // Different paths can give equal changes: object-types.json and a path below it both become
    // objectTypes without a relative path.
    bool seen = false;
    for (const auto& u : unique)
      seen = seen || (u.change.kind == c->kind && u.change.action == c->action && u.change.objectId == c->objectId &&
                      u.change.relativePath == c->relativePath);
    if (!seen) unique.push_back({*c, raw.path});
  }
  for (const auto& u : unique) {
    if (log_)
      log_->append("info", "watcher", "Folder watcher event for workspace " + id,
                   "action=" + u.change.action + " kind=" + u.change.kind + " path=" + u.path.string() +
                       " object_id=" + u.change.objectId.value_or("-") +
                       " relative_path=" + u.change.relativePath.value_or("-"));
    if (sink_.change) sink_.change(id, u.change);
  }
}

}  // namespace quorel::host
