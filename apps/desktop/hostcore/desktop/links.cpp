/*
 * Hands links to a browser and paths to the file manager, with each system call behind a
 * LinkLauncher function that returns an error text, empty on success. A link is first parsed and
 * rebuilt by checkUrl, then goes to the default handler or to a browser found on PATH at that
 * moment. A path is first checked against the approved folders, then offered to the file manager
 * over the session bus, with xdg-open as the second try. Failures of these launches are logged and
 * thrown; requests refused by the checks are thrown without a log entry.
 */
#include "apps/desktop/hostcore/desktop/links.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "apps/desktop/hostcore/files/folder_roots.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"

namespace quorel::host {
namespace fs = std::filesystem;

namespace {

// The order of commands is the order of preference: a later name is tried only when no folder
// holds an earlier one.
struct BrowserRow {
  const char* id;
  const char* label;
  std::vector<const char*> commands;
};

const std::vector<BrowserRow>& browserTable() {
  static const std::vector<BrowserRow> rows = {
      {"edge", "Microsoft Edge", {"microsoft-edge", "microsoft-edge-stable"}},
      {"chrome", "Google Chrome", {"google-chrome", "google-chrome-stable"}},
      {"chromium", "Chromium", {"chromium", "chromium-browser"}},
      {"firefox", "Firefox", {"firefox", "firefox-esr"}},
      {"brave", "Brave", {"brave-browser", "brave"}},
      {"vivaldi", "Vivaldi", {"vivaldi", "vivaldi-stable"}},
  };
  return rows;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Takes over err and frees it, so the caller must not touch the pointer afterwards. A null err
// gives the fallback text.
std::string gerrorText(GError* err, const char* fallback) {
  std::string t = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return t;
}

// The pointers borrow the text of argv, which must stay alive and unchanged while the result is in
// use. GLib finds the end of the arguments by the closing null.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<BrowserRecord> detectBrowsers(const char* pathEnv) {
  std::vector<BrowserRecord> out;
  if (pathEnv == nullptr) return out;
  std::vector<std::string> dirs;
  std::string all(pathEnv);
  size_t start = 0;
  for (;;) {
    size_t colon = all.find(':', start);
    std::string dir = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Relative entries (and the empty one, meaning the working folder) would run
    // whatever happens to lie in the current folder.
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const auto& row : browserTable()) {
    bool found = false;
    // Names are the outer loop and folders the inner one, so firefox in the second folder wins
    // over firefox-esr in the first.
    for (const char* cmd : row.commands) {
      for (const auto& dir : dirs) {
        fs::path candidate = fs::path(dir) / cmd;
        struct stat st {};
        // A folder usually has its execute bit set too, so access alone would accept a folder
        // named like a browser. stat follows symbolic links, so a link to a program counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          out.push_back({row.id, row.label, cmd, candidate.string()});
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
  return out;
}

LinkLauncher LinkLauncher::system() {
  LinkLauncher l;
  l.spawnDetached = [](const std::vector<std::string>& argv) -> std::string {
    auto args = cArgv(argv);
    GError* err = nullptr;
    // There is no PATH search here: argv[0] must already be the absolute path that detectBrowsers
    // found.
    GSpawnFlags flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    // Without DO_NOT_REAP_CHILD GLib starts it through an intermediate child, so
    // nothing is left to reap here.
    if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, &err))
      return gerrorText(err, "Failed to start the browser");
    return {};
  };
  l.openDefault = [](const std::string& uri) -> std::string {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
      return gerrorText(err, "No application is registered for this link");
    return {};
  };
  l.fileManager = [](const std::string& method, const std::string& uri) -> std::string {
    GError* err = nullptr;
    // The returned reference is the caller's own and is dropped after the call, on success and
    // failure alike.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) return gerrorText(err, "No session bus");
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Blocks the calling thread for up to 5000 ms. The call takes over the floating parameter
    // variant, so only the reply is left to free.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        method.c_str(), g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (reply == nullptr) return gerrorText(err, "File manager did not answer");
    g_variant_unref(reply);
    return {};
  };
  l.runAndWait = [](const std::vector<std::string>& argv) -> std::pair<int, std::string> {
    auto args = cArgv(argv);
    GError* err = nullptr;
    gint status = 0;
    // The PATH search is needed because the caller passes the bare name xdg-open.
    GSpawnFlags flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                 G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status, &err))
      return {-1, gerrorText(err, "Failed to start the file manager")};
    // A child ended by a signal is reported as 128 plus its number, as shells do: signal 9 gives
    // 137, so it cannot pass for a success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), {}};
  };
  return l;
}

// roots is kept by reference and must outlive this object; log may be null, which turns logging
// off.
Links::Links(AllowedFolderRootsState& roots, const NativeLog* log, LinkLauncher launcher)
    : roots_(roots), log_(log), launcher_(std::move(launcher)) {}

std::vector<BrowserRecord> Links::listInstalledBrowsers() const { return detectBrowsers(std::getenv("PATH")); }

std::string Links::checkUrl(const std::string& url) {
  GError* err = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), &err);
  if (uri == nullptr) throw std::runtime_error("Desktop URL is invalid: " + gerrorText(err, "invalid URL"));
  // A copy, because the error text below still needs the scheme after the URI has been released.
  std::string scheme = g_uri_get_scheme(uri);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    g_uri_unref(uri);
    throw std::runtime_error(
        "QuorelDocs only opens http, https, mailto, and tel URLs externally. Received unsupported scheme: " + scheme);
  }
  // Host names are case-insensitive; print them in lower case as browsers do.
  const char* host = g_uri_get_host(uri);
  std::string lowerHost = host ? host : "";
  std::transform(lowerHost.begin(), lowerHost.end(), lowerHost.begin(), [](unsigned char c) { return std::tolower(c); });
  GUri* rebuilt = g_uri_build(g_uri_get_flags(uri), scheme.c_str(), g_uri_get_userinfo(uri),
                              host ? lowerHost.c_str() : nullptr, g_uri_get_port(uri), g_uri_get_path(uri),
                              g_uri_get_query(uri), g_uri_get_fragment(uri));
  gchar* text = g_uri_to_string(rebuilt);
  std::string out(text);
  g_free(text);
  g_uri_unref(rebuilt);
  g_uri_unref(uri);
  return out;
}

