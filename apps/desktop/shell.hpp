#pragma once
// The GTK/WebKit desktop shell: windows, tray, the quorel: scheme, the WebKit bridge.
#include <filesystem>
#include <optional>
#include <string>

namespace quorel {
class Dispatcher;
}

namespace quorel::host {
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
  // Readable when a stop signal came before the shell took them over (main.cpp); each
  // byte is a signal number. -1: none.
  int stopSignalFd = -1;
};

// Runs the GTK main loop until the last window closes. Returns the exit status.
int runDesktopShell(int& argc, char**& argv, Dispatcher& dispatcher, const ShellOptions& options);

// Callable from any thread; they run on the GTK thread and wait for it.
// The folder dialog: the chosen folder, or none when cancelled.
std::optional<std::string> shellPickFolder();
// Shows the main window and gives it focus.
void shellPresentMainWindow();
}  // namespace quorel::host
