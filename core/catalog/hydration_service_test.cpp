// The cloud read of a workspace's hydration against the real service (quorel-cloud on a
// loopback port), through the engine and its command table as the interface calls it.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include "core/base/base.hpp"
#include "core/bridge/bridge.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/cloud_records.hpp"
#include "core/cloud/client.hpp"
#include "core/engine/engine.hpp"
#include "core/model/object_model.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "services/cloud/testing/cloud_service_process.hpp"

using namespace quorel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel test runs apart and the counter keeps accounts of one run apart:
// process 4242 gets hydrate-4242-0, then hydrate-4242-1.
std::string uniqueEmail() {
  static std::atomic<int> n{0};
  return "hydrate-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "@example.test";
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string rather than a temporary
    // path.
    std::string tmpl = (fs::temp_directory_path() / "quorel-hydrate-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One signed-in device: the engine with the engine's commands on a dispatcher.
struct Device {
  // Declared first, so the directory exists before the engine opens it and is removed only after
  // the engine is destroyed.
  TempDir dir;
  engine::Engine engine;
  Dispatcher dispatcher;
  // The bus subscription made by registerEngineCommands, kept so that the destructor can end it.
  int forward = 0;

  explicit Device(const std::string& baseUrl)
      : engine(engine::EngineOptions{dir.path.string(), nullptr, nullptr, 0, false}),
        dispatcher(engine::engineCommandTables(), 4) {
    // Set before any command runs, so that requests go to the test service and not to the default
    // address.
    engine.settings().set(cloud::keys::kApiUrlOverride, baseUrl);
    forward = engine::registerEngineCommands(dispatcher, engine);
  }
  // Runs before the members are destroyed, so the subscription ends while the bus and the
  // dispatcher still exist.
  ~Device() { engine.bus().unsubscribe(forward); }

  // Turns a refused command into an exception, so a test that expects success stops at the
  // service's error text instead of parsing a missing value.
  json call(const std::string& command, const json& args = json::object()) {
    auto r = dispatcher.call(command, args);
    if (!r.ok) throw EngineError(r.error, r.code);
    return json::parse(r.valueJson);
  }
  // A new account, signed in, with a cloud workspace of its own; answers its id.
  std::string signUpWithWorkspace() {
    call("signUp", {{"email", uniqueEmail()}, {"password", "correct horse 12"}, {"name", "Hydra"}, {"acceptTerms", true},
                    {"acceptPrivacy", true}, {"receiveProductUpdates", false}});
    return call("createWorkspace", {{"name", "Team"}, {"skipExamples", true}})["id"];
  }
  // Another device's write: straight to the service.
  json remoteObject(const std::string& ws, const std::string& id, const std::string& title, const std::string& createdAt,
                    bool deleted = false) {
    // Uses this device's signed-in client but goes past the object model, so no local edit is
    // recorded for the object.
    return engine.cloud().create("objects", {{"id", id}, {"workspace_id", ws}, {"type", "page"}, {"title", title},
                                             {"created_at", createdAt}, {"updated_at", createdAt}, {"is_deleted", deleted}});
  }
  std::map<std::string, json> localObjects(const std::string& ws) {
    std::map<std::string, json> out;
    // Keyed by object id, so tests can count objects and look one up whatever order the store
    // returns them in.
    for (auto& o : engine.store().getAllByIndex("objects", "_index_ws", json(ws))) out[o["id"].get<std::string>()] = o;
    return out;
  }
  json hydrationLog() {
    return json::parse(engine.settings().getOr("quorel:debug:workspaceHydration", "[]"));
  }
  // Lists the log entries of one run in log order, each as its stage name, or as "stage: message"
  // when the entry has a text message. The role stage of an owner therefore reads "role: owner".
  std::vector<std::string> stagesOfRun(double run) {
    std::vector<std::string> out;
    for (const auto& r : hydrationLog())
      if (r["refreshRunId"] == run) out.push_back(r["stage"].get<std::string>() + (r["message"].is_string() ? ": " + r["message"].get<std::string>() : ""));
    return out;
  }
};

// Runs every test against one service process that is started once for the suite. Tests stay apart
// by signing up their own account and workspace, and the fault rules are cleared after each test.
class CloudHydration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud::CloudServiceProcess::Options o;
    o.faults = true;
    svc = new cloud::CloudServiceProcess(o);
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  // The rules live in the shared process, so a delay left behind would slow down the next test.
  void TearDown() override { faults(json::array()); }
  static void faults(const json& rules) {
    httplib::Client control("127.0.0.1", svc->port());
    // The control endpoint is called with its own HTTP client and the process's token. A failed
    // assertion in here leaves only this helper; the calling test goes on with the failure
    // recorded.
    auto r = control.Post("/__faults", {{"X-Quorel-Faults", svc->faultsToken()}}, json{{"rules", rules}}.dump(),
                          "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  static cloud::CloudServiceProcess* svc;
};
cloud::CloudServiceProcess* CloudHydration::svc = nullptr;

// Follows one workspace through three reads: a first one that stores the live records, a second
// with nothing new, and a third where both sides have changed.
TEST_F(CloudHydration, PullsLiveRecordsAndKeepsUnsyncedLocalOnes) {
  Device d(svc->baseUrl());
  const std::string ws = d.signUpWithWorkspace();
  d.remoteObject(ws, "older0000000001", "Older", "2026-01-01T10:00:00.000Z");
  d.remoteObject(ws, "newer0000000001", "Newer", "2026-02-01T10:00:00.000Z");
  d.remoteObject(ws, "trash0000000001", "Trashed", "2026-02-02T10:00:00.000Z", true);
  d.remoteObject(ws, "edited000000001", "Edited remotely", "2026-01-15T10:00:00.000Z");
  d.engine.cloud().create("object_types", {{"id", "type00000000001"}, {"workspace_id", ws}, {"name", "Recipe"},
                                           {"schema", json::array()}, {"created_at", "2026-01-01T09:00:00.000Z"}});
  // Removing the mark lets the check further down prove that the read itself wrote "1" back.
  d.engine.settings().remove("quorel:schema:migrated:" + ws);

  const json first = d.call("readCloudWorkspace", {{"workspaceId", ws}, {"refreshRunId", 7}});
  EXPECT_EQ(first["role"], "owner");
  // Four objects were created, but the trashed one counts neither as fetched nor as written.
  EXPECT_EQ(first["objects"], (json{{"fetched", 3}, {"written", 3}, {"keptLocal", 0}}));
  EXPECT_EQ(first["objectTypes"], (json{{"fetched", 1}, {"written", 1}, {"keptLocal", 0}}));
  auto local = d.localObjects(ws);
  EXPECT_EQ(local.size(), 3u);
  EXPECT_FALSE(local.count("trash0000000001"));
  EXPECT_EQ(local["newer0000000001"]["title"], "Newer");
  // A record that came from the service has no local change waiting, which is what lets a later
  // read overwrite it.
  EXPECT_EQ(local["newer0000000001"]["_dirty"], false);
  EXPECT_EQ(d.call("listObjectTypes", {{"workspaceId", ws}}).size(), 1u);
  EXPECT_EQ(d.engine.settings().getOr("quorel:schema:migrated:" + ws, ""), "1");
  EXPECT_EQ(d.stagesOfRun(7), (std::vector<std::string>{"role: owner", "cloud-objects", "cloud-object-types",
                                                        "cloud-store", "format-version"}));

  // Nothing new: nothing is written again.
  EXPECT_EQ(d.call("readCloudWorkspace", {{"workspaceId", ws}})["objects"]["written"], 0);

  // An edit on this device not yet sent, while another device changed the same object.
  d.engine.model().updateObject("edited000000001", {{"title", "Edited here"}});
  d.engine.cloud().update("objects", "edited000000001",
                          {{"title", "Edited elsewhere"}, {"updated_at", "2026-03-01T10:00:00.000Z"}});
  d.engine.cloud().update("objects", "older0000000001",
                          {{"title", "Older, renamed"}, {"updated_at", "2026-03-01T10:00:00.000Z"}});
  const json again = d.call("readCloudWorkspace", {{"workspaceId", ws}});
  // Of the three fetched objects, the renamed one is written, the one with an unsent edit is kept
  // as it is here, and the unchanged one counts in neither number.
  EXPECT_EQ(again["objects"], (json{{"fetched", 3}, {"written", 1}, {"keptLocal", 1}}));
  local = d.localObjects(ws);
  EXPECT_EQ(local["edited000000001"]["title"], "Edited here");
  EXPECT_EQ(local["edited000000001"]["_dirty"], true);
  EXPECT_EQ(local["older0000000001"]["title"], "Older, renamed");
}

// An object that vanished from the service stays in the local store and in the snapshot: an empty
// listing is not taken as proof of deletion.
TEST_F(CloudHydration, AnEmptyAnswerTakesNothingAway) {
  Device d(svc->baseUrl());
  const std::string ws = d.signUpWithWorkspace();
  d.remoteObject(ws, "keep00000000001", "Kept", "2026-01-01T10:00:00.000Z");
  d.call("readCloudWorkspace", {{"workspaceId", ws}});
  // Without a stored object to begin with, the size checks at the end would prove nothing.
  ASSERT_EQ(d.localObjects(ws).size(), 1u);
  d.engine.cloud().remove("objects", "keep00000000001");

  const json empty = d.call("readCloudWorkspace", {{"workspaceId", ws}});
  EXPECT_EQ(empty["objects"], (json{{"fetched", 0}, {"written", 0}, {"keptLocal", 0}}));
  EXPECT_EQ(d.localObjects(ws).size(), 1u);
  const json snapshot = d.call("getWorkspaceSnapshot", {{"workspaceId", ws}});
  EXPECT_EQ(snapshot["objects"].size(), 1u);
}

// Slows the role and object requests beyond their limits while object types answer normally, to
// show that a step that runs out of time does not stop the later ones.
TEST_F(CloudHydration, StepsPastTheirLimitAreLoggedAndStoreNothing) {
  Device d(svc->baseUrl());
  const std::string ws = d.signUpWithWorkspace();
  d.remoteObject(ws, "slow00000000001", "Slow", "2026-01-01T10:00:00.000Z");
  d.engine.cloud().create("object_types", {{"id", "type00000000002"}, {"workspace_id", ws}, {"name", "Fast"},
                                           {"schema", json::array()}});
  // No cached members: the role has to be asked for.
  d.engine.settings().remove("quorel:workspaceMembers:" + ws);
  // Both delays are far above the limits of 300 and 400 ms set below. Object types match neither
  // path, so that step still succeeds.
  faults(json::array({json{{"method", "GET"}, {"path", "/api/collections/objects"}, {"latencyMs", 1500}},
                      json{{"method", "GET"}, {"path", "/api/workspaces/"}, {"latencyMs", 1500}}}));

  // A catalog is built by hand because the test needs much shorter limits than the Device's
  // commands would use. It works on the same engine, so its results show up in the device's store
  // and log.
  catalog::CatalogContext cc;
  cc.settings = &d.engine.settings();
  cc.bus = &d.engine.bus();
  cc.clock = &d.engine.clock();
  cc.store = [&]() -> store::LocalStore& { return d.engine.store(); };
  cc.model = [&]() -> model::ObjectModel& { return d.engine.model(); };
  // Declared before the catalog, which receives its address through cc.cloud and so must not
  // outlive it.
  catalog::CloudClientRecords records(d.engine.cloud());
  cc.cloud = [&]() -> catalog::CloudCatalogApi* { return &records; };
  // The first limit is for the role and the second for a collection read, as the expected log
  // messages show.
  cc.hydrationLimits = {300, 400};
  catalog::WorkspaceCatalog c(cc);

  const auto started = std::chrono::steady_clock::now();
  const json r = c.readCloudWorkspace(ws, 9);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // A single slowed request takes 1500 ms, so staying below 1400 shows that neither step waited
  // for its answer. The two limits add up to 700 ms, which leaves as much again for the other
  // work.
  EXPECT_LT(tookMs, 1400) << "a step waited for the slow service";
  EXPECT_TRUE(r["role"].is_null());
  // Null means that no answer came, unlike the 0 of an answer that was empty.
  EXPECT_TRUE(r["objects"]["fetched"].is_null());
  EXPECT_EQ(r["objectTypes"]["fetched"], 1);
  EXPECT_TRUE(d.localObjects(ws).empty());
  EXPECT_EQ(d.stagesOfRun(9), (std::vector<std::string>{"role: role exceeded 300ms", "cloud-objects: cloud-objects exceeded 400ms",
                                                        "cloud-object-types", "cloud-store", "format-version"}));
  for (const auto& rec : d.hydrationLog())
    if (rec["refreshRunId"] == 9) {
      EXPECT_EQ(rec["workspaceId"], ws);
      EXPECT_EQ(rec["tier"], "cloud");
      EXPECT_EQ(rec["diagnosticsVersion"], "hydration-v5");
      EXPECT_TRUE(rec["elapsedMs"].is_number());
    }
}

// Starts a second read while the first is still waiting for the service and expects both callers
// to get the result of the first.
TEST_F(CloudHydration, ReadsOfOneWorkspaceAtOnceShareOneRun) {
  Device d(svc->baseUrl());
  const std::string ws = d.signUpWithWorkspace();
  d.remoteObject(ws, "once00000000001", "Once", "2026-01-01T10:00:00.000Z");
  // The 600 ms delay keeps the first read busy well past the 150 ms after which the second one
  // starts.
  faults(json::array({json{{"method", "GET"}, {"path", "/api/collections/objects"}, {"latencyMs", 600}}}));
  auto a = std::async(std::launch::async, [&] { return d.call("readCloudWorkspace", {{"workspaceId", ws}, {"refreshRunId", 21}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto b = std::async(std::launch::async, [&] { return d.call("readCloudWorkspace", {{"workspaceId", ws}, {"refreshRunId", 22}}); });
  const json ra = a.get(), rb = b.get();
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(ra["objects"]["written"], 1);
  // The stages are logged under the id of the run that did the work; the caller that joined it
  // leaves no entries of its own.
  EXPECT_EQ(d.stagesOfRun(21).size(), 5u);
  EXPECT_TRUE(d.stagesOfRun(22).empty());
}

TEST_F(CloudHydration, SignedOutIsRefused) {
  Device d(svc->baseUrl());
  // Calls the dispatcher directly, because Device::call would turn the expected refusal into an
  // exception.
  auto r = d.dispatcher.call("readCloudWorkspace", {{"workspaceId", "abcdefghijklmno"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Not authenticated");
}

}  // namespace