void Links::openExternalUrl(const std::string& rawUrl, const std::optional<std::string>& app) const {
  // Comes before the browser choice, so an unsupported scheme is refused whichever app is named.
  // From here on only the rebuilt URL is launched and logged, not the raw text.
  std::string url = checkUrl(rawUrl);
  // An app made up only of blanks counts as none and selects the default handler.
  std::string chosen = app ? trim(*app) : std::string();
  std::string error;
  std::string via;
  if (!chosen.empty()) {
    const BrowserRecord* match = nullptr;
    // This list must live as long as match, which points into it. The name is compared with the
    // command found, such as firefox-esr, not with the id or label.
    auto browsers = listInstalledBrowsers();
    for (const auto& b : browsers)
      if (b.openWith == chosen) match = &b;
    if (match == nullptr)
      throw std::runtime_error("QuorelDocs will only open links with a detected browser. \"" + chosen +
                               "\" is not a recognised installed browser.");
    error = launcher_.spawnDetached({match->executable, url});
    via = match->openWith;
  } else {
    error = launcher_.openDefault(url);
  }
  if (!error.empty()) {
    if (log_) log_->append("error", "external-url", "Failed to open external URL", url + " \u2014 " + error);
    throw std::runtime_error(error);
  }
  if (log_) log_->append("info", "external-url", "Opened external URL", via.empty() ? url : url + " via " + via);
}

void Links::openPathInFileManager(const std::string& path) const {
  // A relative path would be judged against the working folder, not the page's.
  checkPathText(path);
  // Only the containment check takes the roots lock; the file system is asked without
  // it, so a stuck mount holds up only this call.
  fs::path normalized = normalizeForComparison(path);
  // The data directory is accepted without asking the roots, so it can be shown even when no
  // folder has been approved.
  bool own = ownDataDir && isSameOrBelow(normalized, normalizeForComparison(*ownDataDir));
  if (!own && !roots_.containingRoot(normalized)) throw std::runtime_error(kErrOutsideRoots);
  if (afterCheckForTests) afterCheckForTests();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("Desktop path does not exist.");
  bool isDir = S_ISDIR(st.st_mode);
  std::error_code ec;
  // Resolves links and dot segments, so root/folder/../folder is shown and logged as root/folder.
  // If resolving fails, the path is used as given.
  fs::path canonical = fs::canonical(path, ec);
  std::string target = ec ? path : canonical.string();
  std::string error;
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  std::string fileUri = uri ? uri : "";
  g_free(uri);
  // A file is shown selected in its folder; a folder is opened itself.
  std::string dbusError = fileUri.empty() ? "not a local path" : launcher_.fileManager(isDir ? "ShowFolders" : "ShowItems", fileUri);
  // The bus error is dropped here: once xdg-open succeeds the whole call counts as a success, and
  // otherwise its own error is reported.
  if (!dbusError.empty()) {
    // xdg-open would open a file in its application instead of revealing it, so it is given the
    // parent folder.
    std::string folder = isDir ? target : fs::path(target).parent_path().string();
    auto [status, startError] = launcher_.runAndWait({"xdg-open", folder});
    if (!startError.empty())
      error = startError;
    else if (status != 0)
      error = "xdg-open exited with status code " + std::to_string(status) + ".";
  }
  if (!error.empty()) {
    if (log_) log_->append("error", "paths", "Failed to open path in file manager", target + " \u2014 " + error);
    throw std::runtime_error(error);
  }
  if (log_) log_->append("info", "paths", "Opened path in file manager", target);
}

}  // namespace quorel::host
