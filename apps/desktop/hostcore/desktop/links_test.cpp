/*
 * Checks browser detection, URL rewriting, launching and path revealing without starting real
 * desktop programs. Recorder replaces the default handler, the file manager and the waiting launch
 * with functions that note each call, while the detached launch stays real and runs a fake browser
 * script from a temporary folder. The expected values are therefore mostly whole call lists, which
 * also show that a refused request started nothing. The last test uses two threads to show that a
 * stalled reveal does not block the approved folders.
 */
#include "apps/desktop/hostcore/desktop/links.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "apps/desktop/hostcore/files/folder_roots.hpp"
#include "apps/desktop/hostcore/host_test_util.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"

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

void executable(const fs::path& p, const std::string& script) {
  writeText(p, script);
  ::chmod(p.c_str(), 0755);
}

// Records what would have been started instead of starting it.
struct Recorder {
  // Calls in the order they were made, each as one line of text.
  std::vector<std::string> calls;
  // This and xdgOpen are read when a call happens, so a test can change the answers after the
  // launcher has been handed over.
  std::string dbusError;
  std::pair<int, std::string> xdgOpen{0, ""};
  // The functions capture this object's address, so the Recorder must outlive the Links that uses
  // them and must not be moved.
  LinkLauncher launcher() {
    LinkLauncher l = LinkLauncher::system();  // spawnDetached stays real: fake browsers only
    l.openDefault = [this](const std::string& uri) {
      calls.push_back("default " + uri);
      return std::string();
    };
    l.fileManager = [this](const std::string& method, const std::string& uri) {
      calls.push_back(method + " " + uri);
      return dbusError;
    };
    l.runAndWait = [this](const std::vector<std::string>& argv) {
      std::string c = "run";
      for (const auto& a : argv) c += " " + a;
      calls.push_back(c);
      return xdgOpen;
    };
    return l;
  }
};

}  // namespace

TEST(Links, BrowserDetectionUsesOnlyAbsolutePathEntries) {
  TempDir tmp;
  // This name comes second in its row, so the firefox in bin2 must win although bin1 is searched
  // first.
  executable(tmp / "bin1/firefox-esr", "#!/bin/sh\n");
  executable(tmp / "bin2/firefox", "#!/bin/sh\n");
  writeText(tmp / "bin2/chromium", "not executable");
  executable(tmp / "bin2/vivaldi-stable", "#!/bin/sh\n");
  fs::create_directories(tmp / "bin2/google-chrome");  // a folder, not a program
  // Relative entries would run whatever lies in the working folder.
  executable(tmp / "rel/brave-browser", "#!/bin/sh\n");
  // Lies directly in the folder that becomes the working folder, where the empty entry and the dot
  // entry of the PATH below would find it.
  executable(tmp / "microsoft-edge", "#!/bin/sh\n");
  std::error_code ec;
  // The working folder belongs to the whole process, so it is put back before anything is checked.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  // The three entries rel, the empty one and the dot must be skipped, which leaves bin1 and bin2.
  std::string path = "rel::" + (tmp / "bin1").string() + ":" + (tmp / "bin2").string() + ":.";
  auto found = detectBrowsers(path.c_str());
  fs::current_path(cwd);
  std::vector<std::string> got;
  for (const auto& b : found) got.push_back(b.id + "|" + b.label + "|" + b.openWith + "|" + b.executable);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "firefox|Firefox|firefox|" + (tmp / "bin2/firefox").string(),
                     "vivaldi|Vivaldi|vivaldi-stable|" + (tmp / "bin2/vivaldi-stable").string(),
                 }));
  EXPECT_TRUE(detectBrowsers(nullptr).empty());
}

TEST(Links, UrlChecks) {
  struct Case {
    const char* url;
    const char* result;  // serialised URL, or the error text
  } cases[] = {
      {"HTTPS://Example.COM:443/a", "https://example.com/a"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"tel:+4712345678", "tel:+4712345678"},
      {"file:///etc/passwd",
       "QuorelDocs only opens http, https, mailto, and tel URLs externally. Received unsupported scheme: file"},
      {"FTP://example.com/x",
       "QuorelDocs only opens http, https, mailto, and tel URLs externally. Received unsupported scheme: ftp"},
      {"example.com/page", "Desktop URL is invalid: URI is not absolute, and no base URI was provided"},
  };
  // Result and error text share one column, so a URL that is wrongly accepted shows up as a
  // mismatch too.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = Links::checkUrl(c.url);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.url;
  }
}

