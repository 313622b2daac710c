/*
 * Tests classification on plain paths, then runs real watchers on temporary folders and compares
 * what arrives with exact lists. Events gathers callbacks from the watcher's thread under a mutex,
 * and the tests take them out with bounded waits. The Watcher fixture drives the registry with
 * short timings, so the sleeps are chosen to outlast its debounce and tick. The last test uses
 * FolderWatcher directly and blocks its handler to overflow the kernel queue.
 */
#include "apps/desktop/hostcore/files/folder_watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "apps/desktop/hostcore/files/folder_roots.hpp"
#include "apps/desktop/hostcore/host_test_util.hpp"
#include "apps/desktop/hostcore/files/rooted_fs.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;
using namespace std::chrono_literals;
using quorel::host::testing::TempDir;
using quorel::host::testing::writeText;

namespace {

// Flattens a change to one line with "-" for an absent field, so that a missing id differs visibly
// from a present one.
std::string describe(const FolderSyncChange& c) {
  return c.kind + " " + c.action + " " + c.objectId.value_or("-") + " " + c.relativePath.value_or("-");
}

// Exactly 36 hex digits and dashes, so with ".json" it meets the 41-character rule for an object
// id.
const char* kId = "0123abcd-0123-4567-89ab-0123456789ab";

// Collects what the watcher sends; waits for the debounce to go quiet.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> changes;
  std::vector<std::string> errors;
  // The callbacks hold a pointer to this object, so it must outlive the state that uses them.
  FolderWatcherState::Sink sink() {
    return {[this](const std::string& ws, const FolderSyncChange& c) {
              std::lock_guard lk(mu);
              changes.push_back(ws + ": " + describe(c));
              cv.notify_all();
            },
            [this](const std::string& ws, const std::string& err, const std::string&) {
              std::lock_guard lk(mu);
              errors.push_back(ws + ": " + err);
              cv.notify_all();
            }};
  }
  std::vector<std::string> takeErrors() {
    std::unique_lock lk(mu);
    // On timeout the result is empty, so a missing error fails the comparison instead of hanging
    // the test.
    cv.wait_for(lk, 5s, [&] { return !errors.empty(); });
    std::vector<std::string> out;
    out.swap(errors);
    return out;
  }
  // Waits until at least n changes arrived, then a little longer for stragglers.
  std::vector<std::string> take(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return changes.size() >= n; });
    // Unlocked during the sleep so the sink can still add changes. The 400 ms exceed the fixture's
    // 300 ms debounce plus 50 ms tick, which lets an unwanted extra change show up in the result.
    lk.unlock();
    std::this_thread::sleep_for(400ms);
    lk.lock();
    std::vector<std::string> out;
    // Emptying the list means the next call sees only what came after this one.
    out.swap(changes);
    return out;
  }
};

}  // namespace

TEST(FolderWatcher, Classification) {
  fs::path root = "/w";
  // The near misses matter most: an id in a subfolder yields no object id, a 36-character name
  // with a "g" is not hex, and /w2 merely shares its first letters with the root /w.
  struct Case {
    const char* path;
    ChangeAction action;
    const char* expected;  // "" = skipped
  } cases[] = {
      {"/w/objects/Note.json", ChangeAction::Upsert, "object upsert - Note.json"},
      {"/w/objects/0123abcd-0123-4567-89ab-0123456789ab.json", ChangeAction::Remove,
       "object remove 0123abcd-0123-4567-89ab-0123456789ab 0123abcd-0123-4567-89ab-0123456789ab.json"},
      {"/w/objects/sub/0123abcd-0123-4567-89ab-0123456789ab.json", ChangeAction::Upsert,
       "object upsert - sub/0123abcd-0123-4567-89ab-0123456789ab.json"},
      {"/w/objects/0123abcd0123456789ab0123456789abcdeg.json", ChangeAction::Upsert,
       "object upsert - 0123abcd0123456789ab0123456789abcdeg.json"},
      {"/w/objects/.manifest.json", ChangeAction::Upsert, ""},
      {"/w/objects/.Note.json.tmp-1a2b3c", ChangeAction::Upsert, ""},
      {"/w/objects", ChangeAction::Upsert, ""},
      {"/w/media/a.json", ChangeAction::Upsert, ""},
      {"/w/markdown/Pages/a.md", ChangeAction::Upsert, "markdown upsert - Pages/a.md"},
      {"/w/markdown/a.txt", ChangeAction::Upsert, ""},
      {"/w/object-types.json", ChangeAction::Remove, "objectTypes remove - -"},
      {"/w2/objects/a.json", ChangeAction::Upsert, ""},
  };
  for (const auto& c : cases) {
    auto got = classifyFolderChange(root, c.path, c.action);
    EXPECT_EQ(got ? describe(*got) : "", c.expected) << c.path;
  }
}

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws / "objects");
    fs::create_directories(ws / "markdown");
    // Starts with no approved roots and the second argument false, the setting in which start
    // approves the folder it is given.
    roots.resetForTests({}, false, std::nullopt);
  }
  // Member order matters: state is last and so destroyed first, which joins its threads before the
  // events, roots and folder they use are gone.
  TempDir tmp;
  fs::path ws = tmp / "workspace";
  AllowedFolderRootsState roots;
  Events events;
  FolderWatcherState state{roots, nullptr, events.sink(), FolderWatcher::Timing{300ms, 50ms}};
};

