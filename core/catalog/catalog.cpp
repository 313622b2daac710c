/*
 * Keeps the list of workspaces for the active storage tier (local, folder or cloud) and carries
 * out operations on them. The tier is read from settings, and most operations branch on it to the
 * settings store, the folder source or the cloud API. Lists and workspace settings are stored with
 * branding images as asset id and file name, and image URLs are added on the way out. Cloud lists
 * are cached per user and refreshed in the background. The later methods pull a cloud workspace
 * into the local store, log the steps, and run the quick queries used at start.
 */
#include "core/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "core/base/base.hpp"
#include "core/cloud/url.hpp"
#include "core/model/object_model.hpp"
#include "core/model/registry.hpp"
#include "core/store/diagnostics.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "quorel/names/catalog.hpp"
#include "quorel/names/model.hpp"
#include "quorel/names/store.hpp"

namespace quorel::catalog {

namespace {

constexpr std::size_t kHydrationLogKeep = 100;
constexpr const char* kAppVersion = "0.9.1";
constexpr const char* kDiagnosticsVersion = "hydration-v5";

// Strips spaces, tabs and line ends; a string made only of these becomes empty.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A missing key, a value that is not a string and a container that is not an object all read as
// "", so callers have one case to test. An id stored as the number 5 therefore counts as no id.
std::string text(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text that does not parse, or parses to something other than an array, acts like a setting that
// was never written.
Json parseList(const std::optional<std::string>& raw) {
  if (!raw) return Json::array();
  Json v = parseJsonOrDiscarded(*raw);
  return v.is_array() ? v : Json::array();
}

Json parseObject(const std::string& raw) {
  Json v = parseJsonOrDiscarded(raw);
  return v.is_object() ? v : Json::object();
}

// Settings of a `workspaces` record: `settings_json` (text or object), also read as
// `settingsJson` or `settings`.
Json recordSettings(const Json& record) {
  // The first key holding an object or a string decides. A null moves on to the next key, but a
  // string that does not parse ends the search with an empty object.
  for (const char* key : {"settings_json", "settingsJson", "settings"}) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) continue;
    if (it->is_object()) return *it;
    if (it->is_string()) return parseObject(it->get<std::string>());
  }
  return Json::object();
}

Json brandingOf(const Json& settings) {
  auto it = settings.find("branding");
  return it != settings.end() && it->is_object() ? *it : Json::object();
}

constexpr std::string_view kImagesPath = "/api/files/images/";

// Turns %XX into one byte and copies anything malformed as it stands: "a%2Fb%zz" gives "a/b%zz". A
// plus sign is not turned into a space.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Gives -1 for a character that is no hex digit, which the test below uses to reject the
    // escape.
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An image's asset id and file name, kept in place of its URL (written by another base
// address, or by an older version, the URL still names them).
void keepAssetOnly(Json& image, const char* idKey, const char* nameKey, const char* urlKey) {
  const std::string url = text(image, urlKey);
  const size_t at = url.find(kImagesPath);
  // The URL is consulted only when the id or the name is missing, so values already stored win.
  // For "/api/files/images/a1/logo%20x.png?v=2" the rest is cut to "a1/logo%20x.png", giving the
  // id "a1" and the name "logo x.png".
  if (at != std::string::npos && (text(image, idKey).empty() || text(image, nameKey).empty())) {
    std::string_view rest = std::string_view(url).substr(at + kImagesPath.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    // Both parts must be non-empty; with "a1/" or "/x.png" the two fields stay as they were.
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size()) {
      image[idKey] = percentDecoded(rest.substr(0, slash));
      image[nameKey] = percentDecoded(rest.substr(slash + 1));
    }
  }
  // Blanks the key only where it exists, so an image without a URL does not gain one.
  if (image.contains(urlKey)) image[urlKey] = "";
}

// Makes the URL from the id and the name, and leaves the image untouched if either is missing.
void showAsset(Json& image, const char* idKey, const char* nameKey, const char* urlKey, const std::string& ws,
               const std::string& base) {
  const std::string id = text(image, idKey), name = text(image, nameKey);
  if (id.empty() || name.empty()) return;
  // Each part encoded: a file name cannot reach another path of the service.
  const std::string path = std::string(kImagesPath) + cloud::encodeUriComponent(id) + "/" + cloud::encodeUriComponent(name);
  // The workspace id travels in the URL's fragment, the part after '#', which clients do not send
  // with an HTTP request. The reader of the URL can tell from it which workspace the image belongs
  // to.
  const std::string ref = jsStringify(Json{{"v", 1}, {"workspaceId", ws}, {"kind", "image"}});
  image[urlKey] = (base.empty() ? path : cloud::joinUrl(base, path)) + "#quorel-asset=" + cloud::encodeUriComponent(ref);
}

// Calls each once for the logo, whose keys lie directly in the branding object, and once for the
// nested sidebarBg, which uses other key names. It changes a copy, so the caller's settings stay
// as they were; settings that are not an object become an empty one.
template <class F>
Json withBrandingImages(const Json& settingsIn, F&& each) {
  Json settings = settingsIn.is_object() ? settingsIn : Json::object();
  auto b = settings.find("branding");
  if (b == settings.end() || !b->is_object()) return settings;
  each(*b, "logoAssetId", "logoFileName", "logoUrl");
  auto bg = b->find("sidebarBg");
  if (bg != b->end() && bg->is_object()) each(*bg, "assetId", "fileName", "url");
  return settings;
}

}  // namespace

// Settings as stored: branding images by asset id and file name only.
Json storedSettings(const Json& settings) { return withBrandingImages(settings, keepAssetOnly); }

// Settings as shown: branding image URLs made again on the service's current address.
Json shownSettings(const Json& settings, const std::string& workspaceId, const std::string& apiBase) {
  // Stripping first recovers the id and name from an old URL, so the new one can be built even for
  // settings saved with a URL alone. An image that yields no id or name ends with an empty URL if
  // it had one.
  return withBrandingImages(storedSettings(settings), [&](Json& image, const char* idKey, const char* nameKey, const char* urlKey) {
    showAsset(image, idKey, nameKey, urlKey, workspaceId, apiBase);
  });
}

