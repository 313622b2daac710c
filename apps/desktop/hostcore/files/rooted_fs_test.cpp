#include "apps/desktop/hostcore/files/rooted_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <future>

#include "core/base/env.hpp"

#include "apps/desktop/hostcore/files/folder_roots.hpp"
#include "apps/desktop/hostcore/host_test_util.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;
using namespace std::chrono_literals;
using quorel::host::testing::EnvOverride;
using quorel::host::testing::errorOf;
using quorel::host::testing::readText;
using quorel::host::testing::TempDir;
using quorel::host::testing::writeText;

namespace {

class RootedFs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
    writeText(outside / "secret.txt", "secret");
    roots.resetForTests({root}, true, std::nullopt);
  }
  std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp;
  fs::path root = tmp / "root";
  fs::path outside = tmp / "outside";
  AllowedFolderRootsState roots;
  RootedFileSystem files{roots};
};

}  // namespace

TEST_F(RootedFs, KindsAndTheOutsideRule) {
  writeText(root / "a.json", "{}");
  EXPECT_EQ(files.pathKind((root / "a.json").string()), "file");
  EXPECT_EQ(files.pathKind(root.string()), "directory");
  EXPECT_EQ(files.pathKind((root / "nope/b.json").string()), "missing");
  // Outside every root the answer is the refusal, even for a path that exists.
  EXPECT_EQ(errorOf([&] { files.pathKind((outside / "secret.txt").string()); }), kErrOutsideRoots);
  EXPECT_EQ(errorOf([&] { files.readFileBytes((outside / "secret.txt").string()); }), kErrOutsideRoots);
  // An approved folder that has since vanished holds nothing.
  roots.resetForTests({root, tmp / "gone"}, true, std::nullopt);
  EXPECT_EQ(files.pathKind((tmp / "gone/a.json").string()), "missing");
}

