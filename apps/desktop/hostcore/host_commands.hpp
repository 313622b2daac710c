#pragma once
// Registers the host's own commands on the dispatcher.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorel {
class Dispatcher;
}

namespace quorel::host {

// The built-in host command table (commands.json, compiled in).
std::string_view hostCommandDefinitions();
class NativeLog;
class Autostart;
class HostServices;

struct HostContext {
  std::optional<std::filesystem::path> dataDir;
  const NativeLog* log = nullptr;
  const Autostart* autostart = nullptr;
  bool devMode = false;
  // Whether the credential store works on this machine; false until one is wired in.
  std::function<bool()> secureStoreSupported = [] { return false; };
  // Folder access, secure store, links and sign-in listener (host_services.hpp); their
  // commands are registered when present.
  HostServices* services = nullptr;
  // The system folder dialog, run on the GUI thread while the caller waits: the chosen
  // path, or none when cancelled. Unset (browser mode, tests): treated as cancelled.
  std::function<std::optional<std::string>()> pickFolderDialog;
  // Brings the main window forward (after a browser sign-in). Unset: nothing to show.
  std::function<void()> showMainWindow;
};

// The context must outlive the dispatcher.
void registerHostCommands(Dispatcher& dispatcher, const HostContext& context);

}  // namespace quorel::host
