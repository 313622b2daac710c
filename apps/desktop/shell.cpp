// The desktop shell: GTK windows showing the interface from the quorel: scheme. The
// bridge's WebKit side, the scheme and the tray have files of their own.
#include "shell.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <iostream>
#include <string>

#include "apps/desktop/hostcore/app_paths.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"
#include "core/base/json.hpp"
#include "core/bridge/dispatcher.hpp"
#include "shell_internal.hpp"

namespace quorel::host {
namespace shell {

// Opens and closes the GTK windows around the web views and runs the main loop they live in.
// runDesktopShell fills one static Shell; createWindow then allocates an AppWindow, restores its
// geometry, connects its signals and loads a route. Closing passes through onDelete and
// closeAfterFlush, which give the page time to save, and ends in onWindowDestroy, which frees the
// AppWindow and, for the main window, quits the loop. Calls from other threads are moved to the
// GTK thread by onGtkThread or g_main_context_invoke.
bool isOwnOrigin(const char* uri) {
  if (uri == nullptr) return false;
  std::string u(uri);
  // The slash is part of the prefix, so an address that only starts with the same characters, such
  // as kOrigin followed by "x", does not match.
  return u == kOrigin || u.rfind(std::string(kOrigin) + "/", 0) == 0;
}

namespace {

// --- window state -----------------------------------------------------------------------

void saveWindowState(Shell& s, AppWindow& w) {
  if (!s.windowState || w.window == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  WindowGeometry now;
  now.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  now.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
  gtk_window_get_size(w.window, &now.width, &now.height);
  gtk_window_get_position(w.window, &now.x, &now.y);
  now.visible = gtk_widget_get_visible(GTK_WIDGET(w.window));
  now.decorated = gtk_window_get_decorated(w.window);
  try {
    s.windowState->save(w.label, now);
  } catch (const std::exception& e) {
    // Losing a window position is not worth interrupting anyone for.
    if (s.options.log) s.options.log->append("warn", "window", "Could not save the window state", e.what());
  }
}

void restoreWindowState(Shell& s, AppWindow& w) {
  if (!s.windowState) return;
  WindowRestore r = s.windowState->restoreFor(w.label);
  if (r.size) gtk_window_resize(w.window, r.size->first, r.size->second);
  if (r.position) gtk_window_move(w.window, r.position->first, r.position->second);
  if (r.maximized) gtk_window_maximize(w.window);
  if (r.fullscreen) gtk_window_fullscreen(w.window);
  // Presence and value differ here: a stored false passes the test and removes the decorations,
  // while no stored value leaves them as they are.
  if (r.decorated) gtk_window_set_decorated(w.window, *r.decorated);
}

// Last step in the life of an AppWindow. Both timers carry w as their data, so they must be gone
// before the delete. s.capture and s.main are cleared so that code testing them, such as
// deliverEvent, finds null and not a freed window.
void onWindowDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  Shell& s = *w->shell;
  if (w->saveTimer != 0) g_source_remove(w->saveTimer);
  if (w->closeTimer != 0) g_source_remove(w->closeTimer);
  if (w == s.capture) s.capture = nullptr;
  if (w == s.main) {
    s.main = nullptr;
    gtk_main_quit();
  }
  delete w;
}

// A page saves what is still pending (a body within its save delay, a title being typed)
// when it is left; closing a window tells it so and gives its bridge calls a moment to
// arrive before the view goes away.
constexpr guint kCloseFlushMs = 600;

void closeAfterFlush(AppWindow* w) {
  // A second close during the flush, say a click on the close button followed by SIGTERM, keeps
  // the first timer.
  if (w->closeTimer != 0) return;
  // Geometry is read while the window still exists; onWindowDestroy drops a pending save without
  // running it.
  saveWindowState(*w->shell, *w);
  runScript(w->view, "window.dispatchEvent(new Event('pagehide'));", {});
  w->closeTimer = g_timeout_add(
      kCloseFlushMs,
      [](gpointer d) -> gboolean {
        auto* win = static_cast<AppWindow*>(d);
        // Cleared before the destroy, because onWindowDestroy removes a source whose id is not 0
        // and then deletes win. Nothing may read win after that.
        win->closeTimer = 0;
        gtk_widget_destroy(GTK_WIDGET(win->window));
        return G_SOURCE_REMOVE;
      },
      w);
}

// TRUE stops GTK from destroying the window at once; the timer in closeAfterFlush does it later.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  closeAfterFlush(static_cast<AppWindow*>(data));
  return TRUE;
}

// Geometry is saved shortly after it settles, so a killed process still restores it.
gboolean onGeometryChanged(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  // Each event restarts the delay, so a drag whose events come faster than the delay ends in one
  // save.
  if (w->saveTimer != 0) g_source_remove(w->saveTimer);
  w->saveTimer = g_timeout_add(
      kWindowStateSaveDelayMs,
      [](gpointer d) -> gboolean {
        auto* win = static_cast<AppWindow*>(d);
        win->saveTimer = 0;
        saveWindowState(*win->shell, *win);
        return G_SOURCE_REMOVE;
      },
      w);
  return FALSE;
}

// The view stays on our own origin and never opens windows.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!isOwnOrigin(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Whatever was not refused above is left to WebKit's default decision.
  return FALSE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

// Null is accepted, so callers can pass s.main after it has closed. show_all is needed because the
// view inside starts hidden as well.
void presentWindow(AppWindow* w) {
  if (w == nullptr) return;
  gtk_widget_show_all(GTK_WIDGET(w->window));
  gtk_window_present(w->window);
}

// Keeps one capture window: the first call creates it, later ones send its page to the new route.
// Type "note" gives /capture?type=note either way. The route goes in as an argument, not as script
// text, and location.replace leaves no history entry for the old page.
void openCapture(Shell& s, const std::string& type) {
  std::string route = "/capture?type=" + type;
  if (s.capture == nullptr) {
    s.capture = createWindow(s, "capture", route, "Quick Capture", 420, 320);
    presentWindow(s.capture);
    return;
  }
  presentWindow(s.capture);
  runScript(s.capture->view, "window.location.replace(route);", {{"route", route}});
}

void closeCapture(Shell& s) {
  if (s.capture) gtk_window_close(s.capture->window);
}

// Closes the windows before leaving the loop, so that their pages can save; destroying the main
// window then ends it. Capture goes first, as the loop stops once main is gone.
void quitShell(Shell& s) {
  if (s.capture) closeAfterFlush(s.capture);
  if (s.main) {
    closeAfterFlush(s.main);
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

AppWindow* createWindow(Shell& s, const std::string& label, const std::string& route, const char* title, int width,
                        int height) {
  auto* w = new AppWindow{&s, label, nullptr, nullptr};
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, title);
  gtk_window_set_default_size(w->window, width, height);
  if (label == "main") {
    GdkGeometry hints{};
    hints.min_width = 800;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  restoreWindowState(s, *w);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quorel", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::quorel", G_CALLBACK(onScriptMessage), w);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", ucm,
                                         nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(onCreate), w);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(onDelete), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(onGeometryChanged), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(onGeometryChanged), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(onWindowDestroy), w);
  // Loaded last, when the handlers are in place, so the first navigation already passes through
  // onDecidePolicy.
  webkit_web_view_load_uri(w->view, (std::string(kOrigin) + route).c_str());
  return w;
}

}  // namespace shell