TEST_F(RootedFs, WritesCreateFoldersAndNeverLeaveTheRoot) {
  files.writeFileBytes((root / "new/sub/a.bin").string(), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(files.readFileBytes((root / "new/sub/a.bin").string()), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(listing(root / "new/sub"), std::vector<std::string>{"a.bin"});  // no temporary left behind

  // ".." through a folder that does not exist yet.
  EXPECT_EQ(errorOf([&] { files.writeFileBytes((root / "new2/../../outside/x.json").string(), "x"); }), kErrOutsideRoots);
  EXPECT_EQ(errorOf([&] { files.ensureDir((root / "n/../../outside/made").string()); }), kErrOutsideRoots);
  // A link inside the root that points out.
  fs::create_symlink(outside, root / "link");
  EXPECT_EQ(errorOf([&] { files.writeFileBytes((root / "link/x.json").string(), "x"); }), kErrOutsideRoots);
  EXPECT_EQ(errorOf([&] { files.readFileBytes((root / "link/secret.txt").string()); }), kErrOutsideRoots);
  EXPECT_EQ(listing(outside), std::vector<std::string>{"secret.txt"});
  EXPECT_FALSE(fs::exists(tmp / "new2"));
}

TEST_F(RootedFs, LinkSwappedInAfterTheCheckCannotLeadOut) {
  // "sub" is a real folder when the path is checked and a link to the outside when
  // the operation runs.
  auto arm = [&] {
    fs::remove_all(root / "sub");
    fs::create_directories(root / "sub");
    writeText(root / "sub/secret.txt", "inside");
    files.afterCheckForTests = [&] {
      fs::remove_all(root / "sub");
      fs::create_symlink(outside, root / "sub");
    };
  };
  arm();
  EXPECT_EQ(errorOf([&] { files.writeFileBytes((root / "sub/x.json").string(), "x"); }), kErrOutsideRoots);
  arm();
  EXPECT_EQ(errorOf([&] { files.readFileBytes((root / "sub/secret.txt").string()); }), kErrOutsideRoots);
  arm();
  EXPECT_EQ(errorOf([&] { files.ensureDir((root / "sub/made").string()); }), kErrOutsideRoots);
  arm();
  EXPECT_EQ(errorOf([&] { files.removePath((root / "sub/secret.txt").string(), false); }), kErrOutsideRoots);
  EXPECT_EQ(listing(outside), std::vector<std::string>{"secret.txt"});
}

TEST_F(RootedFs, DirectoryEntriesInByteOrder) {
  writeText(root / "a.json", "");
  writeText(root / "B.json", "");
  fs::create_directories(root / "folder");
  fs::create_directory_symlink(root / "folder", root / "dirlink");
  fs::create_symlink(root / "a.json", root / "filelink");
  // Nothing a file command could read is listed: a link leading out, a dangling link,
  // a FIFO and a link to it.
  fs::create_symlink(outside, root / "outlink");
  fs::create_symlink(root / "nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", root / "pipelink");
  auto entries = files.readDirEntries(root.string());
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.name + ":" + e.kind);
  EXPECT_EQ(got, (std::vector<std::string>{"B.json:file", "a.json:file", "dirlink:directory", "filelink:file",
                                           "folder:directory"}));
  EXPECT_EQ(errorOf([&] { files.readDirEntries((root / "missing").string()); }), "No such file or directory");
}

TEST_F(RootedFs, RemoveRules) {
  EXPECT_EQ(errorOf([&] { files.removePath((root / "missing/x").string(), false); }), "");
  // Removing a link removes the link, not the folder it points at.
  writeText(root / "kept/a.json", "x");
  fs::create_directory_symlink(root / "kept", root / "kept-link");
  EXPECT_EQ(errorOf([&] { files.removePath((root / "kept-link").string(), true); }), "");
  EXPECT_FALSE(fs::is_symlink(root / "kept-link"));
  EXPECT_TRUE(fs::exists(root / "kept/a.json"));
  writeText(root / "tree/a/b.json", "x");
  fs::create_symlink(outside, root / "tree/link");
  EXPECT_EQ(errorOf([&] { files.removePath((root / "tree").string(), false); }), "Directory not empty");
  EXPECT_EQ(errorOf([&] { files.removePath((root / "tree").string(), true); }), "");
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));  // the link went, not what it pointed at
  // The approved folder itself, or a folder holding another approved root, is never removed.
  fs::create_directories(root / "holder/nested");
  roots.resetForTests({root, root / "holder/nested"}, true, std::nullopt);
  EXPECT_EQ(errorOf([&] { files.removePath(root.string(), true); }), kErrRemoveRoot);
  EXPECT_EQ(errorOf([&] { files.removePath((root / "holder").string(), true); }), kErrRemoveRoot);
  EXPECT_TRUE(fs::exists(root / "holder/nested"));
  ::mkfifo((root / "pipe").c_str(), 0600);
  EXPECT_EQ(errorOf([&] { files.removePath((root / "pipe").string(), false); }), kErrNotRegularOrDir);
}

TEST_F(RootedFs, FailedWriteLeavesTheOldFileWhole) {
  writeText(root / "object.json", "old content");
  FaultEnv env;
  RootedFileSystem faulty{roots, env};
  const struct {
    const char* fault;
    std::function<void()> arm;
    const char* error;
  } cases[] = {
      {"disk full mid-write", [&] { env.diskFullAfter(64); }, "No space left on device"},
      {"failed write", [&] { env.failNth(FaultEnv::Op::Write, 1); }, "Input/output error"},
      {"failed fsync", [&] { env.failNth(FaultEnv::Op::Fsync, 1); }, "Input/output error"},
  };
  for (const auto& c : cases) {
    // The second write has to create two folders first; they go again with the write.
    for (const char* rel : {"object.json", "new/deeper/object.json"}) {
      c.arm();
      EXPECT_EQ(errorOf([&] { faulty.writeFileBytes((root / rel).string(), std::string(4096, 'n')); }), c.error)
          << c.fault << ": " << rel;
      env.diskFullAfter(-1);
      env.failNth(FaultEnv::Op::Write, 0);
      env.failNth(FaultEnv::Op::Fsync, 0);
      EXPECT_EQ(readText(root / "object.json"), "old content") << c.fault;
      EXPECT_EQ(listing(root), std::vector<std::string>{"object.json"}) << c.fault << ": " << rel;
    }
  }
  // With the faults gone, the same Env writes through.
  faulty.writeFileBytes((root / "object.json").string(), "new content");
  EXPECT_EQ(readText(root / "object.json"), "new content");
}

