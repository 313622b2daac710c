#pragma once
// What the shell's files share: the windows, the one Shell, and the calls between them.
// Everything here runs on the GTK thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>

#include "apps/desktop/hostcore/desktop/window_state.hpp"
#include "shell.hpp"

namespace quorel::host::shell {

inline constexpr const char* kOrigin = "quorel://app";

struct Shell;

struct AppWindow {
  Shell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  guint saveTimer = 0;
  guint closeTimer = 0;  // set while the page is given its moment to save before closing
};

struct Shell {
  Dispatcher* dispatcher = nullptr;
  ShellOptions options;
  WebKitWebContext* context = nullptr;
  AppWindow* main = nullptr;
  AppWindow* capture = nullptr;
  AppIndicator* indicator = nullptr;
  GtkCheckMenuItem* autostartItem = nullptr;
  gulong autostartHandler = 0;
  std::optional<WindowStateFile> windowState;
  int exitCode = 0;
};

bool isOwnOrigin(const char* uri);

// shell.cpp: windows.
AppWindow* createWindow(Shell& s, const std::string& label, const std::string& route, const char* title, int width,
                        int height);
void presentWindow(AppWindow* w);
void openCapture(Shell& s, const std::string& type);
void closeCapture(Shell& s);
// Closes the windows (keeping their geometry); the main window's end stops the loop.
void quitShell(Shell& s);

// shell_bridge.cpp: the page side of the command bridge.
// Runs body with the given string arguments; values are passed as arguments and never
// pasted into the script text.
void runScript(WebKitWebView* view, const char* body, const std::map<std::string, std::string>& args);
void deliverEvent(Shell& s, const std::string& name, const std::string& payload);
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data);
// --smoke-test: once the main window's page has loaded, calls one command from it and
// ends the loop with the verdict in s.exitCode.
void runSmokeTestOnLoad(Shell& s);

// shell_scheme.cpp: the quorel: scheme serving the asset table.
void registerAppScheme(Shell& s);

// shell_tray.cpp
void buildTray(Shell& s);

}  // namespace quorel::host::shell