TEST(Links, OpeningUrls) {
  TempDir tmp;
  // The script writes to a second name and then renames it, so once this file exists it is
  // complete.
  fs::path args = tmp / "args.txt";
  // The fake browser writes its argument count and arguments, one per line.
  executable(tmp / "bin/firefox", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + args.string() + ".part'\nmv '" +
                                      args.string() + ".part' '" + args.string() + "'\n");
  // The fake browser's folder comes first and wins over an installed firefox. The system folders
  // stay because the script needs mv.
  EnvOverride env{{{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}}};
  AllowedFolderRootsState roots;
  NativeLog log(tmp / "data");
  Recorder rec;
  Links links(roots, &log, rec.launcher());

  links.openExternalUrl("mailto:someone@example.com", std::nullopt);
  // Three blanks are trimmed to nothing, so this goes to the default handler as if no app had been
  // given.
  links.openExternalUrl("https://example.com/", std::string("   "));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"default mailto:someone@example.com", "default https://example.com/"}));
  EXPECT_EQ(errorOf([&] { links.openExternalUrl("https://example.com/", std::string("netscape")); }),
            "QuorelDocs will only open links with a detected browser. \"netscape\" is not a recognised installed "
            "browser.");
  EXPECT_EQ(errorOf([&] { links.openExternalUrl("file:///etc/passwd", std::string("firefox")); }),
            "QuorelDocs only opens http, https, mailto, and tel URLs externally. Received unsupported scheme: file");

  // Shell characters reach the browser as one unchanged argument and start nothing else.
  std::string url = "https://example.com/a?x=1&y=$(touch%20pwned);rm&z=`id`|cat>out'\"";
  // The browser must receive the rebuilt URL, so the expected argument is taken from checkUrl and
  // not from the raw text.
  std::string expected = Links::checkUrl(url);
  // The blanks around the name are trimmed before it is compared with the detected browsers.
  links.openExternalUrl(url, std::string(" firefox "));
  // The launch does not wait for the script, so its output is polled for: 500 rounds of 20 ms, at
  // most about ten seconds.
  for (int i = 0; i < 500 && !fs::exists(args); ++i) std::this_thread::sleep_for(20ms);
  // The leading 1 is the argument count; splitting the URL at a shell character would raise it.
  EXPECT_EQ(readText(args), "1\n" + expected + "\n");
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "out"));

  std::vector<std::string> logged;
  for (const auto& e : log.read()) logged.push_back(e.message + " | " + e.detail.value_or(""));
  // Two default launches and one browser launch. The two refused requests threw before reaching
  // the log.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "Opened external URL | mailto:someone@example.com");
  EXPECT_EQ(logged[2].rfind("Opened external URL | https://example.com/a", 0), 0u) << logged[2];
  EXPECT_NE(logged[2].find(" via firefox"), std::string::npos) << logged[2];
}