namespace {

// The common shape of a workspace in the lists. The branding is a copy taken out of the settings,
// so code that replaces an entry's settings must replace its branding too.
Json entry(const std::string& id, const std::string& name, const std::string& role, const Json& settings) {
  return Json{{"id", id},
              {"name", name.empty() ? kDefaultWorkspaceName : name},
              {"slug", id},
              {"role", role},
              {"settings", settings},
              {"branding", brandingOf(settings)}};
}

// A filter value for the records API: backslashes escaped before quotes.
std::string quoted(const std::string& value) {
  // The value a"b comes out as "a\"b", so a quote inside an id stays part of the literal and does
  // not end it. The surrounding quotes are included in the result.
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out + "\"";
}

// An empty id never matches, so an unset setting can be passed in directly and simply counts as
// not found.
bool containsId(const std::vector<Json>& entries, const std::string& id) {
  return !id.empty() &&
         std::any_of(entries.begin(), entries.end(), [&](const Json& e) { return text(e, "id") == id; });
}

// Measured on the steady clock, so a change of the system time does not distort durations.
double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

bool isTier(const std::string& tier) { return tier == kTierLocal || tier == kTierFolder || tier == kTierCloud; }

// Guesses the tier from what earlier use left in the settings. The last workspace decides if it is
// known: with last "w1", folder workspace "w2" and "w1" in the local list, the result is local. If
// last is empty or unknown, a folder workspace wins over local ones, and with neither the tier is
// cloud.
std::string deriveTier(const store::SettingsStore* settings) {
  if (!settings) return kTierCloud;
  const std::string last = trim(settings->getOr(names::kSettingLastWorkspace, ""));
  const std::string folderWs = trim(settings->getOr(names::kSettingFolderWorkspace, ""));
  std::set<std::string> local;
  for (const auto& e : parseList(settings->get(names::kSettingLocalWorkspaceCatalog)))
    if (!text(e, "id").empty()) local.insert(text(e, "id"));
  // The default local workspace counts even when the catalog list is empty or cannot be parsed.
  if (const auto def = trim(settings->getOr(names::kSettingLocalWorkspace, "")); !def.empty()) local.insert(def);
  if (!last.empty() && last == folderWs) return kTierFolder;
  if (!last.empty() && local.count(last)) return kTierLocal;
  if (!folderWs.empty()) return kTierFolder;
  if (!local.empty()) return kTierLocal;
  return kTierCloud;
}

WorkspaceCatalog::WorkspaceCatalog(CatalogContext ctx) : ctx_(std::move(ctx)) {}

std::string WorkspaceCatalog::get(const char* key) { return trim(ctx_.settings->getOr(key, "")); }

// The context supplies getters rather than objects, so the API is asked for anew on each call.
// Callers must expect null, which stands for no cloud here.
CloudCatalogApi* WorkspaceCatalog::cloud() { return ctx_.cloud ? ctx_.cloud() : nullptr; }
FolderCatalogSource* WorkspaceCatalog::folder() { return ctx_.folder ? ctx_.folder() : nullptr; }

// A valid stored tier is returned as is. Otherwise it is derived and stored, so later changes to
// the settings it was derived from no longer move it. The lock keeps two first callers from
// deriving it side by side. Unlike setTier, this sends no event.
std::string WorkspaceCatalog::tier() {
  std::lock_guard lock(mu_);
  const std::string stored = get(names::kSettingSyncTier);
  if (isTier(stored)) return stored;
  const std::string derived = deriveTier(ctx_.settings);
  ctx_.settings->set(names::kSettingSyncTier, derived);
  return derived;
}

// An unknown name throws before anything is written, so the stored tier and the listeners stay as
// they were.
void WorkspaceCatalog::setTier(const std::string& tier) {
  if (!isTier(tier)) throw EngineError("Unknown storage tier: " + tier);
  ctx_.settings->set(names::kSettingSyncTier, tier);
  ctx_.bus->emit(names::kSyncTierChanged, Json(tier));
}

void WorkspaceCatalog::emitCatalogChanged() { ctx_.bus->emit(names::kWorkspaceCatalogChanged); }

// Caller's values replace defaults key by key at the top level. An initial hiddenObjectTypes list
// therefore takes the place of the default list and is not merged with it.
Json WorkspaceCatalog::defaultSettings(const Json& initialSettings) {
  Json settings = Json::object();
  settings["hiddenObjectTypes"] = model::builtinRegistry().value("defaultHiddenOnCreate", Json::array());
  if (initialSettings.is_object())
    for (auto& [k, v] : initialSettings.items()) settings[k] = v;
  return settings;
}

// ---- local tier ----

Json WorkspaceCatalog::localSettings(const std::string& id, const Json& fallback) {
  // Looks in three places: the key suffixed with this id, then the plain key, which is read only
  // for the default local workspace, then the fallback. Text that does not parse to an object
  // falls through to the next place.
  if (auto raw = ctx_.settings->get(std::string(names::kSettingLocalWorkspaceSettings) + ":" + id)) {
    Json s = parseJsonOrDiscarded(*raw);
    if (s.is_object()) return s;
  }
  if (id == get(names::kSettingLocalWorkspace))
    if (auto raw = ctx_.settings->get(names::kSettingLocalWorkspaceSettings)) {
      Json s = parseJsonOrDiscarded(*raw);
      if (s.is_object()) return s;
    }
  return fallback.is_object() ? fallback : Json::object();
}

// Rebuilds the entries from the stored list and writes nothing. Settings saved under a workspace's
// own key take precedence over those embedded in the list, so a writer has to update both.
std::vector<Json> WorkspaceCatalog::readLocalCatalog() {
  std::vector<Json> out;
  std::set<std::string> seen;
  for (const auto& e : parseList(ctx_.settings->get(names::kSettingLocalWorkspaceCatalog))) {
    const std::string id = trim(text(e, "id"));
    // Ids are trimmed before the comparison, so "a" and " a " are the same workspace and the first
    // one stays.
    if (id.empty() || !seen.insert(id).second) continue;
    const Json settings = localSettings(id, e.is_object() ? e.value("settings", Json::object()) : Json::object());
    out.push_back(entry(id, trim(text(e, "name")), "owner", settings));
  }
  return out;
}

// Stores entries without their branding, which entry() derives again from the settings on reading.
// Entries must carry id, name and settings. Unchanged text is not written again, which matters
// because loadLocal calls this on each load.
void WorkspaceCatalog::writeLocalCatalog(const std::vector<Json>& entries) {
  Json list = Json::array();
  for (const auto& e : entries)
    list.push_back(Json{{"id", e["id"]}, {"name", e["name"]}, {"slug", e["id"]}, {"role", "owner"}, {"settings", e["settings"]}});
  const std::string textNow = jsStringify(list);
  if (ctx_.settings->getOr(names::kSettingLocalWorkspaceCatalog, "") != textNow)
    ctx_.settings->set(names::kSettingLocalWorkspaceCatalog, textNow);
}

// Reads the local list and makes sure there is one workspace and one active id. The lock spans
// reading and writing, so two loads at first start cannot each create a workspace.
std::vector<Json> WorkspaceCatalog::loadLocal(std::string& active, const std::string& firstName) {
  std::lock_guard lock(localCatalogMu_);
  auto entries = readLocalCatalog();
  if (entries.empty()) {
    // A stored default id is reused when the list is empty, so settings saved under that id still
    // apply. A new id is made only when there is none.
    std::string id = get(names::kSettingLocalWorkspace);
    if (id.empty()) {
      id = ctx_.random ? newId(*ctx_.random) : newId();
      ctx_.settings->set(names::kSettingLocalWorkspace, id);
    }
    const std::string name = trim(firstName);
    entries.push_back(entry(id, name.empty() ? kDefaultWorkspaceName : name, "owner", localSettings(id, defaultSettings(Json::object()))));
  }
  const std::string last = get(names::kSettingLastWorkspace), def = get(names::kSettingLocalWorkspace);
  // Prefers the last workspace, then the default, then the first in the list. With entries "a" and
  // "b", last "x" and default "b", the active one is "b", and "b" is then stored as the last
  // workspace.
  active = containsId(entries, last) ? last : containsId(entries, def) ? def : text(entries.front(), "id");
  writeLocalCatalog(entries);
  if (last != active) ctx_.settings->set(names::kSettingLastWorkspace, active);
  // Only a missing default is filled in. Opening another workspace does not change an existing one
  // here.
  if (def.empty()) ctx_.settings->set(names::kSettingLocalWorkspace, active);
  return entries;
}

// ---- folder tier ----

std::vector<Json> WorkspaceCatalog::loadFolder(std::string& active) {
  std::vector<Json> entries;
  // Workspaces with a blank or repeated id are left out, and the first of a repeated id stays.
  if (auto* source = folder(); source && source->available()) {
    for (const auto& w : source->workspaces()) {
      const std::string id = trim(text(w, "id"));
      if (id.empty() || containsId(entries, id)) continue;
      entries.push_back(entry(id, trim(text(w, "name")), "owner", w.value("settings", Json::object())));
    }
  }
  const std::string folderWs = get(names::kSettingFolderWorkspace), last = get(names::kSettingLastWorkspace);
  if (entries.empty() && !folderWs.empty()) {
    // No folder reader (or an empty folder): the workspace this device last used.
    entries.push_back(entry(folderWs, get(names::kSettingFolderWorkspaceName), "owner", Json::object()));
  }
  // Returns before any setting is touched, so active stays empty and the last workspace remains
  // stored.
  if (entries.empty()) return entries;
  // The folder's own workspace comes before the last one used, since last may still name a
  // workspace from another tier. Both settings are then brought in line with the choice.
  active = containsId(entries, folderWs) ? folderWs : containsId(entries, last) ? last : text(entries.front(), "id");
  if (last != active) ctx_.settings->set(names::kSettingLastWorkspace, active);
  if (folderWs != active) ctx_.settings->set(names::kSettingFolderWorkspace, active);
  // Keeps a copy of the active name in the settings. The fallback above uses it to label the
  // workspace when the folder cannot be read.
  for (const auto& e : entries)
    if (text(e, "id") == active && get(names::kSettingFolderWorkspaceName) != text(e, "name"))
      ctx_.settings->set(names::kSettingFolderWorkspaceName, text(e, "name"));
  return entries;
}

// ---- cloud tier ----

std::vector<Json> WorkspaceCatalog::readCloudCache(const std::string& userId) {
  // The setting's key ends in the user id, so each account has its own list on the same device.
  std::vector<Json> out;
  for (const auto& e : parseList(ctx_.settings->get(std::string(names::kSettingCloudWorkspaceCatalog) + userId)))
    if (!text(e, "id").empty()) out.push_back(e);
  return out;
}

// Identical text returns without an event. loadCloud starts a refresh on a cached read, so if
// listeners load again on the event, the chain ends as soon as the service's answer matches the
// cache.
void WorkspaceCatalog::writeCloudCache(const std::string& userId, const std::vector<Json>& entries) {
  const std::string key = std::string(names::kSettingCloudWorkspaceCatalog) + userId;
  const std::string textNow = jsStringify(Json(entries));
  if (ctx_.settings->getOr(key, "") == textNow) return;
  ctx_.settings->set(key, textNow);
  emitCatalogChanged();
}

// Asks for the user's memberships first and then for the workspaces they name, because the role is
// in one collection and the name and settings are in the other.
std::vector<Json> WorkspaceCatalog::fetchCloud(CloudCatalogApi& api, const std::string& userId) {
  const auto members = api.list("workspace_members", "user_id = " + quoted(userId));
  // A workspace with several memberships is listed once, with the role of the first.
  std::vector<std::pair<std::string, std::string>> roles;  // (workspace, role) in membership order
  for (const auto& m : members) {
    const std::string ws = text(m, "workspace_id");
    if (!ws.empty() && std::none_of(roles.begin(), roles.end(), [&](auto& r) { return r.first == ws; }))
      roles.emplace_back(ws, text(m, "role"));
  }
  // Without this return the second request would go out with an empty filter.
  if (roles.empty()) return {};
  std::string filter;
  // For workspaces a and b this gives: id = "a" || id = "b".
  for (const auto& [ws, _] : roles) filter += (filter.empty() ? "" : " || ") + std::string("id = ") + quoted(ws);
  std::vector<Json> out;
  const auto records = api.list("workspaces", filter);
  // Looping over the roles on the outside keeps membership order, whatever order the records came
  // in. A workspace the service did not return is dropped, and a role other than "owner" becomes
  // "member".
  for (const auto& [ws, role] : roles)
    for (const auto& r : records)
      if (text(r, "id") == ws) out.push_back(entry(ws, trim(text(r, "name")), role == "owner" ? "owner" : "member", recordSettings(r)));
  return out;
}

// Chooses between no user, a cached list and a blocking fetch, and reports the choice in source. A
// cached list is returned without waiting for the service; only a user without one waits.
std::vector<Json> WorkspaceCatalog::loadCloud(std::string& active, std::string& source, std::optional<std::string>& user) {
  auto* api = cloud();
  user = api ? api->userId() : std::nullopt;
  if (!user || user->empty()) {
    source = "none";
    return {};
  }
  const auto started = std::chrono::steady_clock::now();
  auto cached = readCloudCache(*user);
  std::vector<Json> entries;
  // With an invalid session the cached list is still shown, but no refresh is queued.
  if (!cached.empty() && !api->sessionValid()) {
    entries = cached;
    source = "cache";
  } else if (!cached.empty()) {
    entries = cached;
    source = "cache";
    if (ctx_.diagnostics)
      ctx_.diagnostics->recordPerformance("workspaceCatalogCachedRead", "cache", "ok", msSince(started), "", entries.size());
    // Shown at once; the service's answer replaces it when it differs.
    const std::string uid = *user;
    // The task asks for the API again and compares the user, because the account may have changed
    // before it runs. Without that check one user's list could be stored under another's key. The
    // id is captured by value, since this call will have returned by then.
    refresher_.post([this, uid] {
      try {
        if (auto* a = cloud(); a && a->userId() == uid) writeCloudCache(uid, fetchCloud(*a, uid));
      } catch (const std::exception& e) {
        if (ctx_.diagnostics) ctx_.diagnostics->record("warn", "workspace", "catalog:refreshFailed", Json{{"error", e.what()}});
      }
    });
  } else {
    source = "cloud";
    try {
      entries = fetchCloud(*api, *user);
      writeCloudCache(*user, entries);
      if (ctx_.diagnostics)
        ctx_.diagnostics->recordPerformance("workspaceCatalogBlockingFetch", "cloud", "ok", msSince(started), "", entries.size());
    } catch (const std::exception& e) {
      // The error may come from writing the cache after the fetch had already filled entries, so
      // they are cleared to give one plain outcome. The source stays "cloud", which lets callers
      // tell a failed or empty answer from "none", where nobody is signed in.
      entries.clear();
      if (ctx_.diagnostics)
        ctx_.diagnostics->recordPerformance("workspaceCatalogBlockingFetch", "cloud", "error", msSince(started), "", 0);
    }
  }
  if (entries.empty()) return entries;
  const std::string last = get(names::kSettingLastWorkspace);
  active = containsId(entries, last) ? last : text(entries.front(), "id");
  if (last != active) ctx_.settings->set(names::kSettingLastWorkspace, active);
  return entries;
}

// The entry point for screens: settles the tier, loads its list and returns it with the active id,
// the user and the source. It can also write settings, since the loaders store the active
// workspace they settle on.
Json WorkspaceCatalog::load(const std::string& firstName) {
  const std::string t = tier();
  std::string active, source = t;
  std::optional<std::string> user;
  // Local and folder results carry the user too; loadCloud sets it again for its own tier.
  if (auto* api = cloud()) user = api->userId();
  std::vector<Json> entries;
  if (t == kTierLocal) entries = loadLocal(active, firstName);
  else if (t == kTierFolder) entries = loadFolder(active);
  else entries = loadCloud(active, source, user);
  if (entries.empty() && t != kTierCloud) source = "none";
  // Done after the loaders have stored their lists, so the generated image URLs go into the answer
  // and not into the stored lists.
  for (auto& e : entries) e = shown(e);
  return Json{{"tier", t},
              {"workspaces", entries},
              {"activeWorkspaceId", active.empty() ? Json() : Json(active)},
              {"userId", user ? Json(*user) : Json()},
              {"source", source}};
}

// Makes no cloud request, and for the cloud tier gives an empty list without a user. The folder
// tier goes through loadFolder, which may update the active workspace settings even though this
// looks like a plain read.
std::vector<Json> WorkspaceCatalog::cachedEntries() {
  const std::string t = tier();
  if (t == kTierLocal) return readLocalCatalog();
  if (t == kTierFolder) {
    std::string active;
    return loadFolder(active);
  }
  auto* api = cloud();
  const auto user = api ? api->userId() : std::nullopt;
  return user ? readCloudCache(*user) : std::vector<Json>{};
}

// Gives the API and the user together, or throws NOT_AUTHENTICATED, so the cloud branches below
// need no null checks.
CloudCatalogApi& WorkspaceCatalog::signedIn(std::string& userId) {
  auto* api = cloud();
  const auto user = api ? api->userId() : std::nullopt;
  if (!user || user->empty()) throw EngineError(messages::kNotAuthenticated, "NOT_AUTHENTICATED");
  userId = *user;
  return *api;
}

// ---- operations ----

Json WorkspaceCatalog::createWorkspace(const std::string& rawName, bool skipExamples, bool activate,
                                       const Json& initialSettings, const std::optional<std::string>& givenId) {
  (void)skipExamples;  // new workspaces start empty; there is no example content
  const std::string name = trim(rawName);
  if (name.empty()) throw EngineError(messages::kNameRequired);
  // Image URLs are stripped before the settings go to any of the tiers.
  const Json settings = storedSettings(defaultSettings(initialSettings));
  const std::string t = tier();
  // Without a given id a new one is made here for all tiers. The folder source and the cloud
  // service may still answer with a different one, which then replaces it.
  std::string id = givenId ? *givenId : (ctx_.random ? newId(*ctx_.random) : newId());
  if (t == kTierLocal) {
    // Held only for this branch, so it is released before the event and the switch further down.
    std::lock_guard lock(localCatalogMu_);
    auto entries = readLocalCatalog();
    if (containsId(entries, id)) throw EngineError("A workspace with this id already exists.");
    entries.push_back(entry(id, name, "owner", settings));
    // Written under the workspace's own key as well as in the list, because readLocalCatalog looks
    // at that key first.
    ctx_.settings->set(std::string(names::kSettingLocalWorkspaceSettings) + ":" + id, jsStringify(settings));
    writeLocalCatalog(entries);
  } else if (t == kTierFolder) {
    auto* source = folder();
    if (!source || !source->available()) throw EngineError(messages::kFolderUnavailable);
    id = source->createWorkspace(id, name, settings);
  } else {
    std::string user;
    auto& api = signedIn(user);
    Json body = {{"name", name}};
    // The id is sent only when the caller chose it; otherwise the service may assign its own, and
    // the one in its answer is used.
    if (givenId) body["id"] = id;
    const Json created = api.create("workspaces", body);
    id = text(created, "id").empty() ? id : text(created, "id");
    // A workspace without a membership would not appear in fetchCloud, which starts from
    // memberships. If the membership cannot be created, the workspace is removed again. An error
    // during that removal is swallowed, so the caller gets the first one.
    try {
      api.create("workspace_members", Json{{"workspace_id", id}, {"user_id", user}, {"role", "owner"}});
    } catch (...) {
      try {
        api.remove("workspaces", id);
      } catch (...) {
      }
      throw;
    }
    api.update("workspaces", id, Json{{"settings_json", jsStringify(settings)}});
    writeCloudCache(user, fetchCloud(api, user));
  }
  // A workspace made on this device starts at the current record format.
  ctx_.settings->set("quorel:schema:migrated:" + id, std::to_string(model::kCurrentFormatVersion));
  emitCatalogChanged();
  // Switching comes after the workspace is stored, since on the folder tier it looks the name up
  // in the list.
  if (activate) switchWorkspace(id);
  return shown(entry(id, name, "owner", settings));
}

// The trimmed name must not be empty. The local tier throws for an unknown id, while the other
// tiers leave that check to the folder source or the service.
void WorkspaceCatalog::renameWorkspace(const std::string& id, const std::string& rawName) {
  const std::string name = trim(rawName);
  if (name.empty()) throw EngineError(messages::kNameRequired);
  const std::string t = tier();
  if (t == kTierLocal) {
    std::lock_guard lock(localCatalogMu_);
    auto entries = readLocalCatalog();
    bool found = false;
    for (auto& e : entries)
      if (text(e, "id") == id) {
        e["name"] = name;
        found = true;
      }
    if (!found) throw EngineError("Workspace not found.");
    writeLocalCatalog(entries);
  } else if (t == kTierFolder) {
    auto* source = folder();
    if (!source || !source->available()) throw EngineError(messages::kFolderUnavailable);
    source->renameWorkspace(id, name);
    // The saved copy of the name follows only if this is the current folder workspace; it belongs
    // to no other.
    if (get(names::kSettingFolderWorkspace) == id) ctx_.settings->set(names::kSettingFolderWorkspaceName, name);
  } else {
    std::string user;
    auto& api = signedIn(user);
    api.update("workspaces", id, Json{{"name", name}});
    // After the service has accepted the name, the cached list is edited in place instead of being
    // fetched again. If the update throws, the cache keeps the old name.
    auto cached = readCloudCache(user);
    for (auto& e : cached)
      if (text(e, "id") == id) e["name"] = name;
    writeCloudCache(user, cached);
  }
  emitCatalogChanged();
}

// Records the choice without checking that the id exists; the next load replaces an id missing
// from the list.
void WorkspaceCatalog::switchWorkspace(const std::string& id) {
  const std::string t = tier();
  ctx_.settings->set(names::kSettingLastWorkspace, id);
  if (t == kTierLocal) ctx_.settings->set(names::kSettingLocalWorkspace, id);
  if (t == kTierFolder) {
    // Must be stored before cachedEntries runs. That call goes through loadFolder, which would
    // otherwise see the former folder workspace and make it active again.
    ctx_.settings->set(names::kSettingFolderWorkspace, id);
    for (const auto& e : cachedEntries())
      if (text(e, "id") == id) ctx_.settings->set(names::kSettingFolderWorkspaceName, text(e, "name"));
  }
}

void WorkspaceCatalog::clearActiveWorkspace() { ctx_.settings->remove(names::kSettingLastWorkspace); }

// The settings with image URLs for display. Code that changes settings starts from
// storedWorkspaceSettings instead.
Json WorkspaceCatalog::workspaceSettings(const std::string& id) { return shownSettings(storedWorkspaceSettings(id), id, apiBase()); }

Json WorkspaceCatalog::shown(const Json& e) {
  Json out = e;
  out["settings"] = shownSettings(e.value("settings", Json::object()), text(e, "id"), apiBase());
  // Taken from the converted settings, because the entry's own branding still has blank image
  // URLs.
  out["branding"] = brandingOf(out["settings"]);
  return out;
}

// Without a cloud API this is empty, and showAsset then produces a path without a host.
std::string WorkspaceCatalog::apiBase() {
  auto* api = cloud();
  return api ? api->baseUrl() : std::string();
}

// Looks the settings up by tier, without image URLs of its own making. An unreachable folder, a
// missing sign-in or a failed request all end in an empty object rather than an exception, so the
// result alone does not show why it is empty.
Json WorkspaceCatalog::storedWorkspaceSettings(const std::string& id) {
  try {
    const std::string t = tier();
    if (t == kTierLocal) {
      for (const auto& e : readLocalCatalog())
        if (text(e, "id") == id) return e["settings"];
      return localSettings(id, Json::object());
    }
    if (t == kTierFolder) {
      auto* source = folder();
      return source && source->available() ? source->settings(id) : Json::object();
    }
    std::string user;
    auto& api = signedIn(user);
    // The cached list answers first, and the service is asked only for a workspace it does not
    // contain.
    for (const auto& e : readCloudCache(user))
      if (text(e, "id") == id) return e.value("settings", Json::object());
    for (const auto& r : api.list("workspaces", "id = " + quoted(id))) return recordSettings(r);
  } catch (const std::exception&) {
  }
  return Json::object();
}

// Takes the lock and leaves the work to writeWorkspaceSettings, which does not lock settingsMu_
// itself because setWorkspaceSetting already holds it when calling.
void WorkspaceCatalog::replaceWorkspaceSettings(const std::string& id, const Json& settings) {
  std::lock_guard lock(settingsMu_);
  writeWorkspaceSettings(id, settings);
}

// The caller must hold settingsMu_. On the local tier localCatalogMu_ is taken inside it, and code
// needing both should keep that order to avoid a deadlock.
void WorkspaceCatalog::writeWorkspaceSettings(const std::string& id, const Json& settingsIn) {
  const Json settings = storedSettings(settingsIn);
  const std::string t = tier();
  if (t == kTierLocal) {
    std::lock_guard lock(localCatalogMu_);
    auto entries = readLocalCatalog();
    for (auto& e : entries)
      if (text(e, "id") == id) {
        // Settings and branding change together, as the branding is a copy of a part of the
        // settings.
        e["settings"] = settings;
        e["branding"] = brandingOf(settings);
      }
    // The workspace's own key is written too. With only the list updated, the next read would take
    // the old settings from this key.
    ctx_.settings->set(std::string(names::kSettingLocalWorkspaceSettings) + ":" + id, jsStringify(settings));
    writeLocalCatalog(entries);
  } else if (t == kTierFolder) {
    auto* source = folder();
    if (!source || !source->available()) throw EngineError(messages::kFolderUnavailable);
    source->writeSettings(id, settings);
  } else {
    std::string user;
    auto& api = signedIn(user);
    api.update("workspaces", id, Json{{"settings_json", jsStringify(settings)}});
    // The cache is patched after the service accepted the update, so workspaceSettings returns the
    // new values without another request.
    auto cached = readCloudCache(user);
    for (auto& e : cached)
      if (text(e, "id") == id) {
        e["settings"] = settings;
        e["branding"] = brandingOf(settings);
      }
    writeCloudCache(user, cached);
  }
  emitCatalogChanged();
}

void WorkspaceCatalog::setWorkspaceSetting(const std::string& id, const std::string& key, const Json& value) {
  // Read and written under one lock: two settings changed at once both stay.
  std::lock_guard lock(settingsMu_);
  Json settings = storedWorkspaceSettings(id);
  // Replaces the whole value of that key. A null is stored as null and does not remove the key.
  settings[key] = value;
  writeWorkspaceSettings(id, settings);
}

// Returns the first matching membership, or nothing if there is none. Request errors pass through
// to the caller.
std::optional<Json> WorkspaceCatalog::membership(CloudCatalogApi& api, const std::string& workspaceId,
                                                 const std::string& userId) {
  for (const auto& m : api.list("workspace_members", "workspace_id = " + quoted(workspaceId) + " && user_id = " + quoted(userId)))
    return m;
  return std::nullopt;
}

// Membership and role are asked from the service and not from the cached list, whose role may be
// out of date. An owner is turned away before anything is removed.
void WorkspaceCatalog::leaveWorkspace(const std::string& id) {
  std::string user;
  auto& api = signedIn(user);
  const auto member = membership(api, id, user);
  if (!member) throw EngineError(messages::kNotAMember);
  if (text(*member, "role") == "owner") throw EngineError(messages::kOwnerCannotLeave, "OWNER_CANNOT_LEAVE");
  api.remove("workspace_members", text(*member, "id"));
  auto cached = readCloudCache(user);
  cached.erase(std::remove_if(cached.begin(), cached.end(), [&](const Json& e) { return text(e, "id") == id; }), cached.end());
  writeCloudCache(user, cached);
  // If this was the last workspace used, the setting goes too, and the next load picks another.
  if (get(names::kSettingLastWorkspace) == id) clearActiveWorkspace();
  emitCatalogChanged();
}

// Folder workspaces are refused. Local ones are removed from the store and settings, while cloud
// ones are taken apart record by record, with failures collected in the result.
DeleteResult WorkspaceCatalog::deleteWorkspace(const std::string& id) {
  DeleteResult result;
  const std::string t = tier();
  if (t == kTierFolder) throw EngineError("Folder workspaces are deleted in their folder.");
  if (t == kTierLocal) {
    auto entries = readLocalCatalog();
    if (!containsId(entries, id)) throw EngineError("Workspace not found.");
    // Data goes before the list entry: if this throws, the workspace is still listed and can be
    // deleted again.
    ctx_.store().deleteWorkspaceData(id);
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Json& e) { return text(e, "id") == id; }),
                  entries.end());
    writeLocalCatalog(entries);
    ctx_.settings->remove(std::string(names::kSettingLocalWorkspaceSettings) + ":" + id);
    if (get(names::kSettingLocalWorkspace) == id) ctx_.settings->remove(names::kSettingLocalWorkspace);
    if (get(names::kSettingLastWorkspace) == id) clearActiveWorkspace();
    result.deleted = result.localDataDeleted = true;
    emitCatalogChanged();
    return result;
  }
  std::string user;
  auto& api = signedIn(user);
  const auto member = membership(api, id, user);
  if (!member || text(*member, "role") != "owner") throw EngineError("Only the owner can delete this workspace.");
  // Notes a failure and returns false instead of throwing, so one record that cannot be removed
  // does not stop the others.
  auto attempt = [&](const std::string& collection, const std::string& recordId) {
    try {
      api.remove(collection, recordId);
      return true;
    } catch (const std::exception& e) {
      result.failures.push_back(collection + " " + recordId + ": " + e.what());
      return false;
    }
  };
  // A collection that cannot be listed counts as a failure as well. The empty list it returns
  // would otherwise look like a collection with nothing left to delete.
  auto listOrNote = [&](const std::string& collection, const std::string& filter) {
    try {
      return api.list(collection, filter);
    } catch (const std::exception& e) {
      result.failures.push_back(collection + ": " + e.what());
      return std::vector<Json>{};
    }
  };
  const std::string wsFilter = "workspace_id = " + quoted(id);
  const auto objects = listOrNote("objects", wsFilter);
  for (const auto& o : objects) {
    const std::string oid = text(o, "id");
    // These records are found through their object's id, so they are handled while the objects are
    // still there.
    for (const char* c : {"content", "object_properties", "comments", "ydoc_states", "share_links"})
      for (const auto& r : listOrNote(c, "object_id = " + quoted(oid))) attempt(c, text(r, "id"));
  }
  for (const char* c : {"objects", "object_types", "images", "chat_messages", "workspace_members", "workspace_invitations"}) {
    // The objects listed above are reused, which saves a request and keeps a failed listing from
    // being noted twice.
    const auto records = std::string(c) == "objects" ? objects : listOrNote(c, wsFilter);
    for (const auto& r : records) attempt(c, text(r, "id"));
  }
  // Tried even after earlier failures. If one comment could not be removed but this succeeds,
  // deleted is true, failures has one entry, and localDataDeleted stays false.
  result.deleted = attempt("workspaces", id);
  // The local copy is the only copy of whatever the service still holds: it goes only
  // once the service has deleted the workspace and everything in it.
  if (result.deleted && result.failures.empty()) {
    ctx_.store().deleteWorkspaceData(id);
    result.localDataDeleted = true;
    auto cached = readCloudCache(user);
    cached.erase(std::remove_if(cached.begin(), cached.end(), [&](const Json& e) { return text(e, "id") == id; }),
                 cached.end());
    writeCloudCache(user, cached);
    if (get(names::kSettingLastWorkspace) == id) clearActiveWorkspace();
  }
  emitCatalogChanged();
  return result;
}