TEST_F(Watcher, BurstRenameNewFolderAndRemoval) {
  state.start("ws1", ws.string());
  // A burst of writes to one file is one event.
  for (int i = 0; i < 5; ++i) writeText(ws / "objects/Note.json", std::to_string(i));
  // The five writes fall within one 300 ms quiet time, and the exact comparison would fail on a
  // second change.
  EXPECT_EQ(events.take(1), std::vector<std::string>{"ws1: object upsert - Note.json"});

  // A rename is an upsert of both names.
  writeText(ws / "objects/A.json", "a");
  // Takes out the change from creating A.json, so the next list holds the rename alone.
  events.take(1);
  fs::rename(ws / "objects/A.json", ws / "objects/B.json");
  auto renamed = events.take(2);
  // Sorted so the check does not depend on the order of the two names.
  std::sort(renamed.begin(), renamed.end());
  EXPECT_EQ(renamed, (std::vector<std::string>{"ws1: object upsert - A.json", "ws1: object upsert - B.json"}));

  // A new folder is watched at once: a file written right after it appears is seen,
  // and so is one written later.
  fs::create_directories(ws / "objects/sub");
  writeText(ws / "objects/sub/x.json", "x");
  // The folder's own creation is recorded too, but "sub" has no .json ending and is filtered out
  // by classification.
  EXPECT_EQ(events.take(1), std::vector<std::string>{"ws1: object upsert - sub/x.json"});
  // The scan of the new folder is over by now, so this file is seen only if the folder also got
  // its own watch.
  writeText(ws / "objects/sub/y.json", "y");
  EXPECT_EQ(events.take(1), std::vector<std::string>{"ws1: object upsert - sub/y.json"});

  // Removal, and files that are not workspace files.
  fs::remove(ws / "objects/B.json");
  writeText(ws / "objects/.manifest.json", "{}");
  writeText(ws / "notes.txt", "x");
  // The two ignored files were written after the removal; had either been classified, it would
  // appear beside the one expected change.
  EXPECT_EQ(events.take(1), std::vector<std::string>{"ws1: object remove - B.json"});
}

TEST_F(Watcher, AtomicWritesAreOneChange) {
  // The file writer and the watcher share these roots, so the workspace is approved before either
  // is used.
  roots.resetForTests({ws}, false, std::nullopt);
  state.start("ws1", ws.string());
  RootedFileSystem files(roots);
  files.writeFileBytes((ws / "objects" / (std::string(kId) + ".json")).string(), "{}");
  files.writeFileBytes((ws / "object-types.json").string(), "[]");
  // The exact list also shows that no temporary name used during the writes gets through.
  auto got = events.take(2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ws1: object upsert " + std::string(kId) + " " + kId + ".json",
                                           "ws1: objectTypes upsert - -"}));
}

