#include "apps/desktop/hostcore/files/folder_roots.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "apps/desktop/hostcore/host_test_util.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;
using quorel::host::testing::EnvOverride;
using quorel::host::testing::errorOf;
using quorel::host::testing::readText;
using quorel::host::testing::TempDir;
using quorel::host::testing::writeText;

namespace {

// A home folder with the usual private folders, and a data directory inside it.
struct Machine {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path dataDir = home / ".local/share/com.quorel.docs";
  EnvOverride env{{{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"GNUPGHOME", std::nullopt}}};
  Machine() {
    for (const char* d : {".ssh/keys", ".gnupg", ".local/share/keyrings", ".local/share/com.quorel.docs/sub",
                          ".config/autostart", "Documents/notes", "Documents/other"})
      fs::create_directories(home / d);
    fs::create_directories(tmp / "work/Notes/sub");
    fs::create_directories(tmp / "work/Notes2");
    fs::create_directories(tmp / "work/fresh");
    fs::create_directories(tmp / "work/elsewhere/.ssh");
    writeText(tmp / "work/file.txt", "x");
  }
  std::unique_ptr<AllowedFolderRootsState> state() {
    auto s = std::make_unique<AllowedFolderRootsState>(SensitiveFolders::fromEnvironment(dataDir));
    s->load(dataDir);
    return s;
  }
  fs::path rootsFile() const { return dataDir / kRootsFileName; }
};

}  // namespace

TEST(FolderRoots, ContainmentTable) {
  TempDir tmp;
  fs::path root = tmp / "Notes";
  fs::create_directories(root / "sub");
  fs::create_directories(tmp / "Notes2");
  fs::create_directories(tmp / "outside");
  fs::create_symlink(tmp / "outside", root / "link-out");
  fs::create_symlink(root / "sub", root / "link-in");
  std::vector<fs::path> roots{root};
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {root.string(), true},
      {(root / "a.json").string(), true},                 // missing file below the root
      {(root / "new/deeper/a.json").string(), true},      // missing folders too
      {(root / "new/../a.json").string(), true},          // stays inside
      {(root / "new/../../outside/x").string(), false},   // climbs out through a missing folder
      {(root / "sub/../../outside").string(), false},
      {(tmp / "Notes2/a.json").string(), false},          // shares the root's name as a prefix
      {(root / "link-out/secret").string(), false},       // link leading out
      {(root / "link-in/a.json").string(), true},         // link staying in
      {(tmp / "outside").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathIsWithinRoots(c.path, roots), c.inside) << c.path;
}

TEST(FolderRoots, RegistrationRefusesBroadAndPrivateFolders) {
  Machine m;
  auto s = m.state();
  const char* broad[] = {"", ".ssh", ".ssh/keys", ".gnupg", ".local/share/keyrings", ".local/share/com.quorel.docs",
                         ".local/share/com.quorel.docs/sub", ".config/autostart", ".local", ".local/share"};
  for (const char* p : broad) EXPECT_EQ(errorOf([&] { s->registerRoot((m.home / p).string()); }), kErrTooBroad) << p;
  for (const char* p : {"/", "/etc", "/usr/share", "/var/tmp", "/proc", "/lib"})
    EXPECT_EQ(errorOf([&] { s->registerRoot(p); }), kErrTooBroad) << p;
  EXPECT_EQ(errorOf([&] { s->registerRoot((m.tmp / "work/elsewhere/.ssh").string()); }), kErrTooBroad);
  EXPECT_TRUE(s->roots().empty());

  // With the whole home folder approved through the picker, the page may name it and
  // ordinary folders in it again, but never what holds keys or the program's own files.
  ASSERT_TRUE(s->approveFromPicker(m.home.string()));
  for (const char* p : {"", ".local", "Documents/notes"})
    EXPECT_EQ(errorOf([&] { s->registerRoot((m.home / p).string()); }), "") << p;
  for (const char* p : {".ssh", ".ssh/keys", ".gnupg", ".local/share/keyrings", ".local/share/com.quorel.docs/sub",
                        ".config/autostart"})
    EXPECT_EQ(errorOf([&] { s->registerRoot((m.home / p).string()); }), kErrTooBroad) << p;
}

TEST(FolderRoots, RegistrationUnderBothMigratedValues) {
  Machine m;
  {
    auto s = m.state();  // no roots file yet: not migrated
    EXPECT_FALSE(s->migrated());
    EXPECT_FALSE(fs::exists(m.rootsFile()));  // start-up creates nothing
    EXPECT_EQ(errorOf([&] { s->registerRoot((m.tmp / "work/missing").string()); }), kErrSelectedMissing);
    EXPECT_EQ(errorOf([&] { s->registerRoot((m.tmp / "work/file.txt").string()); }), kErrSelectedNotFolder);
    s->registerRoot((m.tmp / "work/Notes").string());
    EXPECT_EQ(readText(m.rootsFile()),
              "{\n  \"migrated\": false,\n  \"roots\": [\n    \"" + (m.tmp / "work/Notes").string() + "\"\n  ]\n}");
    // A subfolder of an approved root changes nothing on disk.
    auto before = fs::last_write_time(m.rootsFile());
    fs::remove(m.rootsFile());
    s->registerRoot((m.tmp / "work/Notes/sub").string());
    EXPECT_FALSE(fs::exists(m.rootsFile()));
    (void)before;
    EXPECT_EQ(s->roots().size(), 1u);
  }
  writeText(m.rootsFile(), "[\"" + (m.tmp / "work/Notes").string() + "\"]");
  auto s = m.state();  // the file exists now: migrated
  EXPECT_TRUE(s->migrated());
  EXPECT_EQ(errorOf([&] { s->registerRoot((m.tmp / "work/fresh").string()); }), kErrNotThroughPicker);
  EXPECT_EQ(errorOf([&] { s->registerRoot((m.tmp / "work/Notes/sub").string()); }), "");
  // The picker still approves anything that exists, even the home folder.
  EXPECT_TRUE(s->approveFromPicker(m.home.string()));
  EXPECT_FALSE(s->approveFromPicker((m.tmp / "work/file.txt").string()));
  EXPECT_FALSE(s->approveFromPicker((m.tmp / "work/vanished").string()));
  EXPECT_EQ(s->roots().size(), 2u);
}

