// The desktop shell: GTK windows showing the interface from the quorel: scheme, the
// WebKit side of the command bridge, the tray menu and the quick-capture window.
#include "shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app_paths.hpp"
#include "assets.hpp"
#include "autostart.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/base/json.hpp"
#include "native_log.hpp"

extern "C" {
extern const char quorel_tray_icon_png[];
extern const char quorel_tray_icon_png_end[];
}

namespace quorel::host {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOrigin = "quorel://app";
constexpr const char* kWindowStateFile = ".window-state.json";

struct Shell;

struct AppWindow {
  Shell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  guint saveTimer = 0;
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
  Json windowState = Json::object();
  int exitCode = 0;
};

bool isOwnOrigin(const char* uri) {
  if (uri == nullptr) return false;
  std::string u(uri);
  return u == kOrigin || u.rfind(std::string(kOrigin) + "/", 0) == 0;
}

// --- window state -----------------------------------------------------------------------

std::optional<fs::path> windowStatePath(const Shell& s) {
  if (!s.options.dataDir) return std::nullopt;
  return *s.options.dataDir / kWindowStateFile;
}

void loadWindowState(Shell& s) {
  auto p = windowStatePath(s);
  if (!p) return;
  std::ifstream in(*p);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = parseJsonOrDiscarded(ss.str());
  if (j.is_object()) s.windowState = std::move(j);
}

void saveWindowState(Shell& s, AppWindow& w) {
  auto p = windowStatePath(s);
  if (!p || w.window == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  bool maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  bool fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
  Json entry = s.windowState.contains(w.label) && s.windowState[w.label].is_object() ? s.windowState[w.label]
                                                                                     : Json::object();
  // Keep the last normal geometry while maximised, so un-maximising restores it.
  if (!maximized && !fullscreen) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w.window, &width, &height);
    gtk_window_get_position(w.window, &x, &y);
    entry["width"] = width;
    entry["height"] = height;
    entry["x"] = x;
    entry["y"] = y;
  }
  entry["maximized"] = maximized;
  entry["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)));
  entry["decorated"] = static_cast<bool>(gtk_window_get_decorated(w.window));
  entry["fullscreen"] = fullscreen;
  s.windowState[w.label] = entry;
  std::string text = s.windowState.dump(2);
  std::ifstream in(*p);
  std::stringstream old;
  if (in) old << in.rdbuf();
  if (old.str() == text) return;
  try {
    writeFileAtomically(*p, text);
  } catch (const std::exception&) {
  }
}

void restoreWindowState(Shell& s, AppWindow& w) {
  auto it = s.windowState.find(w.label);
  if (it == s.windowState.end() || !it->is_object()) return;
  const Json& e = *it;
  if (e.contains("width") && e.contains("height") && e["width"].is_number_integer() && e["height"].is_number_integer())
    gtk_window_resize(w.window, std::max(1, e["width"].get<int>()), std::max(1, e["height"].get<int>()));
  if (e.contains("x") && e.contains("y") && e["x"].is_number_integer() && e["y"].is_number_integer())
    gtk_window_move(w.window, e["x"].get<int>(), e["y"].get<int>());
  if (e.value("maximized", false)) gtk_window_maximize(w.window);
  if (e.value("fullscreen", false)) gtk_window_fullscreen(w.window);
  if (e.contains("decorated") && e["decorated"].is_boolean()) gtk_window_set_decorated(w.window, e["decorated"].get<bool>());
}

// --- scripts in pages -----------------------------------------------------------------

// Runs body with the given string arguments; values are passed as arguments and never
// pasted into the script text.
void runScript(WebKitWebView* view, const char* body, const std::map<std::string, std::string>& args) {
  if (view == nullptr) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [k, v] : args) g_variant_builder_add(&b, "{sv}", k.c_str(), g_variant_new_string(v.c_str()));
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void deliverEvent(Shell& s, const std::string& name, const std::string& payload) {
  static const char* body = "if (window.__quorelHostEvent) window.__quorelHostEvent(name, JSON.parse(payload));";
  for (AppWindow* w : {s.main, s.capture})
    if (w && w->view) runScript(w->view, body, {{"name", name}, {"payload", payload}});
}

// --- windows ------------------------------------------------------------------------------

AppWindow* createWindow(Shell& s, const std::string& label, const std::string& route, const char* title, int width,
                        int height);

void presentWindow(AppWindow* w) {
  if (w == nullptr) return;
  gtk_widget_show_all(GTK_WIDGET(w->window));
  gtk_window_present(w->window);
}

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

void onWindowDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  Shell& s = *w->shell;
  if (w->saveTimer != 0) g_source_remove(w->saveTimer);
  if (w == s.capture) s.capture = nullptr;
  if (w == s.main) {
    s.main = nullptr;
    gtk_main_quit();
  }
  delete w;
}

