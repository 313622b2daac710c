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

// The shell lives in its own module (quoreldocs-shell.so beside the program), loaded only
// when a window is opened: GTK and WebKit with their ~170 libraries are not loaded by
// browser mode, whose start they would otherwise triple.
struct ShellEntry {
  // Runs the GTK main loop until the last window closes. Returns the exit status.
  int (*run)(int& argc, char**& argv, Dispatcher& dispatcher, const ShellOptions& options);
  // Callable from any thread; they run on the GTK thread and wait for it.
  // The folder dialog: the chosen folder, or none when cancelled.
  std::optional<std::string> (*pickFolder)();
  // Shows the main window and gives it focus.
  void (*presentMainWindow)();
};
}  // namespace quorel::host

// The module's one exported entry point.
extern "C" const quorel::host::ShellEntry* quorel_shell_entry();
inline constexpr const char* kShellModuleFile = "quoreldocs-shell.so";
