// The WebKit side of the command bridge: messages from the pages, replies and events
// back to them, and the window smoke test that drives one call through it.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/hostcore/app_paths.hpp"
#include "core/base/json.hpp"
#include "core/bridge/dispatcher.hpp"
#include "shell_internal.hpp"

namespace quorel::host::shell {

// Moves text between the pages and the dispatcher, and holds the window smoke test.
// onScriptMessage turns a message into a command, a page event or a window action and keeps a
// PendingReply until the answer is known; the answer to a command passes through answerLater,
// which brings it to the GTK thread. In the other direction deliverEvent goes through runScript.
// The smoke test is a chain of callbacks from onSmokeLoad to onSmokeResult and, if asked for, the
// screenshot steps.
void runScript(WebKitWebView* view, const char* body, const std::map<std::string, std::string>& args) {
  if (view == nullptr) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // Each key becomes a variable name in body and each value a string, so the text of an argument
  // is never parsed as script.
  for (const auto& [k, v] : args) g_variant_builder_add(&b, "{sv}", k.c_str(), g_variant_new_string(v.c_str()));
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// payload must be JSON text, since the page parses it. A page that has not set its hook yet loses
// the event; nothing is queued here.
void deliverEvent(Shell& s, const std::string& name, const std::string& payload) {
  static const char* body = "if (window.__quorelHostEvent) window.__quorelHostEvent(name, JSON.parse(payload));";
  for (AppWindow* w : {s.main, s.capture})
    if (w && w->view) runScript(w->view, body, {{"name", name}, {"payload", payload}});
}

namespace {

// Holds one reference to each object, because the answer may come after the signal handler has
// returned. finishReply gives both back and deletes the struct, so it must run exactly once for
// each message.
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

// Screenshots for checking screens by eye: QUOREL_SMOKE_SHOTS="DIR" and
// QUOREL_SMOKE_ROUTES="/a,/b" make the smoke test visit each route in the real window
// and save DIR/<n>.png before it ends.
struct ShotRun {
  Shell* shell;
  std::string dir;
  std::vector<std::string> routes;
  // Index into routes and also the file number, so the first picture is 0.png.
  size_t next = 0;
};

void takeNextShot(ShotRun* run);

void onShotSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<ShotRun*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string file = run->dir + "/" + std::to_string(run->next) + ".png";
  if (surface) {
    cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    std::cout << "shot " << file << " " << run->routes[run->next] << std::endl;
  } else {
    std::cerr << "snapshot failed: " << (error ? error->message : "?") << std::endl;
    if (error) g_error_free(error);
  }
  run->next += 1;
  takeNextShot(run);
}

void takeNextShot(ShotRun* run) {
  Shell* s = run->shell;
  // Ends the run when the routes are used up or the window is gone. Destroying the main window
  // makes onWindowDestroy quit the main loop, without the flush delay of a normal close.
  if (run->next >= run->routes.size() || !s->main) {
    if (s->main) gtk_widget_destroy(GTK_WIDGET(s->main->window));
    delete run;
    return;
  }
  // Changes the route inside the loaded page, without a reload; the 1500 ms below give it time to
  // draw.
  runScript(s->main->view, "history.pushState(null, '', route); dispatchEvent(new PopStateEvent('popstate'));",
            {{"route", run->routes[run->next]}});
  g_timeout_add(
      1500,
      [](gpointer d) -> gboolean {
        auto* r = static_cast<ShotRun*>(d);
        webkit_web_view_get_snapshot(r->shell->main->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, onShotSnapshot, r);
        return G_SOURCE_REMOVE;
      },
      run);
}

// True means the screenshot run now decides when the window closes; false leaves that to the
// caller.
bool startShots(Shell* s) {
  const char* dir = std::getenv("QUOREL_SMOKE_SHOTS");
  const char* routes = std::getenv("QUOREL_SMOKE_ROUTES");
  if (!dir || !routes || !s->main) return false;
  auto* run = new ShotRun{s, dir, {}};
  std::stringstream list(routes);
  // Entries that do not begin with a slash are dropped: "/a,b,/c" gives /a and /c, saved as 0.png
  // and 1.png.
  for (std::string route; std::getline(list, route, ',');)
    if (!route.empty() && route[0] == '/') run->routes.push_back(route);
  takeNextShot(run);
  return true;
}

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
  // A failed script leaves text beginning with "script failed: ", which is no JSON object, so ok
  // is false and the exit code 1. The secure field is printed but not tested.
  bool ok = j.is_object() && j.value("rendered", false) && j.contains("reply") && j["reply"].value("ok", false) &&
            j["reply"]["value"].value("appVersion", "") == kAppVersion;
  // Set before startShots or the close, since both lead to the end of the main loop.
  s->exitCode = ok ? 0 : 1;
  if (ok && startShots(s)) return;
  // Closed as a user closes it, so the page's save on leaving is exercised too.
  if (s->main) gtk_window_close(s->main->window);
}

void onSmokeLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Looks every 50 ms, for up to 20 s, whether root has a child, then goes on and reports rendered
  // as false if it still has none. The wait is shorter than the 60 s of runSmokeTestOnLoad, so an
  // empty page can still give a printed result.
  static const char* script = R"JS(
    const until = Date.now() + 20000;
    const root = () => document.getElementById('root');
    while ((!root() || root().childElementCount === 0) && Date.now() < until)
      await new Promise((r) => setTimeout(r, 50));
    const reply = JSON.parse(await window.webkit.messageHandlers.quorel.postMessage(
      { kind: 'invoke', command: 'host_get_desktop_runtime_info', args: {} }));
    // What a page writes as the window closes must reach the engine.
    window.addEventListener('pagehide', () => window.webkit.messageHandlers.quorel.postMessage(
      { kind: 'invoke', command: 'setSetting', args: { key: 'quorel:smokeClosed', value: 'saved' } }));
    return JSON.stringify({ rendered: !!root() && root().childElementCount > 0, secure: window.isSecureContext, reply });
  )JS";
  webkit_web_view_call_async_javascript_function(view, script, -1, nullptr, nullptr, nullptr, nullptr, onSmokeResult,
                                                 data);
}

}  // namespace