// Flags a workspace's types, objects, bodies and properties as changed and stores them again. The
// result is their sum: 2 types, 3 objects, 3 bodies and 4 properties give 12.
int WorkspaceCatalog::markWorkspaceForUpload(const std::string& ws) {
  auto& store = ctx_.store();
  int marked = 0;
  // Takes the records by value, so the flag is set on its own copies, which are then written in
  // one call.
  auto mark = [&](const char* storeName, std::vector<Json> records) {
    for (auto& r : records) r["_dirty"] = true;
    marked += static_cast<int>(records.size());
    store.putMany(storeName, records);
  };
  auto objects = store.getAllByIndex("objects", "_index_ws", Json(ws));
  // The ids are collected before the objects are moved away below; bodies and properties are
  // looked up by them.
  std::vector<std::string> ids;
  for (const auto& o : objects) ids.push_back(text(o, "id"));
  mark("objectTypes", store.getAllByIndex("objectTypes", "_index_ws", Json(ws)));
  mark("objects", std::move(objects));
  mark("content", store.getBodies(ids));
  std::vector<Json> rows;
  for (const auto& id : ids)
    for (auto& r : store.getAllByIndex("properties", "_index_obj", Json(id))) rows.push_back(std::move(r));
  mark("properties", std::move(rows));
  return marked;
}

