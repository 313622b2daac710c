/*
 * Drives the host commands through a real dispatcher, with real files in a temporary folder, an
 * in-memory secret store and a scripted folder dialog. Each service test builds its own Host,
 * which wires the pieces in the required order and collects emitted events under a mutex, so a
 * test can wait for the watcher. The last test checks the command table by itself, without any
 * services.
 */
#include "apps/desktop/hostcore/host_services.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/bridge/dispatcher.hpp"
#include "apps/desktop/hostcore/host_commands.hpp"
#include "apps/desktop/hostcore/host_test_util.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;
using namespace std::chrono_literals;
using quorel::host::testing::EnvOverride;
using quorel::host::testing::readText;
using quorel::host::testing::TempDir;

namespace {

// The host as the page sees it: a dispatcher with the commands, a data directory,
// the in-memory secure store, and a scripted folder dialog.
struct Host {
  // The order of these members matters: env and dataDir are derived from tmp, and log from
  // dataDir. HOME is redirected before the services are built, because their sensitive folders are
  // worked out from the environment.
  TempDir tmp;
  EnvOverride env{{{"HOME", (tmp / "home").string()}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}}};
  fs::path dataDir = tmp / "data";
  NativeLog log{dataDir};
  Dispatcher dispatcher{{std::string(hostCommandDefinitions())}};
  HostContext ctx;
  std::unique_ptr<HostServices> services;
  std::optional<std::string> dialogAnswer;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  Host() {
    fs::create_directories(tmp / "home");
    fs::create_directories(dataDir);
    services = std::make_unique<HostServices>(dataDir, &log, dispatcher, makeMemoryBackend());
    ctx.dataDir = dataDir;
    ctx.log = &log;
    // Has to come before registerHostCommands, which skips the service commands while the context
    // has no services.
    services->attach(ctx);
    // Reads dialogAnswer on every call, so a test can change the answer between picks; while it is
    // empty the dialog counts as cancelled.
    ctx.pickFolderDialog = [this] { return dialogAnswer; };
    registerHostCommands(dispatcher, ctx);
    dispatcher.addSink([this](const std::string& name, const std::string& payload) {
      // Events can arrive from a watcher thread while the test thread reads the list, so both
      // sides take this lock.
      std::lock_guard lk(mu);
      events.push_back(name + " " + payload);
      cv.notify_all();
    });
  }
  // The mutex and event list are declared after services and would be destroyed first. Resetting
  // services here ends them while the sink's targets still exist.
  ~Host() { services.reset(); }
  // On failure this records the error and returns a null Json, so a following comparison with
  // nullptr does not add a second failure.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto r = dispatcher.call(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.error;
    return r.ok ? Json::parse(r.valueJson) : Json();
  }
  std::string error(const std::string& command, const Json& args) {
    auto r = dispatcher.call(command, args);
    EXPECT_FALSE(r.ok) << command;
    return r.error;
  }
};

}  // namespace

TEST(HostServices, EveryCommandIsRegistered) {
  Host h;
  for (const char* c :
       {"host_pick_folder", "host_register_allowed_folder_root", "host_probe_directory_access", "host_path_kind",
        "host_ensure_dir", "host_read_dir_entries", "host_read_file_bytes", "host_write_file_bytes", "host_remove_path",
        "host_start_folder_watcher", "host_stop_folder_watcher", "host_secure_store_supported", "host_secure_store_get",
        "host_secure_store_set", "host_secure_store_delete", "host_list_installed_browsers", "host_open_external_url",
        "host_open_path_in_file_manager", "host_start_desktop_oauth_callback"})
    EXPECT_TRUE(h.dispatcher.hasHandler(c)) << c;
  // 256 is the first value that does not fit in a byte, so validation must reject it.
  EXPECT_EQ(h.dispatcher.validate("host_write_file_bytes", Json{{"path", "/x"}, {"bytes", {1, 256}}}),
            "invalid args `bytes` for command `host_write_file_bytes`: expected bytes");
  // An empty string means the arguments are valid; an optional argument may be given as null.
  EXPECT_EQ(h.dispatcher.validate("host_remove_path", Json{{"path", "/x"}, {"recursive", nullptr}}), "");
}

