#pragma once
// config.json (hand-edited, never written by the host) and the runtime-info record.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::host {

// The configuration record of host_get_desktop_config. Throws CommandError
// "Could not resolve app data directory" when dataDir is empty.
nlohmann::ordered_json readDesktopConfig(const std::optional<std::filesystem::path>& dataDir, bool devMode);

struct UpdaterCheck {
  bool configured = false;
  std::optional<std::string> reason;
};
// Checks the build's updater configuration, given as the framework configuration
// serialised to JSON text (its "plugins" object may carry "updater").
UpdaterCheck checkUpdaterConfig(std::string_view frameworkConfigJson);
// This build's own framework configuration (build-time values).
std::string_view buildFrameworkConfig();

nlohmann::ordered_json runtimeInfo(bool secureStoreSupported, const UpdaterCheck& updater);

}  // namespace quorel::host