// Moves a workspace from the local or folder tier to the cloud: create it there if needed, send
// the settings, mark the records for upload, switch tier and synchronise. The text returned tells
// the user which kind of sync is now in use.
std::string WorkspaceCatalog::promoteToCloud(const std::string& ws) {
  const std::string fromTier = tier();
  std::string name;
  // The name and the settings are read while the old tier is still active, since both lookups
  // follow tier().
  for (const auto& e : cachedEntries())
    if (text(e, "id") == ws) name = text(e, "name");
  auto* api = cloud();
  const auto user = api ? api->userId() : std::nullopt;
  if (!user || user->empty()) {
    // The draft keeps which workspace was to be moved and where it came from, and it is written
    // before the sign-in error is thrown. It is removed once a move succeeds.
    ctx_.settings->set(names::kSettingOfflineFolderPromotionDraft,
                       jsStringify(Json{{"version", 1},
                                        {"workspaceId", ws},
                                        {"workspaceName", name},
                                        {"source", fromTier == kTierLocal ? "browser" : "folder"}}));
    throw EngineError(messages::kNotAuthenticated, "NOT_AUTHENTICATED");
  }
  const Json settings = workspaceSettings(ws);
  // A workspace the user already belongs to is not created again, so a move that failed during
  // synchronisation can be repeated.
  if (!containsId(fetchCloud(*api, *user), ws)) {
    api->create("workspaces", Json{{"id", ws}, {"name", name.empty() ? kDefaultWorkspaceName : name}});
    // As in createWorkspace, a workspace whose membership fails is removed and the first error is
    // passed on.
    try {
      api->create("workspace_members", Json{{"workspace_id", ws}, {"user_id", *user}, {"role", "owner"}});
    } catch (...) {
      try {
        api->remove("workspaces", ws);
      } catch (...) {
      }
      throw;
    }
  }
  api->update("workspaces", ws, Json{{"settings_json", jsStringify(settings)}});
  // Records imported clean (a folder's objects) would otherwise never be sent, and the
  // local copy would be deleted at the next sign-out as "fully synchronised".
  markWorkspaceForUpload(ws);
  setTier(kTierCloud);
  // Any failure from here restores the former tier and is thrown on. What the service already
  // received and the upload marks stay in place.
  try {
    ctx_.model().enqueueUnqueuedDirty();
    if (ctx_.manualSync) {
      const auto errors = ctx_.manualSync(ws);
      // Sync errors come as a list, so they are joined as "a; b" and thrown to reach the handler
      // below, which restores the tier.
      if (!errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        throw EngineError(joined);
      }
    }
  } catch (...) {
    setTier(fromTier);
    throw;
  }
  // The last workspace and the draft change only after the sync succeeded, so a failed move leaves
  // both untouched.
  ctx_.settings->set(names::kSettingLastWorkspace, ws);
  ctx_.settings->remove(names::kSettingOfflineFolderPromotionDraft);
  writeCloudCache(*user, fetchCloud(*api, *user));
  return fromTier == kTierFolder ? "This workspace now uses Local folders with QuorelCloud sync."
                                 : "This workspace now uses QuorelCloud sync.";
}

