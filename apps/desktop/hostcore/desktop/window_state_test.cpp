/*
 * Saves window geometry through one WindowStateFile and reads it back through another on the same
 * directory, the way a restarted process would. Each test works in its own temporary folder and
 * looks at the file text directly where its layout or survival matters. Between them they cover
 * unchanged saves, maximised windows, damaged input and a failing write.
 */
#include "apps/desktop/hostcore/desktop/window_state.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/hostcore/host_test_util.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;
using quorel::host::testing::readText;
using quorel::host::testing::TempDir;
using quorel::host::testing::writeText;

namespace {

// The flags keep their struct defaults, which is why the expected text below has visible and
// decorated true and the other two false.
WindowGeometry normal(int w, int h, int x, int y) {
  WindowGeometry g;
  g.width = w, g.height = h, g.x = x, g.y = y;
  return g;
}

}  // namespace

TEST(WindowState, SavedGeometryOpensAgainAndUnchangedStateIsNotRewritten) {
  TempDir tmp;
  WindowStateFile file(tmp.path());
  EXPECT_TRUE(file.save("capture", normal(420, 320, 5, 6)));
  EXPECT_TRUE(file.save("main", normal(1300, 850, 40, 30)));
  // The whole text is compared, so a change of key order, indent or final newline fails here.
  EXPECT_EQ(readText(tmp / kWindowStateFile),
            "{\n  \"capture\": {\n    \"width\": 420,\n    \"height\": 320,\n    \"x\": 5,\n    \"y\": 6,\n"
            "    \"maximized\": false,\n    \"visible\": true,\n    \"decorated\": true,\n    \"fullscreen\": false\n"
            "  },\n  \"main\": {\n    \"width\": 1300,\n    \"height\": 850,\n    \"x\": 40,\n    \"y\": 30,\n"
            "    \"maximized\": false,\n    \"visible\": true,\n    \"decorated\": true,\n    \"fullscreen\": false\n  }\n}");
  // A configure event that changed nothing leaves the file alone, even in a new process.
  WindowStateFile again(tmp.path());
  // A new object starts with no windows; without this call its state would lack both entries and
  // the save below would not count as unchanged.
  again.load();
  EXPECT_FALSE(again.save("main", normal(1300, 850, 40, 30)));

  WindowRestore r = again.restoreFor("main");
  EXPECT_EQ(r.size, std::make_pair(1300, 850));
  EXPECT_EQ(r.position, std::make_pair(40, 30));
  EXPECT_FALSE(r.maximized);
  EXPECT_EQ(r.decorated, true);
  EXPECT_FALSE(again.restoreFor("other").size.has_value());
}

TEST(WindowState, MaximisedKeepsTheLastNormalGeometry) {
  TempDir tmp;
  WindowStateFile file(tmp.path());
  file.save("main", normal(1000, 700, 10, 20));
  WindowGeometry max = normal(1920, 1080, 0, 0);
  max.maximized = true;
  // The 1920x1080 size at 0,0 is not recorded; the changed maximized flag alone makes this save
  // write.
  EXPECT_TRUE(file.save("main", max));
  WindowStateFile reread(tmp.path());
  reread.load();
  WindowRestore r = reread.restoreFor("main");
  EXPECT_TRUE(r.maximized);
  EXPECT_EQ(r.size, std::make_pair(1000, 700));
  EXPECT_EQ(r.position, std::make_pair(10, 20));
}

TEST(WindowState, DamagedFilesGiveWhatIsUsable) {
  TempDir tmp;
  // A pair is usable only as a whole: width "900" is text, so the good height 700 goes with it,
  // and x 1.5 takes y 2 along. Integer sizes are clamped, 0 and -5 to 1 and 1099511627776 to
  // 32767, while a negative x such as -40 stays.
  const struct {
    const char* text;
    std::optional<std::pair<int, int>> size;
    std::optional<std::pair<int, int>> position;
    bool maximized;
  } cases[] = {
      {"not json", std::nullopt, std::nullopt, false},
      {"[1, 2]", std::nullopt, std::nullopt, false},
      {R"({"main": "wide"})", std::nullopt, std::nullopt, false},
      {R"({"main": {"width": "900", "height": 700, "x": 1.5, "y": 2, "maximized": "yes"}})", std::nullopt,
       std::nullopt, false},
      {R"({"main": {"width": 0, "height": -5, "x": -40, "y": 3, "maximized": true}})", std::make_pair(1, 1),
       std::make_pair(-40, 3), true},
      {R"({"main": {"width": 1099511627776, "height": 2000000000000, "x": -1000000000000, "y": 9e3}})",
       std::make_pair(32767, 32767), std::nullopt, false},
  };
  for (const auto& c : cases) {
    writeText(tmp / kWindowStateFile, c.text);
    WindowStateFile file(tmp.path());
    file.load();
    WindowRestore r = file.restoreFor("main");
    EXPECT_EQ(r.size, c.size) << c.text;
    EXPECT_EQ(r.position, c.position) << c.text;
    EXPECT_EQ(r.maximized, c.maximized) << c.text;
  }
  // An unreadable file is replaced by the next save rather than blocking it.
  writeText(tmp / kWindowStateFile, "not json");
  WindowStateFile file(tmp.path());
  file.load();
  EXPECT_TRUE(file.save("main", normal(800, 600, 0, 0)));
  // Finding the text at position 0 makes this a prefix test.
  EXPECT_EQ(readText(tmp / kWindowStateFile).rfind("{\n  \"main\"", 0), 0u);
}

TEST(WindowState, AFailedWriteThrowsAndKeepsTheOldFile) {
  TempDir tmp;
  FaultEnv env;
  WindowStateFile file(tmp.path(), env);
  file.save("main", normal(1000, 700, 10, 20));
  std::string before = readText(tmp / kWindowStateFile);
  // Armed after the first save, so a complete old file exists when the next write fails.
  env.failNth(FaultEnv::Op::Fsync, 1);
  EXPECT_ANY_THROW(file.save("main", normal(1200, 700, 10, 20)));
  EXPECT_EQ(readText(tmp / kWindowStateFile), before);
  // A single entry means the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}