TEST(Links, RevealingPaths) {
  TempDir tmp;
  fs::create_directories(tmp / "root/folder");
  writeText(tmp / "root/folder/a.json", "{}");
  fs::create_directories(tmp / "outside");
  AllowedFolderRootsState roots;
  roots.resetForTests({tmp / "root"}, true, std::nullopt);
  Recorder rec;
  Links links(roots, nullptr, rec.launcher());

  EXPECT_EQ(errorOf([&] { links.openPathInFileManager((tmp / "outside").string()); }), kErrOutsideRoots);
  EXPECT_EQ(errorOf([&] { links.openPathInFileManager((tmp / "root/nothing").string()); }), "Desktop path does not exist.");
  {
    // Both would name a file inside the root if taken as the system takes them: relative
    // to the working folder, or cut at the NUL byte.
    fs::path cwd = fs::current_path();
    // From here folder/a.json names an existing file, so the refusal must come from the path being
    // relative and not from a missing file.
    fs::current_path(tmp / "root");
    std::string relative = errorOf([&] { links.openPathInFileManager("folder/a.json"); });
    fs::current_path(cwd);
    EXPECT_EQ(relative, kErrPathNotAbsolute);
    // The explicit length is needed because a conversion from a plain C string would stop at the
    // first NUL. The 16 counts that NUL, the 14 characters after it and the literal's own closing
    // NUL.
    std::string withNul = (tmp / "root/folder/a.json").string() + std::string("\0/../../outside", 16);
    EXPECT_EQ(errorOf([&] { links.openPathInFileManager(withNul); }), kErrPathHasNul);
    // Covers all four refusals so far: none of them reached the file manager or xdg-open.
    EXPECT_TRUE(rec.calls.empty());
  }
  links.openPathInFileManager((tmp / "root/folder/a.json").string());
  // The dot segments must be gone from the URI that is sent.
  links.openPathInFileManager((tmp / "root/folder/../folder").string());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"ShowItems file://" + (tmp / "root/folder/a.json").string(),
                                                 "ShowFolders file://" + (tmp / "root/folder").string()}));
  // Without a file manager on the bus: xdg-open on the folder, its status checked.
  rec.calls.clear();
  rec.dbusError = "The name org.freedesktop.FileManager1 was not provided by any .service files";
  links.openPathInFileManager((tmp / "root/folder/a.json").string());
  // The bus error set above is still in force, so this status decides the outcome of the next
  // call.
  rec.xdgOpen = {3, ""};
  EXPECT_EQ(errorOf([&] { links.openPathInFileManager((tmp / "root/folder").string()); }),
            "xdg-open exited with status code 3.");
  // Both reveals run xdg-open on the same folder: once as the parent of the file and once as the
  // folder itself.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"ShowItems file://" + (tmp / "root/folder/a.json").string(),
                                                 "run xdg-open " + (tmp / "root/folder").string(),
                                                 "ShowFolders file://" + (tmp / "root/folder").string(),
                                                 "run xdg-open " + (tmp / "root/folder").string()}));

  // The program's own data directory may be shown; a sibling with a longer name may not.
  fs::create_directories(tmp / "data/diagnostics");
  fs::create_directories(tmp / "data-other");
  links.ownDataDir = tmp / "data";
  rec.calls.clear();
  rec.dbusError.clear();
  links.openPathInFileManager((tmp / "data").string());
  links.openPathInFileManager((tmp / "data/diagnostics").string());
  EXPECT_EQ(errorOf([&] { links.openPathInFileManager((tmp / "data-other").string()); }), kErrOutsideRoots);
  // As plain text this path starts with the data directory, but it leads out of it and must be
  // refused.
  EXPECT_EQ(errorOf([&] { links.openPathInFileManager((tmp / "data/../outside").string()); }), kErrOutsideRoots);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"ShowFolders file://" + (tmp / "data").string(),
                                                 "ShowFolders file://" + (tmp / "data/diagnostics").string()}));
}

TEST(Links, NoRootsLockIsHeldWhileRevealing) {
  TempDir tmp;
  fs::create_directories(tmp / "root");
  AllowedFolderRootsState roots;
  roots.resetForTests({tmp / "root"}, true, std::nullopt);
  Recorder rec;
  Links links(roots, nullptr, rec.launcher());
  // The reveal stalls after its check, as a stat on a stuck mount would; the roots must
  // still answer others meanwhile.
  std::promise<void> stalled;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Runs on the reveal's thread, between the containment check and the stat. It fires once here; a
  // second set_value on the same promise would throw.
  links.afterCheckForTests = [&] {
    stalled.set_value();
    released.wait();
  };
  auto reveal = std::async(std::launch::async, [&] { links.openPathInFileManager((tmp / "root").string()); });
  // Without this wait the second task could ask the roots before the reveal had got past its
  // check, and the test would prove nothing.
  stalled.get_future().wait();
  auto other = std::async(std::launch::async, [&] { return roots.containingRoot(tmp / "root/x").has_value(); });
  // The time limit turns a held lock into a failed check instead of a hang.
  bool answered = other.wait_for(5s) == std::future_status::ready;
  // Must come before both get calls: the reveal cannot finish until it is released, and the other
  // task might be waiting for it.
  release.set_value();
  reveal.get();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(rec.calls, std::vector<std::string>{"ShowFolders file://" + (tmp / "root").string()});
}