// Removes a signed-out user's cloud workspaces from the device unless they hold unsent changes.
// The result names those deleted and those kept.
SignOutCleanup WorkspaceCatalog::cleanUpAfterSignOut(const std::string& userId) {
  SignOutCleanup out;
  // Workspaces also used on the local or folder tier are skipped and appear in neither list,
  // because their data is still needed there.
  std::set<std::string> offline;
  for (const auto& e : readLocalCatalog()) offline.insert(text(e, "id"));
  for (const char* key : {names::kSettingLocalWorkspace, names::kSettingFolderWorkspace})
    if (auto v = get(key); !v.empty()) offline.insert(v);
  auto& store = ctx_.store();
  for (const auto& e : readCloudCache(userId)) {
    const std::string id = text(e, "id");
    if (offline.count(id)) continue;
    // Every queue entry counts, failed and dead-lettered ones too: their records never
    // reached the service.
    if (store.hasUnsyncedChanges(id)) {
      out.kept.push_back(id);
      continue;
    }
    store.deleteWorkspaceData(id);
    out.deleted.push_back(id);
  }
  // Comes last because the loop reads this list. Workspaces that were kept leave the list as well;
  // their data remains in the store.
  ctx_.settings->remove(std::string(names::kSettingCloudWorkspaceCatalog) + userId);
  return out;
}