TEST(FolderRoots, RootsFileForms) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> roots;
    bool movedAside;
  } cases[] = {
      {"object", R"({"migrated": false, "roots": ["/a", "/b"], "extra": 1})", {"/a", "/b"}, false},
      {"bare array", R"(["/a"])", {"/a"}, false},
      {"no keys", "{}", {}, false},
      {"duplicated key", R"({"roots": ["/a"], "roots": ["/b"]})", {}, true},
      {"corrupt", R"({"roots": ["/a")", {}, true},
      {"wrong type", R"({"roots": "/a"})", {}, true},
  };
  for (const auto& c : cases) {
    Machine m;
    writeText(m.rootsFile(), c.text);
    auto s = m.state();
    std::vector<std::string> got;
    for (const auto& r : s->roots()) got.push_back(r.string());
    EXPECT_EQ(got, c.roots) << c.name;
    EXPECT_TRUE(s->migrated()) << c.name;
    auto parsed = parseRootsFile(readText(m.rootsFile()));
    EXPECT_TRUE(parsed.migrated) << c.name;
    EXPECT_EQ(parsed.roots, c.roots) << c.name;
    // An unreadable file is kept beside the new one instead of being forgotten.
    std::optional<std::string> aside;
    for (const auto& e : fs::directory_iterator(m.dataDir))
      if (e.path().filename().string().rfind(std::string(kRootsFileName) + ".corrupt-", 0) == 0) aside = readText(e.path());
    EXPECT_EQ(aside.has_value(), c.movedAside) << c.name;
    if (aside) EXPECT_EQ(*aside, c.text) << c.name;
  }
}

TEST(FolderRoots, TwoRunningCopiesKeepEachOthersApprovals) {
  Machine m;
  auto a = m.state();
  auto b = m.state();
  a->registerRoot((m.tmp / "work/Notes").string());
  b->registerRoot((m.tmp / "work/fresh").string());
  auto file = parseRootsFile(readText(m.rootsFile()));
  EXPECT_EQ(file.roots, (std::vector<std::string>{(m.tmp / "work/fresh").string(), (m.tmp / "work/Notes").string()}));
  // Concurrent approvals from both sides all survive.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    fs::create_directories(m.tmp / ("work/t" + std::to_string(i)));
    threads.emplace_back([&, i] { (i % 2 ? a : b)->approveFromPicker((m.tmp / ("work/t" + std::to_string(i))).string()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(parseRootsFile(readText(m.rootsFile())).roots.size(), 10u);
}

TEST(FolderRoots, UserFoldersInsideSystemTreesAreAllowed) {
  // Removable drives under /run/media and homes under /var/home (image-based systems)
  // are ordinary folders; the rest of /run and /var stays refused. None of these paths
  // need to exist: the rule is about where a folder is.
  struct Case {
    const char* home;
    const char* path;
    bool refused;
  } cases[] = {
      {"/var/home/alice", "/run/media/alice/USB STICK", false},
      {"/var/home/alice", "/var/home/alice/Documents/Notes", false},
      {"/var/home/alice", "/var/home/bob/Shared", false},
      {"/var/home/alice", "/var/mnt/data/notes", false},
      {"/var/home/alice", "/var/home/alice/.ssh", true},
      {"/var/home/alice", "/var/home/alice/.local/share/keyrings", true},
      {"/var/home/alice", "/run/media", true},
      {"/var/home/alice", "/var/home", true},
      {"/var/home/alice", "/run", true},
      {"/var/home/alice", "/run/user/1000", true},
      {"/var/home/alice", "/var", true},
      {"/var/home/alice", "/var/lib/dpkg", true},
      {"/var/home/alice", "/var/tmp/x", true},
      {"/var/home/alice", "/etc/ssh", true},
      // A home kept inside a system tree holds user folders; its neighbours do not.
      {"/var/lib/svc", "/var/lib/svc/notes", false},
      {"/var/lib/svc", "/var/lib/other", true},
      // HOME naming a system folder itself opens nothing.
      {"/var", "/var/lib/dpkg", true},
      {"/", "/etc/ssh", true},
  };
  for (const auto& c : cases) {
    EnvOverride env{{{"HOME", c.home}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}}};
    auto s = SensitiveFolders::fromEnvironment(fs::path(c.home) / ".local/share/com.quorel.docs");
    EXPECT_EQ(s.alwaysRefuses(c.path), c.refused) << c.home << " " << c.path;
  }
}
