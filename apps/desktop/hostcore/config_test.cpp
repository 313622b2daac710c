/*
 * Checks the configuration records and the updater rules through tables of inputs and expected
 * results. The file cases write a real config.json into a temporary directory and read it back
 * through readDesktopConfig; the updater cases pass JSON text directly. Key order is compared as
 * well as values, because the records promise a fixed order.
 */
#include "apps/desktop/hostcore/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/bridge/dispatcher.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;

// Covers a missing file, blank text, URL clean-up, and the three ways a file can be rejected: bad
// syntax, a wrong field type and a root that is not an object. Rejected files still count as
// existing and keep the default values.
TEST(DesktopConfig, FileRules) {
  fs::path dir = fs::temp_directory_path() / ("quorel-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool exists;
    // Held as JSON so that nullptr in the table compares equal to a null in the record.
    Json apiUrl;
    bool debugBoot;
    // Empty means parseError must be null. Otherwise only the start is compared, since the rest is
    // the detail text of the caught exception.
    std::string parseErrorPrefix;
  } cases[] = {
      {"missing", std::nullopt, false, nullptr, false, ""},
      {"whitespace only", "  \n\t ", true, nullptr, false, ""},
      {"spaces and slashes", R"({"apiUrl": "  https://api.example.com///  ", "debugBoot": true})", true,
       "https://api.example.com", true, ""},
      {"only slashes", R"({"apiUrl": " /// "})", true, nullptr, false, ""},
      {"null url", R"({"apiUrl": null, "other": 1})", true, nullptr, false, ""},
      {"syntax error", R"({"apiUrl": )", true, nullptr, false, "Could not parse config.json: "},
      {"wrong type", R"({"debugBoot": "yes"})", true, nullptr, false, "Could not parse config.json: "},
      {"not an object", R"([1,2])", true, nullptr, false, "Could not parse config.json: "},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so a case without content really has none. Removing a file
    // that does not exist is not an error.
    fs::remove(dir / "config.json");
    if (c.content) std::ofstream(dir / "config.json") << *c.content;
    Json rec = readDesktopConfig(dir, false);
    EXPECT_EQ(rec["path"], (dir / "config.json").string()) << c.name;
    EXPECT_EQ(rec["exists"], c.exists) << c.name;
    EXPECT_EQ(rec["apiUrl"], c.apiUrl) << c.name;
    EXPECT_EQ(rec["debugBoot"], c.debugBoot) << c.name;
    EXPECT_EQ(rec["devMode"], false) << c.name;
    if (c.parseErrorPrefix.empty()) {
      EXPECT_TRUE(rec["parseError"].is_null()) << c.name;
    } else {
      // rfind with position 0 can match only at the start, so a result of 0 means the text begins
      // with the prefix.
      EXPECT_EQ(rec["parseError"].get<std::string>().rfind(c.parseErrorPrefix, 0), 0u) << c.name;
    }
  }
  // Key order is part of the record.
  Json rec = readDesktopConfig(dir, true);
  std::vector<std::string> keys;
  for (auto& [k, _] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "apiUrl", "debugBoot", "devMode", "parseError"}));
  // Without a data directory there is no path to report, so this is an exception and not a
  // parseError.
  EXPECT_THROW(readDesktopConfig(std::nullopt, false), CommandError);
  fs::remove_all(dir);
}

// Each failing configuration satisfies the checks that come before the one it targets, so the
// reason shows which rule stopped it. The last case passes them all, with a placeholder in its URL
// path.
TEST(UpdaterConfig, RulesInOrder) {
  struct Case {
    std::string config;
    std::optional<std::string> reason;
  } cases[] = {
      {"{not json", "QuorelDocs couldn't inspect the desktop updater configuration: invalid JSON"},
      {R"({"plugins":{}})", "This desktop build does not include updater configuration."},
      {R"({"plugins":{"updater":{"pubkey":"  ","endpoints":["https://u.example.com/f.json"]}}})",
       "Updater signing verification is missing in this desktop build."},
      {R"({"plugins":{"updater":{"pubkey":"k","endpoints":[]}}})",
       "Updater feed endpoints are missing in this desktop build."},
      {R"({"plugins":{"updater":{"pubkey":"k","endpoints":["https://a.example.com", 3]}}})",
       "Updater feed configuration contains a non-string endpoint."},
      {R"({"plugins":{"updater":{"pubkey":"k","endpoints":["/relative/feed.json"]}}})",
       "Updater feed URL is invalid for this build: relative URL without a base"},
      {R"({"plugins":{"updater":{"pubkey":"k","endpoints":["https://u.example.com/{{target}}/feed.json"]}}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = checkUpdaterConfig(c.config);
    // The two fields are opposites: a reason is present exactly when configured is false.
    EXPECT_EQ(r.configured, !c.reason.has_value()) << c.config;
    EXPECT_EQ(r.reason, c.reason) << c.config;
  }
}

TEST(RuntimeInfo, RecordShape) {
  // Uses this build's own configuration, so the updater expectations below hold for the default
  // QUOREL_FRAMEWORK_CONFIG; a build that defines an updater section would need other values.
  Json info = runtimeInfo(true, checkUpdaterConfig(buildFrameworkConfig()));
  std::vector<std::string> keys;
  for (auto& [k, _] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "platform", "arch", "secureStoreSupported",
                                            "updaterConfigured", "updaterReason"}));
  // The arch value is not compared because it depends on the compile target; only its key is
  // checked above.
  EXPECT_EQ(info["appVersion"], "0.9.1");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["secureStoreSupported"], true);
  EXPECT_EQ(info["updaterConfigured"], false);
  EXPECT_EQ(info["updaterReason"], "This desktop build does not include updater configuration.");
}