// Copies known fields only and replaces a missing or wrongly typed one with 0, "" or null. Readers
// of the log can thus rely on a fixed set of fields and types.
void WorkspaceCatalog::appendHydrationLog(const Json& in) {
  Json r = Json::object();
  auto num = [&](const char* k) { return in.contains(k) && in[k].is_number() ? in[k] : Json(0); };
  auto strOr = [&](const char* k, const std::string& d) { return in.contains(k) && in[k].is_string() ? in[k] : Json(d); };
  auto strOrNull = [&](const char* k) { return in.contains(k) && in[k].is_string() ? in[k] : Json(); };
  r["at"] = strOr("at", ctx_.clock->nowIso());
  r["browser"] = strOr("browser", "");
  r["appVersion"] = kAppVersion;
  r["diagnosticsVersion"] = kDiagnosticsVersion;
  r["workspaceId"] = strOrNull("workspaceId");
  r["refreshRunId"] = num("refreshRunId");
  r["stage"] = strOr("stage", "");
  r["tier"] = strOr("tier", "");
  r["objects"] = num("objects");
  r["objectTypes"] = num("objectTypes");
  r["elapsedMs"] = num("elapsedMs");
  r["message"] = strOrNull("message");
  {
    // The list is read, extended and written back under one lock, as two entries added at once
    // could otherwise lose one of them.
    std::lock_guard lock(mu_);
    Json list = parseList(ctx_.settings->get(names::kSettingDebugWorkspaceHydration));
    list.push_back(r);
    while (list.size() > kHydrationLogKeep) list.erase(list.begin());
    // A bookkeeping ring: screens that show it listen for the event instead.
    ctx_.settings->set(names::kSettingDebugWorkspaceHydration, jsStringify(list), false);
  }
  // Sent after the lock is released, so a listener may call back into methods that take the same
  // lock.
  ctx_.bus->emit(names::kWorkspaceHydrationDebug, r);
}