using namespace shell;

namespace {

// SIGTERM / SIGINT arrive here on the GTK thread, by way of the main loop.
gboolean onStopSignal(Shell& s, const char* name) {
  if (s.options.log) s.options.log->append("info", "lifecycle", std::string("Desktop runtime stopping on ") + name);
  quitShell(s);
  // Kept: removing the source would restore the default action for a second signal.
  return G_SOURCE_CONTINUE;
}

Shell* gShell = nullptr;

// Runs fn on the GTK thread and waits for it (directly when already there).
template <typename T>
T onGtkThread(std::function<T()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  } job{std::move(fn), {}};
  // job can stay on this stack frame because get() blocks until the callback has set the value.
  auto result = job.done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer d) -> gboolean {
        auto* j = static_cast<Job*>(d);
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      &job);
  return result.get();
}
}  // namespace

std::optional<std::string> shellPickFolder() {
  if (gShell == nullptr) return std::nullopt;
  return onGtkThread<std::optional<std::string>>([]() -> std::optional<std::string> {
    GtkWindow* parent = gShell->main ? gShell->main->window : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Select Quorel workspace folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // GTK hands over an allocated string, or null for a choice without a local path, which
      // leaves chosen empty.
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = f;
        g_free(f);
      }
    }
    g_object_unref(dialog);
    return chosen;
  });
}