namespace {

// Replies go back on the GTK thread, whichever thread finished the command.
void answerLater(PendingReply* pending, CommandResult r) {
  // The result is turned into text on the calling thread, which keeps that work off the GTK thread
  // when a worker calls.
  auto* job = new std::pair<PendingReply*, std::string>(pending, replyJson(std::move(r)));
  g_main_context_invoke(
      nullptr,
      [](gpointer d) -> gboolean {
        auto* j = static_cast<std::pair<PendingReply*, std::string>*>(d);
        finishReply(j->first, j->second);
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
}

}  // namespace

// Each path hands the reply over once, to finishReply or answerLater, and returns TRUE to tell
// WebKit the message was handled.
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
  // A command that reads its arguments as text (a page body of megabytes) gets them
  // unparsed, and the parse, where one is needed, happens on a worker, not on this thread.
  if (auto call = text ? s.dispatcher->textCall(text, "invoke") : std::nullopt) {
    g_free(text);
    s.dispatcher->invoke(call->first, std::move(call->second), [pending](CommandResult r) { answerLater(pending, std::move(r)); });
    return TRUE;
  }
  // Null text is parsed as "null", which is no object, so kind stays empty and the message is
  // answered as malformed.
  Json msg = parseJsonOrDiscarded(text ? text : "null");
  g_free(text);
  std::string kind = msg.is_object() && msg.contains("kind") && msg["kind"].is_string() ? msg["kind"].get<std::string>() : "";
  if (kind == "invoke" && msg.contains("command") && msg["command"].is_string()) {
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    s.dispatcher->invoke(msg["command"].get<std::string>(), args, [pending](CommandResult r) { answerLater(pending, std::move(r)); });
  } else if (kind == "emit" && msg.contains("event") && msg["event"].is_string()) {
    std::string payload = msg.contains("payload") ? msg["payload"].dump() : "null";
    std::string err = s.dispatcher->receivePageEvent(msg["event"].get<std::string>(), payload);
    finishReply(pending, err.empty() ? std::string("{\"ok\":true}") : errorReply(err));
  } else if (kind == "window" && msg.contains("action") && msg["action"].is_string()) {
    std::string action = msg["action"].get<std::string>();
    if (action == "close") {
      // Answered before the close, which leads to the page and its view going away.
      finishReply(pending, "{\"ok\":true}");
      gtk_window_close(w->window);
    } else if (action == "activate") {
      // Brings the window forward at start; the page repeats this until it has focus.
      gtk_window_deiconify(w->window);
      gtk_widget_show(GTK_WIDGET(w->window));
      gtk_window_present(w->window);
      // Asks for attention until the window has focus; the round that finds it clears it.
      gtk_window_set_urgency_hint(w->window, !gtk_window_is_active(w->window));
      finishReply(pending, gtk_window_is_active(w->window) ? "{\"ok\":true,\"value\":true}" : "{\"ok\":true,\"value\":false}");
    } else if (action == "startDragging") {
      GdkDisplay* display = gdk_display_get_default();
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // The message carries no mouse event, so the drag starts at the pointer's present screen
      // position, with button 1 and the current time standing in for the event's own.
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

// Needs s.main to be set. The timer ends the loop directly, as a page that hangs may never answer.
// It also spans the screenshots: at 1.5 s a route, 40 routes alone take the whole 60 s.
void runSmokeTestOnLoad(Shell& s) {
  g_signal_connect(s.main->view, "load-changed", G_CALLBACK(onSmokeLoad), &s);
  g_timeout_add_seconds(
      60,
      [](gpointer d) -> gboolean {
        std::cerr << "smoke test timed out\n";
        static_cast<Shell*>(d)->exitCode = 1;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &s);
}

}  // namespace quorel::host::shell