// Closes the windows (keeping their geometry); the main window's end stops the loop.
void quitShell(Shell& s) {
  if (s.capture) gtk_widget_destroy(GTK_WIDGET(s.capture->window));
  if (s.main) {
    saveWindowState(s, *s.main);
    gtk_widget_destroy(GTK_WIDGET(s.main->window));
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

// SIGTERM / SIGINT arrive here on the GTK thread, by way of the main loop.
gboolean onStopSignal(Shell& s, const char* name) {
  if (s.options.log) s.options.log->append("info", "lifecycle", std::string("Desktop runtime stopping on ") + name);
  quitShell(s);
  // Kept: removing the source would restore the default action for a second signal.
  return G_SOURCE_CONTINUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  saveWindowState(*w->shell, *w);
  return FALSE;
}

// Geometry is saved shortly after it settles, so a killed process still restores it.
gboolean onGeometryChanged(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  if (w->saveTimer != 0) g_source_remove(w->saveTimer);
  w->saveTimer = g_timeout_add(
      500,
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
  return FALSE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Replies travel as JSON text: a converted object would lose the records' key order.
void finishReply(PendingReply* p, const std::string& json) {
  JSCValue* value = jsc_value_new_string(p->context, json.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

std::string errorReply(const std::string& text) { return errorReplyJson(text); }

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  Shell& s = *w->shell;
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Messages are only taken from our own pages.
  if (!isOwnOrigin(webkit_web_view_get_uri(w->view))) {
    finishReply(pending, errorReply("Bridge messages are only accepted from the application's own pages"));
    return TRUE;
  }
  char* text = jsc_value_to_json(message, 0);
  Json msg = parseJsonOrDiscarded(text ? text : "null");
  g_free(text);
  std::string kind = msg.is_object() && msg.contains("kind") && msg["kind"].is_string() ? msg["kind"].get<std::string>() : "";
  if (kind == "invoke" && msg.contains("command") && msg["command"].is_string()) {
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    s.dispatcher->invoke(msg["command"].get<std::string>(), args, [pending](CommandResult r) {
      std::string json = replyJson(r);
      // Replies go back on the GTK thread, whichever thread finished the command.
      auto* job = new std::pair<PendingReply*, std::string>(pending, std::move(json));
      g_main_context_invoke(
          nullptr,
          [](gpointer d) -> gboolean {
            auto* j = static_cast<std::pair<PendingReply*, std::string>*>(d);
            finishReply(j->first, j->second);
            delete j;
            return G_SOURCE_REMOVE;
          },
          job);
    });
  } else if (kind == "emit" && msg.contains("event") && msg["event"].is_string()) {
    std::string payload = msg.contains("payload") ? msg["payload"].dump() : "null";
    std::string err = s.dispatcher->receivePageEvent(msg["event"].get<std::string>(), payload);
    finishReply(pending, err.empty() ? std::string("{\"ok\":true}") : errorReply(err));
  } else if (kind == "window" && msg.contains("action") && msg["action"].is_string()) {
    std::string action = msg["action"].get<std::string>();
    if (action == "close") {
      finishReply(pending, "{\"ok\":true}");
      gtk_window_close(w->window);
    } else if (action == "startDragging") {
      GdkDisplay* display = gdk_display_get_default();
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
      finishReply(pending, "{\"ok\":true}");
    } else {
      finishReply(pending, errorReply("Unknown window action " + action));
    }
  } else {
    finishReply(pending, errorReply("Malformed bridge message"));
  }
  return TRUE;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!isOwnOrigin(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = s->options.assets->lookup(path && *path ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mediaType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mediaType.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->isHtml) soup_message_headers_append(headers, "Content-Security-Policy", std::string(contentSecurityPolicy()).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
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
  webkit_web_view_load_uri(w->view, (std::string(kOrigin) + route).c_str());
  return w;
}

// --- tray -------------------------------------------------------------------------------

bool readAutostart(const Shell& s) {
  try {
    return s.options.autostart->isEnabled();
  } catch (const std::exception&) {
    return false;
  }
}

void setAutostartCheck(Shell& s, bool on) {
  g_signal_handler_block(s.autostartItem, s.autostartHandler);
  gtk_check_menu_item_set_active(s.autostartItem, on);
  g_signal_handler_unblock(s.autostartItem, s.autostartHandler);
}

void onMenuItem(GtkMenuItem* item, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorel-id"));
  if (id == "tray-open") {
    presentWindow(s->main);
  } else if (id == "tray-new-note") {
    openCapture(*s, "note");
  } else if (id == "tray-new-page") {
    openCapture(*s, "page");
  } else if (id == "tray-new-task") {
    openCapture(*s, "task");
  } else if (id == "tray-new-inbox-note") {
    openCapture(*s, "inbox-note");
  } else if (id == "tray-autostart") {
    bool on = false;
    bool known = true;
    try {
      on = s->options.autostart->isEnabled();
    } catch (const std::exception&) {
      known = false;
    }
    try {
      s->options.autostart->setEnabled(known ? !on : true);
    } catch (const std::exception&) {
    }
    // Show what is true now, not what the click assumed.
    setAutostartCheck(*s, readAutostart(*s));
  } else if (id == "tray-quit") {
    quitShell(*s);
  }
}

std::string trayIconDir() {
  fs::path dir = fs::path(g_get_user_runtime_dir()) / kAppIdentifier;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string png(quorel_tray_icon_png, static_cast<size_t>(quorel_tray_icon_png_end - quorel_tray_icon_png));
  try {
    writeFileAtomically(dir / "quorel-tray.png", png);
  } catch (const std::exception&) {
  }
  return dir.string();
}

void buildTray(Shell& s) {
  GtkWidget* menu = gtk_menu_new();
  auto add = [&](const char* id, const char* label, bool check = false) {
    GtkWidget* item = check ? gtk_check_menu_item_new_with_label(label) : gtk_menu_item_new_with_label(label);
    g_object_set_data(G_OBJECT(item), "quorel-id", const_cast<char*>(id));
    gulong h = g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), &s);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (check) {
      s.autostartItem = GTK_CHECK_MENU_ITEM(item);
      s.autostartHandler = h;
    }
  };
  auto separator = [&] { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); };
  add("tray-new-inbox-note", "New Inbox Note");
  add("tray-new-page", "New Page");
  add("tray-new-note", "New Note");
  add("tray-new-task", "New Task");
  separator();
  add("tray-open", "Open QuorelDocs");
  separator();
  add("tray-autostart", "Open at Login", true);
  setAutostartCheck(s, readAutostart(s));
  separator();
  add("tray-quit", "Quit QuorelDocs");
  gtk_widget_show_all(menu);

  s.indicator = app_indicator_new_with_path(kAppIdentifier, "quorel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            trayIconDir().c_str());
  app_indicator_set_title(s.indicator, kProductName);
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(s.indicator, GTK_MENU(menu));
}

// --- smoke test ---------------------------------------------------------------------------

void onSmokeResult(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string text;
  if (value) {
    char* str = jsc_value_to_string(value);
    text = str ? str : "";
    g_free(str);
    g_object_unref(value);
  } else {
    text = std::string("script failed: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
  }
  std::cout << text << std::endl;
  Json j = parseJsonOrDiscarded(text);
  bool ok = j.is_object() && j.value("rendered", false) && j.contains("reply") && j["reply"].value("ok", false) &&
            j["reply"]["value"].value("appVersion", "") == kAppVersion;
  s->exitCode = ok ? 0 : 1;
  if (s->main) gtk_widget_destroy(GTK_WIDGET(s->main->window));
}

void onSmokeLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static const char* script = R"JS(
    const until = Date.now() + 20000;
    const root = () => document.getElementById('root');
    while ((!root() || root().childElementCount === 0) && Date.now() < until)
      await new Promise((r) => setTimeout(r, 50));
    const reply = JSON.parse(await window.webkit.messageHandlers.quorel.postMessage(
      { kind: 'invoke', command: 'host_get_desktop_runtime_info', args: {} }));
    return JSON.stringify({ rendered: !!root() && root().childElementCount > 0, secure: window.isSecureContext, reply });
  )JS";
  webkit_web_view_call_async_javascript_function(view, script, -1, nullptr, nullptr, nullptr, nullptr, onSmokeResult,
                                                 data);
}

}  // namespace

namespace {
Shell* gShell = nullptr;

// Runs fn on the GTK thread and waits for it (directly when already there).
template <typename T>
T onGtkThread(std::function<T()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  } job{std::move(fn), {}};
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
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  s.dispatcher = &dispatcher;
  s.options = options;
  loadWindowState(s);

  s.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(s.context, "quorel", onSchemeRequest, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorel");

  // Host events reach every open page, delivered on the GTK thread.
  dispatcher.addSink([](const std::string& name, const std::string& payload) {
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
  if (options.smokeTest) {
    g_signal_connect(s.main->view, "load-changed", G_CALLBACK(onSmokeLoad), &s);
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          std::cerr << "smoke test timed out\n";
          s.exitCode = 1;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  presentWindow(s.main);
  gtk_main();
  return s.exitCode;
}

}  // namespace quorel::host