namespace {

// How a step of the cloud read ended.
struct StepOutcome {
  bool ok = true;
  bool timedOut = false;
  std::string message;
};

// Counts as a timeout either by the client's message or by the time taken. With a limit of 8000
// and 8003 ms elapsed, a "socket closed" error in the step "role" is reported as "role exceeded
// 8000ms".
StepOutcome failure(const std::exception& e, const std::string& stage, long limitMs, double elapsedMs) {
  StepOutcome out;
  out.ok = false;
  const std::string what = e.what();
  // The client gives up at the step's limit with its own timeout text.
  out.timedOut = what == "Network request timed out" || elapsedMs >= static_cast<double>(limitMs);
  out.message = out.timedOut ? stage + " exceeded " + std::to_string(limitMs) + "ms" : what;
  return out;
}

}  // namespace

bool WorkspaceCatalog::migrateIdentifiers() { return ctx_.model().migrateIdentifiers(); }

// Lets one read per workspace run at a time; callers who arrive meanwhile wait for it and get the
// same answer. The log entries then carry the run id and browser of the first caller.
Json WorkspaceCatalog::readCloudWorkspace(const std::string& ws, double refreshRunId, const std::string& browser) {
  if (trim(ws).empty()) throw EngineError("workspaceId is required.");
  std::promise<Json> mine;
  std::shared_future<Json> shared;
  {
    // Looking up and registering happen under the same lock, so just one of several simultaneous
    // callers becomes the reader. The read itself runs outside it, and reads of other workspaces
    // are not held up.
    std::lock_guard lock(readsMu_);
    if (auto it = reads_.find(ws); it != reads_.end()) {
      shared = it->second;
    } else {
      reads_.emplace(ws, mine.get_future().share());
    }
  }
  // Joined: the running read's answer (or its error) is this caller's too.
  if (shared.valid()) return shared.get();
  try {
    Json out = runCloudRead(ws, refreshRunId, browser);
    // The answer is set before the entry is removed, so a caller who still finds the entry gets a
    // finished result. One who comes after the removal starts a new read.
    mine.set_value(out);
    std::lock_guard lock(readsMu_);
    reads_.erase(ws);
    return out;
  } catch (...) {
    // Passes the same error to the waiting callers. The entry is removed here too, or later calls
    // would keep getting this old failure.
    mine.set_exception(std::current_exception());
    std::lock_guard lock(readsMu_);
    reads_.erase(ws);
    throw;
  }
}

// Runs the steps in order: role, objects and types together, storing, then record format. A
// missing sign-in throws, while a failed step is recorded with its message and the following ones
// still run.
Json WorkspaceCatalog::runCloudRead(const std::string& ws, double refreshRunId, const std::string& browser) {
  auto* api = cloud();
  const auto user = api ? api->userId() : std::nullopt;
  if (!user || user->empty()) throw EngineError(messages::kNotAuthenticated, "NOT_AUTHENTICATED");
  const HydrationLimits limits = ctx_.hydrationLimits;
  Json steps = Json::array();
  // Records a step twice: in the answer with the exact duration, and in the stored log with a
  // rounded one, so 12.6 ms is logged as 13.
  auto step = [&](const std::string& stage, double elapsedMs, const StepOutcome& o, std::size_t objects = 0,
                  std::size_t types = 0) {
    const Json message = o.message.empty() ? Json() : Json(o.message);
    steps.push_back(Json{{"stage", stage}, {"elapsedMs", elapsedMs}, {"ok", o.ok}, {"message", message}});
    appendHydrationLog(Json{{"browser", browser},
                            {"workspaceId", ws},
                            {"refreshRunId", refreshRunId},
                            {"stage", stage},
                            {"tier", kTierCloud},
                            {"objects", objects},
                            {"objectTypes", types},
                            {"elapsedMs", std::round(elapsedMs)},
                            {"message", message}});
  };

  // The role first: the screens decide from it whether the workspace may be edited.
  Json role;
  {
    const auto started = std::chrono::steady_clock::now();
    StepOutcome o;
    try {
      if (auto r = api->currentUserRole(ws, limits.roleMs)) role = *r;
    } catch (const std::exception& e) {
      o = failure(e, "role", limits.roleMs, msSince(started));
    }
    // With a limit of 5000, no role after 4980 ms is reported as a timeout, whereas no role after
    // 300 ms is a valid answer and leaves role null.
    const double elapsed = msSince(started);
    // The client answers no role when its request gave up; the timer may end a hair
    // before the limit's last millisecond.
    if (o.ok && role.is_null() && elapsed >= static_cast<double>(limits.roleMs) - 25) {
      o.ok = false;
      o.timedOut = true;
      o.message = "role exceeded " + std::to_string(limits.roleMs) + "ms";
    } else if (o.ok && role.is_string()) {
      o.message = role.get<std::string>();
    }
    step("role", elapsed, o);
  }

  // Objects and types in parallel, each bounded by its own limit.
  const std::string filter = "workspace_id = " + quoted(ws);
  // Holds one collection's records with its outcome and duration, so the thread can hand
  // everything back in one object.
  struct Read {
    std::vector<Json> records;
    StepOutcome outcome;
    double elapsedMs = 0;
  };
  // Turns an exception into an outcome inside the read itself, because one that left the thread's
  // function would end the program.
  auto read = [&](const std::string& stage, const std::string& collection, const std::string& where,
                  const std::string& sort) {
    Read r;
    const auto started = std::chrono::steady_clock::now();
    try {
      r.records = api->listSorted(collection, where, sort, limits.readMs);
    } catch (const std::exception& e) {
      r.outcome = failure(e, stage, limits.readMs, msSince(started));
    }
    r.elapsedMs = msSince(started);
    return r;
  };
  // Declared before the thread that fills it by reference, and read only after join().
  Read types;
  std::thread typesThread([&] { types = read("cloud-object-types", "object_types", filter, "created_at"); });
  Read objects = read("cloud-objects", "objects", filter + " && is_deleted != true", "-created_at");
  // Steps are recorded after this point on the calling thread, since the steps array has no lock
  // of its own.
  typesThread.join();
  // Only what belongs to the workspace is kept, whatever the service answered.
  auto own = [&](std::vector<Json>& records) {
    // Records without an id go as well. The counts in the steps and in the answer are those left
    // after this.
    std::erase_if(records, [&](const Json& r) { return text(r, "workspace_id") != ws || text(r, "id").empty(); });
  };
  own(objects.records);
  own(types.records);
  step("cloud-objects", objects.elapsedMs, objects.outcome, objects.records.size());
  step("cloud-object-types", types.elapsedMs, types.outcome, 0, types.records.size());

  // Stored through the model's bulk write for pulled records; an empty or failed read
  // stores nothing, so it never takes away what the device already shows.
  model::CloudStoreResult storedObjects, storedTypes;
  {
    const auto started = std::chrono::steady_clock::now();
    StepOutcome o;
    try {
      auto& model = ctx_.model();
      // Types are stored before objects, in one try block: if storing the types throws, the
      // objects are not stored in this run and the error is recorded.
      if (types.outcome.ok && !types.records.empty()) storedTypes = model.storeCloudObjectTypes(types.records);
      if (objects.outcome.ok && !objects.records.empty()) storedObjects = model.storeCloudObjects(objects.records);
    } catch (const std::exception& e) {
      o.ok = false;
      o.message = e.what();
    }
    step("cloud-store", msSince(started), o, storedObjects.written.size(), storedTypes.written.size());
  }
  if (!storedObjects.written.empty()) {
    // A large pull asks the screens to read the workspace again instead of naming
    // every object, which they would then fetch one by one.
    constexpr std::size_t kNamedIdsMax = 1000;
    // With 1000 written ids the event names them; with 1001 its payload is null.
    ctx_.bus->emit(names::kObjectsChanged, storedObjects.written.size() <= kNamedIdsMax
                                               ? Json{{"objectIds", storedObjects.written}}
                                               : Json());
    ctx_.bus->emit("storage");
  }

  // The record format version: a workspace below the current one is brought up to it
  // (objects that lack a version get it), which stores the version.
  {
    const auto started = std::chrono::steady_clock::now();
    StepOutcome o;
    try {
      ctx_.model().migrateRecordFormat(ws);
    } catch (const std::exception& e) {
      o.ok = false;
      o.message = e.what();
    }
    step("format-version", msSince(started), o);
  }

  auto kind = [](const Read& r, const model::CloudStoreResult& s) {
    // A failed read gives null for fetched, while one that found nothing gives 0, so the caller
    // can tell the two apart.
    return Json{{"fetched", r.outcome.ok ? Json(r.records.size()) : Json()},
                {"written", s.written.size()},
                {"keptLocal", s.keptLocal}};
  };
  return Json{{"workspaceId", ws},
              {"role", role},
              {"objects", kind(objects, storedObjects)},
              {"objectTypes", kind(types, storedTypes)},
              {"steps", steps}};
}