TEST_F(RootedFs, ProbeLeavesNothingAndReportsAReadOnlyFolder) {
  EXPECT_EQ(errorOf([&] { files.probeDirectoryAccess(root.string()); }), "");
  EXPECT_TRUE(listing(root).empty());
  writeText(root / "f.txt", "");
  EXPECT_EQ(errorOf([&] { files.probeDirectoryAccess((root / "f.txt").string()); }), kErrNotAccessibleDir);
  EXPECT_EQ(errorOf([&] { files.probeDirectoryAccess((outside).string()); }), kErrOutsideRoots);

  if (::geteuid() != 0) {
    // Not root: a folder without write permission is read-only for this process.
    ::chmod(root.c_str(), 0555);
    EXPECT_EQ(errorOf([&] { files.probeDirectoryAccess(root.string()); }), "Permission denied");
    ::chmod(root.c_str(), 0755);
    EXPECT_EQ(listing(root), std::vector<std::string>{"f.txt"});
    return;
  }
  // Root writes anywhere: run the probe as an unprivileged user, for whom a folder owned
  // by root with mode 755 is read-only.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string result = "ok";
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      result = "setuid failed";
    } else {
      result = errorOf([&] { files.probeDirectoryAccess(root.string()); });
    }
    (void)!::write(pipeFds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, "Permission denied");
  EXPECT_EQ(listing(root), std::vector<std::string>{"f.txt"});
}

TEST_F(RootedFs, OnlyRegularFilesUpToTheCapAreRead) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // A FIFO with no writer used to wait forever; it must be refused at once.
  auto pending = std::async(std::launch::async, [&] { return errorOf([&] { files.readFileBytes((root / "pipe").string()); }); });
  if (pending.wait_for(5s) != std::future_status::ready) {
    int unblock = ::open((root / "pipe").c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck read end
    ::close(unblock);
    FAIL() << "reading a FIFO blocked";
  }
  EXPECT_EQ(pending.get(), kErrNotRegularFile);
  EXPECT_EQ(files.pathKind((root / "pipe").string()), "missing");
  EXPECT_EQ(errorOf([&] { files.readFileBytes(root.string()); }), "Is a directory");

  // Sparse files: nothing is allocated on disk, only the size says what a read would cost.
  auto sparse = [&](const char* name, off_t size) {
    int fd = ::open((root / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return (root / name).string();
  };
  const off_t cap = static_cast<off_t>(kMaxReadFileBytes);
  EXPECT_EQ(errorOf([&] { files.readFileBytes(sparse("over.bin", cap + 1)); }), kErrFileTooLarge);
  EXPECT_EQ(errorOf([&] { files.readFileBytes(sparse("huge.bin", off_t{2} << 30)); }), kErrFileTooLarge);
  EXPECT_EQ(files.readFileBytes(sparse("at-cap.bin", cap)).size(), kMaxReadFileBytes);
}

TEST_F(RootedFs, NoLockIsHeldWhileTheFileSystemIsUsed) {
  writeText(root / "a.json", "{}");
  // One operation stalls after its check, as a read from a stuck disk would; others
  // on the same roots must still answer.
  std::promise<void> stalled;
  std::promise<void> release;
  auto released = release.get_future().share();
  RootedFileSystem slow(roots);
  slow.afterCheckForTests = [&] {
    stalled.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return slow.readFileBytes((root / "a.json").string()); });
  stalled.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return files.pathKind((root / "a.json").string()); });
  bool answered = second.wait_for(5s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered);
  EXPECT_EQ(second.get(), "file");
  EXPECT_EQ(first.get(), "{}");
}