void shellPresentMainWindow() {
  if (gShell == nullptr) return;
  // The bool is only a dummy: onGtkThread passes the result of fn to set_value, which a void
  // result does not allow.
  onGtkThread<bool>([] {
    presentWindow(gShell->main);
    return true;
  });
}

int runDesktopShell(int& argc, char**& argv, Dispatcher& dispatcher, const ShellOptions& options) {
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "quoreldocs: cannot open a display; run with --serve for browser mode\n";
    return 1;
  }
  // Static, so the callbacks below can use s without capturing it, as a plain C function pointer
  // requires, and gShell stays valid after the return.
  static Shell s;
  gShell = &s;
  // main() blocked these in its threads and caught them with a handler of its own;
  // GLib's handler owns them from here, and this thread takes them so they reach the loop.
  g_unix_signal_add(SIGTERM, [](gpointer d) { return onStopSignal(*static_cast<Shell*>(d), "SIGTERM"); }, &s);
  g_unix_signal_add(SIGINT, [](gpointer d) { return onStopSignal(*static_cast<Shell*>(d), "SIGINT"); }, &s);
  if (options.stopSignalFd >= 0)
    g_unix_fd_add(
        options.stopSignalFd, G_IO_IN,
        [](gint fd, GIOCondition, gpointer d) -> gboolean {
          // A byte of 0 is ignored, and a value other than SIGTERM is reported as SIGINT.
          unsigned char sig = 0;
          if (::read(fd, &sig, 1) == 1 && sig != 0)
            onStopSignal(*static_cast<Shell*>(d), sig == SIGTERM ? "SIGTERM" : "SIGINT");
          return G_SOURCE_CONTINUE;
        },
        &s);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Unblocked only after both signal sources exist, so a signal already pending on this thread
  // finds GLib's handler.
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  s.dispatcher = &dispatcher;
  s.options = options;
  s.windowState.emplace(options.dataDir);
  // Must come before createWindow, which restores the stored geometry.
  s.windowState->load();

  s.context = webkit_web_context_new();
  registerAppScheme(s);

  // Host events reach every open page, delivered on the GTK thread.
  dispatcher.addSink([](const std::string& name, const std::string& payload) {
    // The two references end with the sink call while delivery may happen later, so the job owns
    // copies and the callback deletes it.
    auto* job = new std::pair<std::string, std::string>(name, payload);
    g_main_context_invoke(
        nullptr,
        [](gpointer d) -> gboolean {
          auto* j = static_cast<std::pair<std::string, std::string>*>(d);
          deliverEvent(s, j->first, j->second);
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
  });
  dispatcher.onPageEvent("quorel-open-object", [](const Json& payload) {
    presentWindow(s.main);
    if (s.main)
      runScript(s.main->view, "window.dispatchEvent(new CustomEvent('quorel:openObject', { detail: JSON.parse(payload) }));",
                {{"payload", payload.dump()}});
    closeCapture(s);
  });
  dispatcher.onPageEvent("quorel-close-capture", [](const Json&) { closeCapture(s); });

  if (!options.smokeTest) buildTray(s);
  s.main = createWindow(s, "main", "/", kProductName, 1280, 800);
  // The view must exist before the test connects to it. Its load cannot finish unnoticed, as that
  // event arrives through gtk_main.
  if (options.smokeTest) runSmokeTestOnLoad(s);
  presentWindow(s.main);
  // Returns when onWindowDestroy sees the main window go, even with a capture window still open,
  // or when the smoke test times out.
  gtk_main();
  return s.exitCode;
}

}  // namespace quorel::host

extern "C" __attribute__((visibility("default"))) const quorel::host::ShellEntry* quorel_shell_entry() {
  static const quorel::host::ShellEntry entry{quorel::host::runDesktopShell, quorel::host::shellPickFolder,
                                              quorel::host::shellPresentMainWindow};
  return &entry;
}