TEST_F(Watcher, StartStopAndApproval) {
  state.start("ws1", ws.string());
  // The second start replaces the first watcher under the same id, so the count stays at 1.
  state.start("ws1", ws.string());
  EXPECT_EQ(state.count(), 1u);
  EXPECT_EQ(roots.roots(), std::vector<fs::path>{ws});  // approved while not migrated
  state.stop("unknown");
  state.stop("ws1");
  EXPECT_EQ(state.count(), 0u);

  // Returns the error text, or an empty string when the start succeeded.
  auto errorOf = [&](const std::string& id, const fs::path& p) {
    try {
      state.start(id, p.string());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  writeText(tmp / "file.txt", "");
  EXPECT_EQ(errorOf("ws2", tmp / "file.txt"), kErrWatcherNotDir);
  // Path text is checked before the folder is looked up, so a relative path gets this error and
  // not the one for a missing directory.
  EXPECT_EQ(errorOf("ws2", "workspace"), kErrPathNotAbsolute);  // never resolved against the working directory
  fs::create_directories(tmp / "other");
  // With the flag now true, a folder outside the listed roots is refused instead of being approved
  // on start.
  roots.resetForTests({ws}, true, std::nullopt);
  EXPECT_EQ(errorOf("ws2", tmp / "other"), kErrNotThroughPicker);
  EXPECT_FALSE(state.running("ws2"));
  EXPECT_EQ(errorOf("ws3", ws / "objects"), "");  // inside an approved root
}

TEST_F(Watcher, TheWatchedFolderGoingAwayIsReported) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> act;
    const char* error;
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove_all(p); }, kErrWatchRootDeleted},
      {"renamed", [&](const fs::path& p) { fs::rename(p, tmp / "renamed"); }, kErrWatchRootMoved},
  };
  for (const auto& c : cases) {
    // The first case deletes the workspace, so it is built again for the second, where start also
    // replaces the watcher that lost its root.
    fs::create_directories(ws / "objects");
    state.start("ws1", ws.string());
    c.act(ws);
    // Expects a single error, although the kernel sends a further event when the root's watch
    // ends.
    EXPECT_EQ(events.takeErrors(), std::vector<std::string>{std::string("ws1: ") + c.error}) << c.name;
    // Once lost, the watcher reports nothing more, not even changes in the moved folder
    // under names that no longer lead there.
    if (fs::exists(tmp / "renamed")) writeText(tmp / "renamed/objects/Late.json", "{}");
    // Longer than debounce plus tick, 350 ms in all, so a late change would have arrived by now.
    std::this_thread::sleep_for(500ms);
    std::lock_guard lk(events.mu);
    EXPECT_TRUE(events.errors.empty()) << c.name;
    std::vector<std::string> late;
    for (const auto& ch : events.changes)
      if (ch.find("Late.json") != std::string::npos) late.push_back(ch);
    EXPECT_TRUE(late.empty()) << c.name;
    events.changes.clear();
  }
  state.stop("ws1");
}

TEST(FolderWatcherQueue, OverflowIsReportedAsAnError) {
  TempDir tmp;
  std::mutex mu;
  std::condition_variable cv;
  bool firstBatch = false;
  bool release = false;
  std::vector<std::string> errors;
  // Declared after the mutex, flags and list its handler uses, so it is joined before they are
  // destroyed.
  FolderWatcher watcher(
      tmp.path(),
      [&](const std::vector<RawChange>& changes, const std::vector<std::string>& errs) {
        std::unique_lock lk(mu);
        for (const auto& e : errs) errors.push_back(e);
        if (!changes.empty() && !firstBatch) {
          firstBatch = true;
          cv.notify_all();
          // Hold the watcher's thread so the kernel queue fills up behind it.
          cv.wait(lk, [&] { return release; });
        }
        cv.notify_all();
      },
      FolderWatcher::Timing{50ms, 20ms});
  writeText(tmp / "first.json", "x");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return firstBatch; }));
  }
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  // Stays in force if the limit file cannot be opened.
  int limit = 16384;
  limitFile >> limit;
  // Creating and closing a file queues at least two events. With a limit of 16384 this makes 8292
  // files and 16584 events, just over what the queue holds.
  for (int i = 0; i < limit / 2 + 100; ++i) writeText(tmp / ("f" + std::to_string(i)), "");
  {
    std::lock_guard lk(mu);
    // Set under the mutex so the waiting handler cannot miss it between its check and its sleep.
    release = true;
  }
  cv.notify_all();
  // Declared after the watcher and so released before the watcher is joined; its handler may still
  // need mu to finish.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], kErrWatchOverflow);
}
