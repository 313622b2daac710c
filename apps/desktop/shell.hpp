#pragma once
// The GTK/WebKit desktop shell: windows, tray, the quorel: scheme, the WebKit bridge.
#include <filesystem>
#include <optional>

namespace quorel::host {
class Dispatcher;
class NativeLog;
class Autostart;
class AssetTable;

struct ShellOptions {
  std::optional<std::filesystem::path> dataDir;
  const NativeLog* log = nullptr;
  const Autostart* autostart = nullptr;
  const AssetTable* assets = nullptr;
  // Load the interface, answer one command from the page, print it and exit.
  bool smokeTest = false;
};

// Runs the GTK main loop until the last window closes. Returns the exit status.
int runDesktopShell(int& argc, char**& argv, Dispatcher& dispatcher, const ShellOptions& options);
}  // namespace quorel::host