// Builds the JSON as text, copying each row's stored data straight into the array without parsing
// it. The rows must therefore hold valid JSON, which json_remove sees to by failing on anything
// else.
std::string WorkspaceCatalog::outlineJson(const std::string& ws, const std::vector<std::string>& ids) {
  const auto started = std::chrono::steady_clock::now();
  std::string out = "{\"objects\":[";
  bool any = false;
  std::int64_t count = 0;
  // The inner query gathers candidates: spaces and dailies, notes titled like a day, the ids
  // passed in and the 40 latest. UNION drops repeats. The outer conditions then apply to all of
  // them, so a deleted object or an id from another workspace is left out. The range from '0' up
  // to ':', the character after '9', narrows titles to those starting with a digit before GLOB
  // checks the full pattern.
  ctx_.store().withScanDb([&](store::Db& db) {
    // Only what an index finds: this read stands between the start and the first paint,
    // so it never walks the whole workspace (children, templates and space assignments
    // come with the full snapshot just after).
    store::Stmt st(db,
                   "SELECT json_remove(data, '$._dirty', '$.format_version', '$.encrypted_title', '$.encrypted_icon', "
                   "'$.encrypted_cover') FROM objects WHERE workspace_id = ?1 AND COALESCE(is_deleted, 0) = 0 AND id IN ("
                   "SELECT id FROM objects WHERE workspace_id = ?1 AND type IN ('space', 'daily') "
                   "UNION SELECT id FROM objects WHERE workspace_id = ?1 AND type = 'note' AND title >= '0' AND title < ':' "
                   "AND title GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' "
                   "UNION SELECT value FROM json_each(?2) "
                   "UNION SELECT id FROM (SELECT id FROM objects WHERE workspace_id = ?1 AND COALESCE(is_deleted, 0) = 0 "
                   "ORDER BY updated_at DESC LIMIT 40))");
    // The ids are bound as one JSON array that json_each unfolds, so the statement stays the same
    // for any number of them; an empty array adds nothing.
    st.bind(1, ws).bind(2, jsStringify(Json(ids)));
    bool first = true;
    while (st.step()) {
      if (st.isNull(0)) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(st.textView(0));
      ++count;
    }
    // Asks the table directly, so hasObjects does not depend on which rows the outline selected.
    store::Stmt e(db, "SELECT EXISTS (SELECT 1 FROM objects WHERE workspace_id = ?1 AND COALESCE(is_deleted, 0) = 0)");
    e.bind(1, ws);
    any = e.step() && e.int64(0) != 0;
  });
  out += std::string("],\"hasObjects\":") + (any ? "true" : "false") + "}";
  if (ctx_.diagnostics)
    ctx_.diagnostics->recordPerformance("workspaceHydrationCacheSnapshot", "outline", "ok", msSince(started), ws, count);
  return out;
}

// Pairs objects with the space they are assigned to, for live objects of this workspace only. A
// property's reference is used first and its text when the reference is NULL; empty values are
// left out.
std::vector<Json> WorkspaceCatalog::spaceAssignments(const std::string& ws) {
  std::vector<Json> out;
  ctx_.store().withScanDb([&](store::Db& db) {
    store::Stmt sp(db,
                   "SELECT p.object_id, COALESCE(p.value_ref, p.value_text) FROM properties p WHERE p.key = 'space_id' "
                   "AND COALESCE(p.value_ref, p.value_text, '') != '' AND EXISTS (SELECT 1 FROM objects o WHERE o.id = "
                   "p.object_id AND o.workspace_id = ?1 AND COALESCE(o.is_deleted, 0) = 0)");
    sp.bind(1, ws);
    while (sp.step()) out.push_back(Json{{"objectId", sp.text(0)}, {"spaceId", sp.text(1)}});
  });
  return out;
}

}  // namespace quorel::catalog

namespace quorel::catalog {

// Returns up to ten ids, latest edit first, where an edit of the body counts as well as one of the
// object. Templates and deleted objects are excluded. The candidates are the 40 objects with the
// newest updated_at of their own.
std::vector<std::string> WorkspaceCatalog::recentlyEdited(const std::string& ws) {
  std::vector<std::pair<std::string, std::string>> latest;  // (time, id)
  ctx_.store().withScanDb([&](store::Db& db) {
    store::Stmt st(db,
                   "SELECT o.id, o.updated_at, c.data FROM (SELECT id, updated_at, data FROM objects WHERE workspace_id = ?1 "
                   "AND COALESCE(is_deleted, 0) = 0 AND COALESCE(json_extract(data, '$.is_template'), 0) = 0 "
                   "ORDER BY updated_at DESC LIMIT 40) o LEFT JOIN content c ON c.object_id = o.id");
    st.bind(1, ws);
    while (st.step()) {
      std::string at = st.isNull(1) ? std::string() : st.text(1);
      if (!st.isNull(2)) {
        const Json body = parseJsonOrDiscarded(st.textView(2));
        const std::string bodyAt = text(body, "updated_at");
        // The later of the two times counts, compared as text, which works for timestamps in one
        // sortable format. An object changed at 10:00 whose body changed at 10:05 ranks by 10:05.
        // A missing or unreadable body gives "", which is never greater.
        if (bodyAt > at) at = bodyAt;
      }
      latest.emplace_back(at, st.text(0));
    }
  });
  // The stable sort keeps the query's order for equal times.
  std::stable_sort(latest.begin(), latest.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < latest.size() && i < 10; ++i) out.push_back(latest[i].second);
  return out;
}

}  // namespace quorel::catalog
