#include <gtest/gtest.h>

#include <dispatcher.hpp>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/bridge/bridge.hpp"
#include "core/bridge/engine.hpp"

using namespace quorel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Program {
  engine::Engine engine;
  host::Dispatcher dispatcher;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  int forward;
  explicit Program(const fs::path& dir)
      : engine(engine::EngineOptions{dir.string(), nullptr, nullptr, 0}),
        dispatcher({std::string(host::hostCommandDefinitions()), std::string(engine::engineCommandDefinitions())}) {
    forward = engine::registerEngineCommands(dispatcher, engine);
    dispatcher.addSink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
    });
  }
  ~Program() { engine.bus().unsubscribe(forward); }
  json call(const std::string& command, const json& args) {
    auto r = dispatcher.call(command, args);
    if (!r.ok) throw std::runtime_error(r.error);
    return json::parse(r.valueJson);
  }
  int count(const std::string& name) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& [e, _] : events) n += e == name;
    return n;
  }
};

fs::path tempDir() {
  char tmpl[] = "/tmp/quorel-bridge-XXXXXX";
  return mkdtemp(tmpl);
}

}  // namespace

TEST(EngineBridge, EveryDefinedCommandHasAHandler) {
  const fs::path dir = tempDir();
  {
    Program p(dir);
    auto table = json::parse(engine::engineCommandDefinitions());
    for (auto& [name, spec] : table["commands"].items()) {
      EXPECT_TRUE(p.dispatcher.hasHandler(name)) << name;
      EXPECT_TRUE(spec.value("async", false)) << name << " must run off the window thread";
    }
  }
  fs::remove_all(dir);
}

TEST(EngineBridge, ObjectBodyAndSettingsSurviveARestart) {
  const fs::path dir = tempDir();
  std::string id;
  const json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "Hello"}}}}}}}};
  {
    Program p(dir);
    p.call("setSetting", {{"key", "quorel:syncTier"}, {"value", "local"}});
    auto obj = p.call("createObject", {{"workspaceId", "ws"}, {"type", "note"}, {"title", "Saved"}});
    id = obj["id"];
    EXPECT_EQ(obj["title"], "Saved");
    EXPECT_EQ(p.call("saveContent", {{"objectId", id}, {"document", doc}}), true);
    p.call("upsertProperty", {{"objectId", id}, {"key", "rating"}, {"valueType", "number"}, {"value", "5"}});
    EXPECT_GE(p.count("quorel:objectsChanged"), 1);
    EXPECT_GE(p.count("storage"), 2);
    EXPECT_GE(p.count("quorel:syncQueueChanged"), 1);
    EXPECT_EQ(p.count("quorel:contentChanged"), 2);  // the empty body at creation, then the save
  }
  {
    Program p(dir);
    auto obj = p.call("getObject", {{"id", id}});
    EXPECT_EQ(obj["title"], "Saved");
    EXPECT_EQ(obj["properties"][0]["value_num"], 5);
    EXPECT_EQ(p.call("loadContent", {{"objectId", id}}), doc);
    EXPECT_EQ(p.call("getSettingsSnapshot", json::object())["quorel:syncTier"], "local");
    auto page = p.call("queryObjects", {{"workspaceId", "ws"}, {"limit", 10}});
    ASSERT_EQ(page["records"].size(), 1u);
    EXPECT_TRUE(page["nextCursor"].is_null());
    EXPECT_FALSE(page["records"][0].contains("_dirty"));
    EXPECT_TRUE(p.call("hasUnsyncedChanges", {{"workspaceId", "ws"}}).get<bool>());
    auto queue = p.call("listSyncQueue", {{"workspaceId", "ws"}});
    ASSERT_FALSE(queue.empty());
    // The touch after the body save superseded the create and stayed a create.
    int objectEntries = 0;
    for (auto& q : queue)
      if (q["collection"] == "objects") {
        ++objectEntries;
        EXPECT_EQ(q["operation"], "create");
      }
    EXPECT_EQ(objectEntries, 1);
    EXPECT_EQ(p.call("getLocalDatabaseInfo", json::object())["schemaVersion"], 19);
    auto storage = p.call("getPersistentStorageStatus", json::object());
    EXPECT_EQ(storage["persistent"], true);
    EXPECT_GT(storage["usage"].get<double>(), 0);
    EXPECT_GE(storage["quota"].get<double>(), storage["usage"].get<double>());
    auto snapshot = p.call("getWorkspaceSnapshot", {{"workspaceId", "ws"}});
    ASSERT_EQ(snapshot["objects"].size(), 1u);
    EXPECT_EQ(snapshot["objects"][0]["title"], "Saved");
    auto perf = json::parse(p.call("getSetting", {{"key", "quorel:debug:offlinePerformance"}}).get<std::string>());
    EXPECT_EQ(perf.back()["metric"], "workspaceHydrationLocal");
    EXPECT_EQ(perf.back()["itemCount"], 1);
    p.call("putCachedAttachment", {{"url", "https://x/y.png"}, {"base64", "AAH/"}, {"contentType", "image/png"}});
    EXPECT_EQ(p.call("getCachedAttachment", {{"url", "https://x/y.png"}})["base64"], "AAH/");
    auto reset = p.call("resetLocalDatabase", json::object());
    EXPECT_EQ(reset["deleteResult"]["status"], "success");
    EXPECT_EQ(reset["clearedBrowserCaches"], json::array({"quorel:attachments:v1"}));
    EXPECT_TRUE(p.call("getCachedAttachment", {{"url", "https://x/y.png"}}).is_null());
    EXPECT_THROW(p.call("getObject", {{"id", id}}), std::runtime_error);
  }
  fs::remove_all(dir);
}

TEST(EngineBridge, ErrorsReturnTheirTextUnchanged) {
  const fs::path dir = tempDir();
  {
    Program p(dir);
    auto r = p.dispatcher.call("getObject", {{"id", "missing00000000"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Object missing00000000 not found");
    auto bad = p.dispatcher.call("createObject", {{"type", "note"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("workspaceId"), std::string::npos);
    auto loc = p.call("createObject", {{"workspaceId", "ws"}, {"type", "site"}});
    auto r2 = p.dispatcher.call("upsertProperty", {{"objectId", loc["id"]}, {"key", "location"}, {"valueType", "location"}, {"value", "91, 10"}});
    EXPECT_FALSE(r2.ok);
    EXPECT_NE(r2.error.find("Invalid location"), std::string::npos);
  }
  fs::remove_all(dir);
}

TEST(EngineBridge, CommandsFromManyThreadsAllLand) {
  const fs::path dir = tempDir();
  {
    Program p(dir);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          auto r = p.dispatcher.call("createObject", {{"workspaceId", "ws"}, {"type", "task"}, {"title", "t" + std::to_string(t) + "-" + std::to_string(i)}});
          if (!r.ok) {
            failures++;
            continue;
          }
          const std::string id = json::parse(r.valueJson)["id"];
          if (!p.dispatcher.call("upsertProperty", {{"objectId", id}, {"key", "status"}, {"valueType", "select"}, {"value", "Done"}}).ok) failures++;
          if (!p.dispatcher.call("setSetting", {{"key", "quorel:t" + std::to_string(t)}, {"value", std::to_string(i)}}).ok) failures++;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(p.call("listObjects", {{"workspaceId", "ws"}}).size(), 100u);
    EXPECT_EQ(p.call("getSetting", {{"key", "quorel:t3"}}), "24");
  }
  fs::remove_all(dir);
}