TEST_F(RootedFs, PathsMustBeAbsoluteAndWhole) {
  writeText(root / "a", "inside");
  std::string withNul = (root / "a").string() + std::string("\0/../../outside/secret.txt", 26);
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* error;
  } cases[] = {
      {"read with NUL", [&] { files.readFileBytes(withNul); }, kErrPathHasNul},
      {"write with NUL", [&] { files.writeFileBytes((root / "b").string() + std::string("\0.json", 6), "x"); }, kErrPathHasNul},
      {"kind with NUL", [&] { files.pathKind(withNul); }, kErrPathHasNul},
      {"relative read", [&] { files.readFileBytes("a"); }, kErrPathNotAbsolute},
      {"relative write", [&] { files.writeFileBytes("objects/x.json", "x"); }, kErrPathNotAbsolute},
      {"relative kind", [&] { files.pathKind("."); }, kErrPathNotAbsolute},
      {"empty", [&] { files.readDirEntries(""); }, kErrPathNotAbsolute},
      {"register with NUL", [&] { roots.registerRoot(root.string() + std::string("\0x", 2)); }, kErrPathHasNul},
      {"register relative", [&] { roots.registerRoot("."); }, kErrPathNotAbsolute},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.op), c.error) << c.name;
  EXPECT_EQ(listing(root), std::vector<std::string>{"a"});
}

// The user approved the whole home folder: ordinary files in it can change, keys,
// autostart entries and the program's own files cannot, however the path gets there.
TEST(RootedFsProtected, PrivateFoldersInsideAnApprovedHome) {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path dataDir = home / ".local/share/com.quorel.docs";
  EnvOverride env{{{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"GNUPGHOME", std::nullopt}}};
  for (const char* d : {".ssh", ".config/autostart", ".local/share/com.quorel.docs", "Documents/sub"})
    fs::create_directories(home / d);
  writeText(home / ".ssh/authorized_keys", "mine");
  writeText(dataDir / "config.json", "{}");
  fs::create_directory_symlink("../.ssh", home / "Documents/ssh-link");
  AllowedFolderRootsState roots(SensitiveFolders::fromEnvironment(dataDir));
  roots.resetForTests({home}, true, std::nullopt);
  RootedFileSystem files(roots);
  auto write = [&](const std::string& rel) { return [&, rel] { files.writeFileBytes((home / rel).string(), "evil"); }; };
  struct Case {
    const char* name;
    std::function<void()> op;
  } refused[] = {
      {"authorized_keys", write(".ssh/authorized_keys")},
      {"autostart entry", write(".config/autostart/evil.desktop")},
      {"own config", write(".local/share/com.quorel.docs/config.json")},
      {"missing key folder", write(".gnupg/gpg.conf")},
      {"through a link", write("Documents/ssh-link/authorized_keys")},
      {"folder", [&] { files.ensureDir((home / ".ssh/more").string()); }},
      {"remove inside", [&] { files.removePath((home / ".ssh/authorized_keys").string(), false); }},
      {"remove a holder", [&] { files.removePath((home / ".config").string(), true); }},
      {"probe", [&] { files.probeDirectoryAccess((home / ".ssh").string()); }},
  };
  for (const auto& c : refused) EXPECT_EQ(errorOf(c.op), kErrProtectedFolder) << c.name;

  // A folder that is ordinary when checked and a link to ~/.ssh when written.
  files.afterCheckForTests = [&] {
    fs::remove_all(home / "Documents/sub");
    fs::create_directory_symlink("../.ssh", home / "Documents/sub");
  };
  EXPECT_EQ(errorOf(write("Documents/sub/authorized_keys")), kErrProtectedFolder);
  files.afterCheckForTests = nullptr;

  EXPECT_EQ(readText(home / ".ssh/authorized_keys"), "mine");
  EXPECT_EQ(readText(dataDir / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(home / ".gnupg"));
  EXPECT_FALSE(fs::exists(home / ".ssh/more"));
  EXPECT_FALSE(fs::exists(home / ".config/autostart/evil.desktop"));
  EXPECT_EQ(errorOf(write("Documents/notes/a.json")), "");
  EXPECT_EQ(errorOf([&] { files.removePath((home / "Documents/notes").string(), true); }), "");
}
