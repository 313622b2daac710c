/*
 * Runs the catalog over real settings, store, queue and object model in a temporary directory,
 * with an in-memory cloud service and a hand-driven clock. A test typically seeds settings keys or
 * service records, calls the catalog, then checks both the returned JSON and what was left in
 * settings, store, queue, service or recorded events. The storage tier is usually set first,
 * because it decides which catalog load() reads. Building a second Device on the same directory
 * acts as a restart: what was on disk remains, while the service starts empty.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/base/base.hpp"
#include "core/catalog/catalog.hpp"
#include "core/model/object_model.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync_queue.hpp"

using namespace quorel;
using namespace quorel::catalog;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The records API as an in-memory service: collections of records, a signed-in user,
// reachability and per-record refusals.
struct FakeService : CloudCatalogApi {
  // Empty means signed out. Tests change users by assigning it between calls.
  std::optional<std::string> user;
  // valid only answers sessionValid(), while reachable decides whether the record calls throw, so
  // an expired session and a lost network are set separately.
  bool valid = true, reachable = true;
  // Keyed by collection name. Access through operator[] creates an empty collection, so listing
  // one that was never filled gives no records, not an error.
  std::map<std::string, std::vector<json>> records;
  std::set<std::string> refuseDelete;  // "<collection>/<id>"
  int nextId = 1;

  std::optional<std::string> userId() override { return user; }
  bool sessionValid() override { return valid; }
  std::string base;
  std::string baseUrl() override { return base; }
  // Splits at the first " || " before looking for " && ", then recurses on both halves, so &&
  // binds tighter than ||. There are no parentheses, and a quoted value must not contain either
  // operator with its spaces, or the split would fall inside it.
  static bool matches(const json& r, const std::string& filter) {
    // Filters the catalog sends: `a = "x"`, joined by " || " or " && ".
    auto term = [&](const std::string& t) {
      const auto eq = t.find(" = ");
      // The 3 skips " = ". What follows is a JSON string literal, so parsing it removes the quotes
      // and escapes: `id = "own"` gives the field id and the value own.
      const std::string field = t.substr(0, eq), value = json::parse(t.substr(eq + 3)).get<std::string>();
      return r.contains(field) && r[field] == value;
    };
    for (const char* op : {" || ", " && "}) {
      const auto at = filter.find(op);
      if (at == std::string::npos) continue;
      // The 4 is the length of either operator with its surrounding spaces.
      const bool a = matches(r, filter.substr(0, at)), b = matches(r, filter.substr(at + 4));
      return std::string(op) == " || " ? a || b : a && b;
    }
    return term(filter);
  }
  // The record calls run this first, so an unreachable service fails before anything is read or
  // changed.
  void check() {
    if (!reachable) throw EngineError("Couldn't reach QuorelCloud.", "CLOUD_NETWORK");
  }
  std::vector<json> list(const std::string& c, const std::string& filter) override {
    check();
    std::vector<json> out;
    for (const auto& r : records[c])
      if (matches(r, filter)) out.push_back(r);
    return out;
  }
  json create(const std::string& c, const json& body) override {
    check();
    json r = body;
    // An id supplied in the body is kept. Otherwise ids run rec1, rec2 and so on across all
    // collections.
    if (!r.contains("id")) r["id"] = "rec" + std::to_string(nextId++);
    records[c].push_back(r);
    return r;
  }
  json update(const std::string& c, const std::string& id, const json& body) override {
    check();
    for (auto& r : records[c])
      if (r["id"] == id) {
        // Merges top-level fields only: fields missing from the body stay, and a nested object is
        // replaced whole.
        for (auto& [k, v] : body.items()) r[k] = v;
        return r;
      }
    throw EngineError("Not found", "CLOUD_HTTP_404");
  }
  void remove(const std::string& c, const std::string& id) override {
    check();
    // Thrown before the erase, so a refused record stays in its collection. An id that does not
    // exist is no error here, unlike in update().
    if (refuseDelete.count(c + "/" + id)) throw EngineError("Forbidden", "CLOUD_HTTP_403");
    auto& list = records[c];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const json& r) { return r["id"] == id; }), list.end());
  }
  // Adds the workspace and the membership row that ties it to the current user. The user must be
  // set beforehand because it is dereferenced. The settings are stored as JSON text, not as an
  // object. Nothing checks for duplicates, so a second call with the same id adds a second pair of
  // rows.
  void addWorkspace(const std::string& id, const std::string& name, const std::string& role) {
    records["workspaces"].push_back({{"id", id}, {"name", name}, {"settings_json", "{\"hiddenObjectTypes\":[]}"}});
    records["workspace_members"].push_back({{"id", "m-" + id}, {"workspace_id", id}, {"user_id", *user}, {"role", role}});
  }
};

// One device with its whole stack. The members from bus to catalog are declared in dependency
// order, since later ones hold pointers or references to earlier ones and destruction runs in
// reverse.
struct Device {
  EventBus bus;
  EventRecorder events{bus};
  ManualClock clock;
  std::unique_ptr<store::SettingsStore> settings;
  std::unique_ptr<store::LocalStore> store;
  std::unique_ptr<sync::SyncQueue> queue;
  std::unique_ptr<model::ObjectModel> model;
  std::unique_ptr<WorkspaceCatalog> catalog;
  FakeService service;
  // When false, the cloud callback returns null, as on a device without a cloud client.
  bool cloudClient = true;

  // Builds the stack from the bottom up: settings, store, queue, model, catalog. A later step
  // dereferences what an earlier one made, so the order cannot be changed freely.
  explicit Device(const fs::path& dir) {
    settings = std::make_unique<store::SettingsStore>(dir.string(), bus, 0);
    store::StoreContext sc{dir.string(), &bus, &clock, settings.get(), nullptr, nullptr, nullptr};
    store = store::LocalStore::open(sc);
    queue = std::make_unique<sync::SyncQueue>(*store, bus, clock, systemRandom());
    model::ModelContext mc;
    mc.store = store.get();
    mc.settings = settings.get();
    mc.bus = &bus;
    mc.clock = &clock;
    mc.random = &systemRandom();
    mc.queue = queue.get();
    model = std::make_unique<model::ObjectModel>(mc);
    CatalogContext cc;
    cc.settings = settings.get();
    cc.bus = &bus;
    cc.clock = &clock;
    // Store, model and cloud are passed as callbacks that capture this, so a Device must stay at
    // one address. The cloud callback reads cloudClient on each call, which lets a test flip the
    // flag after construction.
    cc.store = [this]() -> store::LocalStore& { return *store; };
    cc.model = [this]() -> model::ObjectModel& { return *model; };
    cc.cloud = [this]() -> CloudCatalogApi* { return cloudClient ? &service : nullptr; };
    catalog = std::make_unique<WorkspaceCatalog>(cc);
  }
  // service and cloudClient are declared after catalog and would be destroyed before it. Ending
  // the catalog here keeps them alive while a background refresh is still being joined.
  ~Device() { catalog.reset(); }
  std::string setting(const std::string& key) { return settings->getOr(key, "<none>"); }
};

struct CatalogTest : ::testing::Test {
  fs::path dir;
  std::unique_ptr<Device> d;
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorel-catalog-XXXXXX";
    dir = mkdtemp(tmpl);
    d = std::make_unique<Device>(dir);
  }
  void TearDown() override {
    // The device goes before its directory, so that its store, settings and any background refresh
    // are finished with the files.
    d.reset();
    fs::remove_all(dir);
  }
  WorkspaceCatalog& c() { return *d->catalog; }
  // Returns the text of the thrown exception. A call that unexpectedly succeeds gives "<no
  // error>", which then fails the comparison.
  std::string message(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  // Keeps the catalog's order, so comparing the result also checks how workspaces are sorted.
  std::vector<std::string> ids(const json& catalog) {
    std::vector<std::string> out;
    for (const auto& e : catalog["workspaces"]) out.push_back(e["id"]);
    return out;
  }
};

}  // namespace

// Pins the order of precedence: a valid stored tier, then the kind of the last workspace, then a
// folder workspace, then a local one, then cloud. With last "x", folder "f" and local "a", x
// matches neither, so the folder workspace decides and the tier is folder.
TEST_F(CatalogTest, TierIsDerivedOnceFromTheCatalogKeys) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> keys;
    const char* tier;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {}, "cloud"},
      {"a local catalog", {{"quorel:localWorkspaceCatalog", R"([{"id":"a","name":"A"}])"}}, "local"},
      {"only the default local id", {{"quorel:localWorkspace", "a"}}, "local"},
      {"last workspace is the folder one",
       {{"quorel:lastWorkspace", "f"}, {"quorel:folderWorkspace", "f"}, {"quorel:localWorkspace", "f2"}}, "folder"},
      {"last workspace is a local one",
       {{"quorel:lastWorkspace", "a"}, {"quorel:folderWorkspace", "f"}, {"quorel:localWorkspaceCatalog", R"([{"id":"a"}])"}},
       "local"},
      {"a folder workspace but last is elsewhere",
       {{"quorel:lastWorkspace", "x"}, {"quorel:folderWorkspace", "f"}, {"quorel:localWorkspace", "a"}}, "folder"},
      {"last workspace unknown, local ones exist", {{"quorel:lastWorkspace", "x"}, {"quorel:localWorkspace", "a"}}, "local"},
      {"an invalid stored tier", {{"quorel:syncTier", "floppy"}, {"quorel:localWorkspace", "a"}}, "local"},
      {"a valid stored tier wins", {{"quorel:syncTier", "cloud"}, {"quorel:localWorkspace", "a"}}, "cloud"},
  };
  for (const auto& k : cases) {
    // Also removes the tier that the previous case stored. Left in place, it would count as a
    // valid stored tier and win over the keys of the next case.
    for (const auto& key : d->settings->keys()) d->settings->remove(key);
    for (const auto& [key, value] : k.keys) d->settings->set(key, value);
    EXPECT_EQ(c().tier(), k.tier) << k.name;
    EXPECT_EQ(d->setting("quorel:syncTier"), k.tier) << k.name << ": the derived tier is stored";
  }
  EXPECT_EQ(deriveTier(nullptr), "cloud");

  // Drops the events caused by the cases above, so the counts below belong to this one setTier
  // call.
  d->events.clear();
  c().setTier("folder");
  EXPECT_EQ(d->events.count("quorel:syncTierChanged"), 1u);
  EXPECT_EQ(d->events.count("storage"), 1u);
  EXPECT_EQ(message([&] { c().setTier("tape"); }), "Unknown storage tier: tape");
}

TEST_F(CatalogTest, AnEmptyLocalCatalogCreatesMyWorkspace) {
  d->settings->set("quorel:syncTier", "local");
  // With a stored default id, that id is used.
  d->settings->set("quorel:localWorkspace", "keptid000000001");
  // load() writes as well as reads: on an empty local catalog it makes a workspace, stores it and
  // records it as the last one used.
  json cat = c().load();
  ASSERT_EQ(cat["workspaces"].size(), 1u);
  EXPECT_EQ(cat["workspaces"][0]["id"], "keptid000000001");
  EXPECT_EQ(cat["workspaces"][0]["name"], "My workspace");
  EXPECT_EQ(cat["workspaces"][0]["role"], "owner");
  EXPECT_EQ(cat["activeWorkspaceId"], "keptid000000001");
  EXPECT_EQ(d->setting("quorel:lastWorkspace"), "keptid000000001");
  EXPECT_NE(d->setting("quorel:localWorkspaceCatalog").find("keptid000000001"), std::string::npos);

  // Without one, a new id is made and remembered; a second load keeps it.
  for (const auto& key : d->settings->keys()) d->settings->remove(key);
  // The clearing above removed the tier too. Without this line it would be derived from empty
  // settings as cloud.
  d->settings->set("quorel:syncTier", "local");
  // The interface names it in its language; the name is kept, not renamed by a later load.
  cat = c().load("  Mitt arbeidsområde ");
  const std::string id = cat["activeWorkspaceId"];
  // New ids have 15 characters, the same length as the fixed ids used in these tests.
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(cat["workspaces"][0]["name"], "Mitt arbeidsområde");
  EXPECT_EQ(d->setting("quorel:localWorkspace"), id);
  cat = c().load("Other");
  EXPECT_EQ(cat["activeWorkspaceId"], id);
  EXPECT_EQ(cat["workspaces"][0]["name"], "Mitt arbeidsområde");
}

// Eight threads change the same stored catalog and the same settings object. If a read, change and
// write were not one step, a thread would overwrite another's work and a workspace or key would be
// missing at the end.
TEST_F(CatalogTest, WorkspacesCreatedRenamedAndSetAtOnceAllStay) {
  d->settings->set("quorel:syncTier", "local");
  const std::string first = c().load()["activeWorkspaceId"];
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const std::string id = "parallelws0000" + std::to_string(i);
      // Created without being activated, so the first workspace stays the active one throughout.
      c().createWorkspace("Team " + std::to_string(i), true, false, json::object(), id);
      c().renameWorkspace(first, "Renamed " + std::to_string(i));
      c().setWorkspaceSetting(first, "key" + std::to_string(i), i);
    });
  for (auto& t : threads) t.join();
  const json cat = c().load();
  // The first workspace plus the eight created by the threads.
  ASSERT_EQ(cat["workspaces"].size(), 9u) << cat.dump();
  // Any of the eight renames may come last, so only the prefix is checked: rfind from position 0
  // returning 0 means the name starts with it.
  EXPECT_EQ(cat["workspaces"][0]["name"].get<std::string>().rfind("Renamed ", 0), 0u);
  // Each setting written at the same time as the others is kept.
  const json settings = c().workspaceSettings(first);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(settings["key" + std::to_string(i)], i) << settings.dump();
}

TEST_F(CatalogTest, LocalCatalogReadsCleansAndSelects) {
  d->settings->set("quorel:syncTier", "local");
  // Four damaged entries become two: the one without an id is dropped, the empty name of a gets
  // the default, " Work " is trimmed, and the second a loses to the first. The order of the
  // remaining ones is kept.
  d->settings->set("quorel:localWorkspaceCatalog",
                   R"([{"name":"no id"},{"id":"a","name":""},{"id":"b","name":" Work "},{"id":"a","name":"dup"}])");
  d->settings->set("quorel:localWorkspaceSettings:b", R"({"hiddenObjectTypes":["trips"]})");
  d->settings->set("quorel:localWorkspace", "a");
  d->settings->set("quorel:localWorkspaceSettings", R"({"old":true})");
  d->settings->set("quorel:lastWorkspace", "gone");
  json cat = c().load();
  EXPECT_EQ(ids(cat), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cat["workspaces"][0]["name"], "My workspace");
  EXPECT_EQ(cat["workspaces"][1]["name"], "Work");
  EXPECT_EQ(cat["workspaces"][0]["settings"], json({{"old", true}})) << "the older key serves the default workspace";
  EXPECT_EQ(cat["workspaces"][1]["settings"]["hiddenObjectTypes"], json({"trips"}));
  EXPECT_EQ(cat["activeWorkspaceId"], "a") << "a missing last workspace falls back to the default one";

  // Create, rename, switch; names are trimmed and required.
  const json made = c().createWorkspace("  Projects ", false, true, json{{"workspaceFormat", 2}});
  EXPECT_EQ(made["name"], "Projects");
  EXPECT_EQ(made["settings"]["workspaceFormat"], 2);
  // The caller passed only workspaceFormat, so creation itself has to fill in this array.
  EXPECT_TRUE(made["settings"]["hiddenObjectTypes"].is_array());
  // Activating a new workspace makes it both the last used and the default one.
  EXPECT_EQ(d->setting("quorel:lastWorkspace"), made["id"]);
  EXPECT_EQ(d->setting("quorel:localWorkspace"), made["id"]);
  EXPECT_EQ(d->setting("quorel:schema:migrated:" + made["id"].get<std::string>()), "1");
  EXPECT_EQ(message([&] { c().createWorkspace("   ", false, true, json::object()); }), "Workspace name is required.");
  EXPECT_EQ(message([&] { c().renameWorkspace("b", " \t"); }), "Workspace name is required.");
  c().renameWorkspace("b", "Home base");
  c().switchWorkspace("b");
  cat = c().load();
  EXPECT_EQ(ids(cat), (std::vector<std::string>{"a", "b", made["id"]}));
  EXPECT_EQ(cat["workspaces"][1]["name"], "Home base");
  EXPECT_EQ(cat["activeWorkspaceId"], "b");

  // Replaces a single key, and the checks show that the neighbouring hiddenObjectTypes survives.
  c().setWorkspaceSetting("b", "allow_offline_download", false);
  EXPECT_EQ(c().workspaceSettings("b")["allow_offline_download"], false);
  EXPECT_EQ(c().workspaceSettings("b")["hiddenObjectTypes"], json({"trips"}));

  // Deleting a local workspace takes its records with it.
  d->model->createObject({"b", "page", std::string("P"), {}, {}});
  c().deleteWorkspace("b");
  EXPECT_TRUE(d->model->listObjectsLocal("b").empty());
  EXPECT_EQ(ids(c().load()), (std::vector<std::string>{"a", made["id"]}));
}

// storedSettings keeps the asset id and file name and empties the URL, so no service address is
// saved. shownSettings rebuilds the URL from those two, the given address and the workspace id.
TEST_F(CatalogTest, BrandingImagesAreStoredByAssetAndShownOnTheServiceAddress) {
  // Percent-encoded JSON with a version, the workspace id and the kind. Its w1 must match the id
  // given to shownSettings below.
  const std::string frag = "#quorel-asset=%7B%22v%22%3A1%2C%22workspaceId%22%3A%22w1%22%2C%22kind%22%3A%22image%22%7D";
  struct Case {
    const char* what;
    json branding, stored, shown;
  };
  // In the second case the path images/a2/bg%2B1.png yields asset a2 and, once the query and
  // fragment are cut and the name decoded, bg+1.png. Showing it encodes the plus again. In the
  // third, the slashes and question mark become %2F and %3F, so the name stays one path segment.
  const std::vector<Case> cases = {
      {"asset kept, URL of another address dropped",
       {{"logoAssetId", "a1"}, {"logoFileName", "logo one.png"}, {"logoUrl", "http://old:1/api/files/images/a1/x.png"}},
       {{"logoAssetId", "a1"}, {"logoFileName", "logo one.png"}, {"logoUrl", ""}},
       {{"logoAssetId", "a1"}, {"logoFileName", "logo one.png"}, {"logoUrl", "https://svc.example/api/files/images/a1/logo%20one.png" + frag}}},
      {"asset recovered from an old URL",
       {{"sidebarBg", {{"url", "http://old/api/files/images/a2/bg%2B1.png?x=1#f"}, {"opacity", 0.5}}}},
       {{"sidebarBg", {{"url", ""}, {"opacity", 0.5}, {"assetId", "a2"}, {"fileName", "bg+1.png"}}}},
       {{"sidebarBg", {{"url", "https://svc.example/api/files/images/a2/bg%2B1.png" + frag}, {"opacity", 0.5}, {"assetId", "a2"}, {"fileName", "bg+1.png"}}}}},
      {"a file name cannot leave the image path",
       {{"logoAssetId", "a3"}, {"logoFileName", "../../users?x"}},
       {{"logoAssetId", "a3"}, {"logoFileName", "../../users?x"}},
       {{"logoAssetId", "a3"}, {"logoFileName", "../../users?x"}, {"logoUrl", "https://svc.example/api/files/images/a3/..%2F..%2Fusers%3Fx" + frag}}},
      {"a URL that names no asset is emptied", {{"logoUrl", "https://elsewhere/logo.png"}}, {{"logoUrl", ""}}, {{"logoUrl", ""}}},
  };
  // Both functions get the same raw branding, so shownSettings is shown to cope with input that
  // never went through storedSettings.
  for (const auto& k : cases) {
    const json settings{{"hiddenObjectTypes", json::array()}, {"branding", k.branding}};
    EXPECT_EQ(storedSettings(settings)["branding"], k.stored) << k.what;
    EXPECT_EQ(shownSettings(settings, "w1", "https://svc.example/api")["branding"], k.shown) << k.what;
  }
  // Settings without branding pass through unchanged, with no empty branding added.
  EXPECT_EQ(storedSettings(json{{"a", 1}}), (json{{"a", 1}}));

  // Through the catalog: the local tier stores the asset only and shows the URL.
  d->settings->set("quorel:syncTier", "local");
  const json made = c().createWorkspace("Branded", false, true, json::object());
  const std::string id = made["id"];
  c().setWorkspaceSetting(id, "branding", json{{"logoUrl", "https://x/api/files/images/a9/l.png"}});
  EXPECT_EQ(json::parse(d->setting("quorel:localWorkspaceSettings:" + id))["branding"],
            (json{{"logoUrl", ""}, {"logoAssetId", "a9"}, {"logoFileName", "l.png"}}));
  for (const auto& w : c().load()["workspaces"])
    if (w["id"] == id) {
      // The service's base address is empty in this test, so the shown URL starts at /api without
      // a host.
      EXPECT_EQ(w["branding"]["logoUrl"].get<std::string>().rfind("/api/files/images/a9/l.png#quorel-asset=", 0), 0u);
      // An entry carries the branding twice, on its own and inside its settings, and both must
      // hold the same URL.
      EXPECT_EQ(w["settings"]["branding"], w["branding"]);
    }
}

// Follows the three sources load() reports: none without a client, cloud on a first fetch, and
// cache once a copy is stored for that user.
TEST_F(CatalogTest, CloudCatalogIsCachedPerUserAndUsedOffline) {
  d->settings->set("quorel:syncTier", "cloud");
  // Signed out: nothing, and no fetch.
  d->cloudClient = false;
  EXPECT_EQ(c().load()["source"], "none");
  d->cloudClient = true;
  d->service.user = "u1";
  d->service.addWorkspace("w1", "Team", "owner");
  d->service.addWorkspace("w2", "Club", "editor");
  json cat = c().load();
  EXPECT_EQ(cat["source"], "cloud");
  EXPECT_EQ(ids(cat), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(cat["workspaces"][0]["role"], "owner");
  // The service's editor role is reported as member, while owner keeps its name.
  EXPECT_EQ(cat["workspaces"][1]["role"], "member");
  EXPECT_EQ(cat["workspaces"][0]["settings"]["hiddenObjectTypes"], json::array());
  EXPECT_NE(d->setting("quorel:cloudWorkspaceCatalog:u1"), "<none>");

  // Offline (the service unreachable, the session expired): the cache, at once.
  d->service.reachable = false;
  d->service.valid = false;
  cat = c().load();
  EXPECT_EQ(cat["source"], "cache");
  EXPECT_EQ(ids(cat), (std::vector<std::string>{"w1", "w2"}));
  // Reachable but the cache is there: shown at once, refreshed behind.
  d->service.valid = d->service.reachable = true;
  d->service.addWorkspace("w3", "New", "viewer");
  d->events.clear();
  // The service already has three workspaces, but the answer comes from the cache, which still
  // holds two.
  EXPECT_EQ(ids(c().load()).size(), 2u);
  d.reset();  // joins the background refresh
  d = std::make_unique<Device>(dir);
  d->service.user = "u1";
  // The new device's service has no records and cannot be reached, so the three ids can only come
  // from the cache on disk.
  d->service.reachable = false;
  EXPECT_EQ(ids(c().load()), (std::vector<std::string>{"w1", "w2", "w3"})) << "the refresh updated the cache";

  // Another user has no cache: a failed fetch gives an empty catalog.
  d->service.user = "u2";
  EXPECT_TRUE(c().load()["workspaces"].empty());
}

// Membership rules are checked first, then deletion, where the local copy may go only after the
// service has deleted everything.
TEST_F(CatalogTest, LeavingAndDeletingCloudWorkspaces) {
  d->settings->set("quorel:syncTier", "cloud");
  d->service.user = "u1";
  d->service.addWorkspace("own", "Mine", "owner");
  d->service.addWorkspace("club", "Club", "editor");
  c().load();
  EXPECT_EQ(message([&] { c().leaveWorkspace("own"); }),
            "Owners cannot leave their workspace. Transfer ownership or delete the workspace instead.");
  EXPECT_EQ(d->service.list("workspace_members", "workspace_id = \"own\"").size(), 1u) << "the owner stays a member";
  EXPECT_EQ(message([&] { c().leaveWorkspace("stranger"); }), "Not a member of this workspace");
  c().leaveWorkspace("club");
  EXPECT_TRUE(d->service.list("workspace_members", "workspace_id = \"club\"").empty());
  d->service.user.reset();
  EXPECT_EQ(message([&] { c().leaveWorkspace("own"); }), "Not authenticated");
  d->service.user = "u1";

  // A delete the service partly refuses says what failed and keeps the local copy.
  d->model->createObject({"own", "page", std::string("Local copy"), {}, {}});
  d->service.records["objects"].push_back({{"id", "o1"}, {"workspace_id", "own"}});
  // A content record points to its object and carries no workspace id, so the delete has to reach
  // it through the objects of the workspace.
  d->service.records["content"].push_back({{"id", "c1"}, {"object_id", "o1"}});
  d->service.refuseDelete.insert("content/c1");
  auto r = c().deleteWorkspace("own");
  ASSERT_EQ(r.failures.size(), 1u);
  // A failure reads as collection, record id and the service's message.
  EXPECT_EQ(r.failures[0], "content c1: Forbidden");
  EXPECT_FALSE(r.localDataDeleted);
  EXPECT_EQ(d->model->listObjectsLocal("own").size(), 1u);
  // Once the service deletes everything, the local copy goes too.
  d->service.refuseDelete.clear();
  // Puts the workspace and membership rows in place again, whichever of them the first attempt
  // removed, so the second delete starts from an owned workspace.
  d->service.addWorkspace("own", "Mine", "owner");
  r = c().deleteWorkspace("own");
  EXPECT_TRUE(r.failures.empty());
  EXPECT_TRUE(r.deleted && r.localDataDeleted);
  EXPECT_TRUE(d->model->listObjectsLocal("own").empty());
  EXPECT_TRUE(d->service.list("workspaces", "id = \"own\"").empty());
}

// The four workspaces are named after the state of their uploads. Only one with nothing left in
// the queue may lose its local data at sign-out.
TEST_F(CatalogTest, SignOutKeepsWorkspacesWithFailedOrDeadLetteredUploads) {
  d->settings->set("quorel:syncTier", "cloud");
  d->service.user = "u1";
  for (const char* w : {"clean", "dead", "failed", "pending"}) d->service.addWorkspace(w, w, "owner");
  c().load();
  for (const char* w : {"clean", "dead", "failed", "pending"}) {
    d->model->createObject({w, "page", std::string("x"), {}, {}});
    // What the sync engine leaves once a push is done, or given up.
    const auto entries = d->queue->entries(w);
    for (const auto& e : entries) {
      if (std::string(w) == "clean") {
        // A finished push leaves no queue entry. The pending workspace falls through both status
        // changes below and is written back as it was.
        d->store->remove("syncQueue", e["id"]);
        continue;
      }
      json changed = e;
      if (std::string(w) == "dead") changed["status"] = "dead_letter";
      if (std::string(w) == "failed") changed["status"] = "failed";
      d->store->put("syncQueue", changed);
    }
    // Clears the dirty mark on all records, so a workspace can be kept only because of its queue
    // entries, not because of its records.
    for (const char* store : {"objects", "content", "properties"})
      for (auto r : d->store->getAll(store)) {
        r["_dirty"] = false;
        d->store->put(store, r);
      }
  }
  const auto r = c().cleanUpAfterSignOut("u1");
  EXPECT_EQ(r.deleted, (std::vector<std::string>{"clean"}));
  EXPECT_EQ(r.kept, (std::vector<std::string>{"dead", "failed", "pending"}));
  EXPECT_TRUE(d->model->listObjectsLocal("clean").empty());
  EXPECT_EQ(d->model->listObjectsLocal("dead").size(), 1u);
  // The user's cached catalog goes even though three of the workspaces stay on the device.
  EXPECT_EQ(d->setting("quorel:cloudWorkspaceCatalog:u1"), "<none>");
}

// Promotion has to queue records itself: they are clean and absent from the queue, so an ordinary
// sync would find nothing to send.
TEST_F(CatalogTest, MovingAnOfflineWorkspaceToTheCloudUploadsEveryRecord) {
  d->settings->set("quorel:syncTier", "folder");
  d->settings->set("quorel:folderWorkspace", "fw");
  d->settings->set("quorel:folderWorkspaceName", "Notes");
  // Records imported from a folder are clean and were never queued.
  const json obj = d->model->createObject({"fw", "page", std::string("Imported"), {}, {}});
  d->model->saveContent(obj["id"], model::emptyDocument());
  d->model->upsertProperty(obj["id"], "status", "text", "open");
  for (const char* store : {"objects", "content", "properties"})
    for (auto r : d->store->getAll(store)) {
      r["_dirty"] = false;
      d->store->put(store, r);
    }
  d->store->clear("syncQueue");
  // Proves the starting point, so the queue entries found later can only come from the promotion.
  ASSERT_FALSE(d->store->hasUnsyncedChanges("fw"));

  // Signed out: the draft waits for the sign-in.
  d->service.user.reset();
  EXPECT_EQ(message([&] { c().promoteToCloud("fw"); }), "Not authenticated");
  // The draft is saved although the call throws, and it takes its name and source from the folder
  // settings.
  EXPECT_EQ(json::parse(d->setting("quorel:offlineFolderPromotionDraft")),
            json({{"version", 1}, {"workspaceId", "fw"}, {"workspaceName", "Notes"}, {"source", "folder"}}));

  d->service.user = "u1";
  EXPECT_EQ(c().promoteToCloud("fw"), "This workspace now uses Local folders with QuorelCloud sync.");
  EXPECT_EQ(d->setting("quorel:syncTier"), "cloud");
  EXPECT_EQ(d->setting("quorel:offlineFolderPromotionDraft"), "<none>");
  EXPECT_EQ(d->service.records["workspaces"].size(), 1u);
  std::set<std::string> queued;
  for (const auto& e : d->queue->entries("fw")) queued.insert(e["collection"].get<std::string>());
  // The local store called properties is queued under the service's collection name
  // object_properties. A set is used because a collection may have several entries.
  EXPECT_EQ(queued, (std::set<std::string>{"objects", "content", "object_properties"}));
  EXPECT_TRUE(d->store->hasUnsyncedChanges("fw")) << "a sign-out now keeps it";
}

TEST_F(CatalogTest, HydrationLogKeepsTheLastHundredAndEmitsEach) {
  // Of the run ids 0 to 104 the log keeps the last hundred, so 0 to 4 fall out and the first one
  // left is 5. The event still fires for all 105.
  for (int i = 0; i < 105; ++i) c().appendHydrationLog({{"stage", "cache-snapshot"}, {"refreshRunId", i}, {"tier", "local"}});
  const json log = json::parse(d->setting("quorel:debug:workspaceHydration"));
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.front()["refreshRunId"], 5);
  // The caller did not pass this field or the next one, so the catalog adds them to the record.
  EXPECT_EQ(log.back()["appVersion"], "0.9.1");
  EXPECT_EQ(log.back()["diagnosticsVersion"], "hydration-v5");
  EXPECT_EQ(d->events.count("quorel:workspaceHydrationDebug"), 105u);
}

TEST_F(CatalogTest, OutlineHoldsWhatTheSidebarDrawsFirst) {
  EXPECT_EQ(json::parse(c().outlineJson("ws", {}))["hasObjects"], false);
  auto make = [&](const std::string& type, const std::string& title, std::optional<std::string> parent = {}) {
    return d->model->createObject({"ws", type, title, {}, parent})["id"].get<std::string>();
  };
  const auto space = make("space", "Space");
  const auto journal = make("note", "2026-03-15");
  // Differs from the journal note only in its unpadded month, which is enough for the title not to
  // count as a journal date.
  const auto notJournal = make("note", "2026-3-15");
  const auto daily = make("daily", "Today");
  const auto fav = make("page", "Favourite");
  const auto assigned = make("page", "Assigned");
  d->model->upsertProperty(assigned, "space_id", "text", space);
  const auto gone = make("space", "Deleted space");
  d->model->deleteObject(gone);
  std::vector<std::string> filler;
  // The clock moves before each task, so all 45 are newer than the objects above and have distinct
  // times. As the oldest task is later found missing from the outline, nothing older can have got
  // in merely by being recent.
  for (int i = 0; i < 45; ++i) {
    d->clock.advance(1000);
    filler.push_back(make("task", "t" + std::to_string(i)));
  }
  // fav is included because it is asked for by id. The deleted and the unknown id are skipped
  // without an error.
  const json outline = json::parse(c().outlineJson("ws", {fav, gone, "missing"}));
  std::set<std::string> got;
  for (const auto& o : outline["objects"]) {
    got.insert(o["id"].get<std::string>());
    EXPECT_FALSE(o.contains("_dirty"));
  }
  EXPECT_EQ(got.size(), outline["objects"].size()) << "each object once";
  for (const auto& id : {space, journal, daily, fav, filler.back()}) EXPECT_TRUE(got.count(id)) << id;
  // The assigned page is not drawn first, so its space is reported separately by
  // spaceAssignments().
  for (const auto& id : {gone, notJournal, filler.front(), assigned}) EXPECT_FALSE(got.count(id)) << id;
  EXPECT_EQ(outline["hasObjects"], true);
  EXPECT_EQ(json(c().spaceAssignments("ws")), json::array({{{"objectId", assigned}, {"spaceId", space}}}));
  // The assignment disappears with its object, although the property itself was not removed.
  d->model->deleteObject(assigned);
  EXPECT_TRUE(c().spaceAssignments("ws").empty());

  // Recently edited: a body saved later counts as the object's edit.
  d->clock.advance(1000);
  d->model->saveContent(filler[10], model::emptyDocument(), {true, true});
  const auto recent = c().recentlyEdited("ws");
  // The list stops at ten, though far more objects exist.
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front(), filler[10]);
  EXPECT_EQ(recent[1], filler.back());
}
