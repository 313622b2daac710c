/*
 * Takes one entry through enabling, an outside switch-off and disabling in a folder named after
 * the process id, then checks that query and change throw without a config folder.
 */
#include "apps/desktop/hostcore/desktop/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;

TEST(Autostart, EntryLifecycle) {
  fs::path home = fs::temp_directory_path() / ("quorel-autostart-" + std::to_string(::getpid()));
  Autostart a(home, "/opt/Quorel Docs/bin/quoreldocs$x");
  // The config folder does not exist yet, which must read as off and not as an error.
  EXPECT_FALSE(a.isEnabled());
  a.setEnabled(true);
  EXPECT_TRUE(a.isEnabled());
  std::ifstream in(*a.entryPath());
  std::stringstream ss;
  ss << in.rdbuf();
  // The file must hold two backslashes before the dollar sign, one for each unescaping layer.
  EXPECT_NE(ss.str().find("Exec=\"/opt/Quorel Docs/bin/quoreldocs\\\\$x\"\n"), std::string::npos) << ss.str();
  // Switched off by the desktop's own settings.
  std::ofstream(*a.entryPath(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(a.isEnabled());
  a.setEnabled(false);
  EXPECT_FALSE(fs::exists(*a.entryPath()));
  a.setEnabled(false);  // already off is fine
  fs::remove_all(home);

  Autostart none(std::nullopt, "/x");
  EXPECT_THROW(none.isEnabled(), std::runtime_error);
  EXPECT_THROW(none.setEnabled(true), std::runtime_error);
}