TEST(HostServices, PickerAndFileCommandsThroughTheBridge) {
  Host h;
  fs::create_directories(h.tmp / "work/ws");
  // Picking the folder through a link shows that the stored root is the resolved target, while the
  // reply keeps the link path.
  fs::create_directory_symlink(h.tmp / "work/ws", h.tmp / "ws-link");

  EXPECT_EQ(h.ok("host_pick_folder"), nullptr);  // cancelled
  // A cancelled pick must not create the roots file.
  EXPECT_FALSE(fs::exists(h.dataDir / kRootsFileName));
  h.dialogAnswer = (h.tmp / "nowhere").string();
  EXPECT_EQ(h.ok("host_pick_folder"), (h.tmp / "nowhere").string());  // returned, not approved
  EXPECT_TRUE(h.services->roots.roots().empty());
  h.dialogAnswer = (h.tmp / "ws-link").string();
  EXPECT_EQ(h.ok("host_pick_folder"), (h.tmp / "ws-link").string());  // as the dialog gave it
  EXPECT_EQ(h.services->roots.roots(), std::vector<fs::path>{h.tmp / "work/ws"});  // stored canonical
  std::vector<std::string> logged;
  for (const auto& e : h.log.read())
    if (e.area == "folder-picker") logged.push_back(e.level + " " + e.message);
  // Three picks give three pairs, each an opening line followed by its outcome: cancelled,
  // inaccessible, approved.
  EXPECT_EQ(logged, (std::vector<std::string>{"info Opening folder picker", "info Folder picker cancelled",
                                              "info Opening folder picker",
                                              "warn Folder picker returned an inaccessible root",
                                              "info Opening folder picker", "info Folder picker approved root"}));

  std::string file = (h.tmp / "work/ws/objects/a.json").string();
  EXPECT_EQ(h.ok("host_path_kind", {{"path", file}}), "missing");
  // The objects folder does not exist yet, so the write must create it. The bytes cover one-digit
  // and three-digit output, and 255 also covers the sign handling.
  EXPECT_EQ(h.ok("host_write_file_bytes", {{"path", file}, {"bytes", {0, 123, 255}}}), nullptr);
  EXPECT_EQ(h.ok("host_read_file_bytes", {{"path", file}}), Json({0, 123, 255}));
  // Compared as text so that the key order, name before kind, is checked as well.
  EXPECT_EQ(h.ok("host_read_dir_entries", {{"path", (h.tmp / "work/ws").string()}}).dump(),
            R"([{"name":"objects","kind":"directory"}])");
  // The path climbs out of work with ".." into the data folder, which lies outside the approved
  // root work/ws.
  EXPECT_EQ(h.error("host_read_file_bytes", {{"path", (h.tmp / "work/../data/allowed-folder-roots.json").string()}}),
            kErrOutsideRoots);
  EXPECT_EQ(h.ok("host_remove_path", {{"path", (h.tmp / "work/ws/objects").string()}, {"recursive", true}}), nullptr);
  EXPECT_EQ(h.ok("host_probe_directory_access", {{"path", (h.tmp / "work/ws").string()}}), nullptr);
  EXPECT_EQ(h.error("host_register_allowed_folder_root", {{"path", (h.tmp / "home").string()}}), kErrTooBroad);
}

TEST(HostServices, SecureStoreAndRuntimeInfo) {
  Host h;
  // True only because attach replaced the context's default probe, which answers false.
  EXPECT_EQ(h.ok("host_get_desktop_runtime_info")["secureStoreSupported"], true);
  EXPECT_EQ(h.ok("host_secure_store_get", {{"key", "auth-session"}}), nullptr);
  EXPECT_EQ(h.ok("host_secure_store_set", {{"key", "auth-session"}, {"value", "{\"token\":\"t\"}"}}), nullptr);
  EXPECT_EQ(h.ok("host_secure_store_get", {{"key", "auth-session"}}), "{\"token\":\"t\"}");
  EXPECT_EQ(h.ok("host_secure_store_delete", {{"key", "auth-session"}}), nullptr);
  // Deleting a key that is already gone must still succeed.
  EXPECT_EQ(h.ok("host_secure_store_delete", {{"key", "auth-session"}}), nullptr);
}

TEST(HostServices, WatcherEventsReachThePage) {
  Host h;
  fs::path ws = h.tmp / "work/ws";
  fs::create_directories(ws / "objects");
  EXPECT_EQ(h.ok("host_start_folder_watcher", {{"workspaceId", "w1"}, {"folderPath", ws.string()}}), nullptr);
  quorel::host::testing::writeText(ws / "objects/Note.json", "{}");
  std::unique_lock lk(h.mu);
  // The predicate is checked before sleeping, so an event that arrived before the lock was taken
  // is not missed.
  ASSERT_TRUE(h.cv.wait_for(lk, 5s, [&] { return !h.events.empty(); }));
  // The relative path is counted from the objects folder, not from the workspace.
  EXPECT_EQ(h.events[0],
            R"(quorel-folder-sync-change {"workspaceId":"w1","kind":"object","action":"upsert","objectId":null,"relativePath":"Note.json"})");
  // Released before stopping, so a watcher callback that is waiting for the mutex in the sink can
  // finish.
  lk.unlock();
  EXPECT_EQ(h.ok("host_stop_folder_watcher", {{"workspaceId", "w1"}}), nullptr);
  bool logged = false;
  // The log writes a missing object id as "-", where the event payload has null.
  for (const auto& e : h.log.read())
    logged = logged || (e.message == "Folder watcher event for workspace w1" &&
                        e.detail == "action=upsert kind=object path=" + (ws / "objects/Note.json").string() +
                                        " object_id=- relative_path=Note.json");
  EXPECT_TRUE(logged);
}

TEST(HostCommands, TableParsesAndEveryCommandIsHostPrefixed) {
  Dispatcher d({std::string(hostCommandDefinitions())});
  auto names = d.definedCommands();
  EXPECT_FALSE(names.empty());
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // the prefix.
  for (const auto& n : names) EXPECT_EQ(n.rfind("host_", 0), 0u) << n;
}
