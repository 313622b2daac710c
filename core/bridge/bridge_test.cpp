/*
 * Drives the engine through its dispatcher the way the interface does, on a real database in a
 * fresh temporary directory. Most tests build a Program, send commands as JSON and compare the
 * replies, the recorded events or the stored text. The Program sits in an inner block so that
 * engine and dispatcher are gone before the directory is removed or opened again. The later tests
 * cover write order under several workers, recovery from a damaged database, and a check of
 * command results against the types their tables declare.
 */
#include <gtest/gtest.h>

#include "core/bridge/dispatcher.hpp"
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/bridge/bridge.hpp"
#include "apps/desktop/hostcore/host_commands.hpp"
#include "core/base/clock.hpp"
#include "core/engine/engine.hpp"
#include "core/store/local_store.hpp"
#include "core/store/schema.hpp"
#include "core/store/sqlite.hpp"
#include "quorel/names/cloud.hpp"

using namespace quorel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> tables() { return engine::engineCommandTables(); }

// An engine and a dispatcher wired together, with a record of the events that reach the sink. The
// engine is declared before the dispatcher, so it is destroyed after it and the handlers never
// outlive the engine they point into.
struct Program {
  engine::Engine engine;
  Dispatcher dispatcher;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  int forward;
  explicit Program(const fs::path& dir, unsigned workers = 2)
      : engine(engine::EngineOptions{dir.string(), nullptr, nullptr, 0}),
        dispatcher(tables(),
                   workers) {
    forward = engine::registerEngineCommands(dispatcher, engine);
    // Events may arrive on a worker thread while the test thread is counting, so the list is
    // touched only under the mutex.
    dispatcher.addSink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
    });
  }
  // Ends the forwarding first, since the subscription refers to the dispatcher, which is destroyed
  // right after this body.
  ~Program() { engine.bus().unsubscribe(forward); }
  // Waits for the reply and turns a failed one into an exception, so a test that expects success
  // stops at the first error. Tests that look at the error text call the dispatcher directly
  // instead.
  json call(const std::string& command, const json& args) {
    auto r = dispatcher.call(command, args);
    if (!r.ok) throw std::runtime_error(r.error);
    return json::parse(r.valueJson);
  }
  // Sends without waiting, as the page does; the future holds the reply.
  std::future<CommandResult> send(const std::string& command, const json& args) {
    // The promise is shared because the callback can run after this function has returned, and
    // because a promise can be moved but not copied.
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto f = done->get_future();
    dispatcher.invoke(command, args, [done](CommandResult r) { done->set_value(std::move(r)); });
    return f;
  }
  // Counts the events seen so far under exactly this name; each comparison adds 0 or 1.
  int count(const std::string& name) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& [e, _] : events) n += e == name;
    return n;
  }
};

fs::path tempDir() {
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/quorel-bridge-XXXXXX";
  return mkdtemp(tmpl);
}

}  // namespace

TEST(EngineBridge, EveryDefinedCommandHasAHandler) {
  const fs::path dir = tempDir();
  {
    Program p(dir);
    for (const auto& text : engine::engineCommandTables())
      for (auto& [name, spec] : json::parse(text)["commands"].items()) {
        // The names come from the tables, so a command that is declared but never registered fails
        // here by name.
        EXPECT_TRUE(p.dispatcher.hasHandler(name)) << name;
        // A table entry without the flag counts as false, so leaving it out fails the test as
        // well.
        EXPECT_TRUE(spec.value("async", false)) << name << " must run off the window thread";
      }
  }
  fs::remove_all(dir);
}

// The first Program writes and is destroyed; the second opens the same directory, so whatever it
// reads back must have come from disk.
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
    // The value is sent as the text "5" with type number; after the restart it must be found as
    // the number 5 in value_num.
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
    // One record under a limit of 10 leaves nothing for a next page, so the cursor is null.
    EXPECT_TRUE(page["nextCursor"].is_null());
    // The _dirty mark must not appear in the records a query returns.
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
    EXPECT_EQ(p.call("getLocalDatabaseInfo", json::object())["schemaVersion"], store::kLocalSchemaVersion);
    auto storage = p.call("getPersistentStorageStatus", json::object());
    EXPECT_EQ(storage["persistent"], true);
    EXPECT_GT(storage["usage"].get<double>(), 0);
    EXPECT_GE(storage["quota"].get<double>(), storage["usage"].get<double>());
    auto snapshot = p.call("getWorkspaceSnapshot", {{"workspaceId", "ws"}});
    ASSERT_EQ(snapshot["objects"].size(), 1u);
    EXPECT_EQ(snapshot["objects"][0]["title"], "Saved");
    // The setting holds a JSON array as text, so it is parsed a second time. The newest entry is
    // last, and its itemCount of 1 matches the single object in the workspace.
    auto perf = json::parse(p.call("getSetting", {{"key", "quorel:debug:offlinePerformance"}}).get<std::string>());
    EXPECT_EQ(perf.back()["metric"], "workspaceHydrationLocal");
    EXPECT_EQ(perf.back()["itemCount"], 1);
    p.call("putCachedAttachment", {{"url", "https://x/y.png"}, {"base64", "AAH/"}, {"contentType", "image/png"}});
    EXPECT_EQ(p.call("getCachedAttachment", {{"url", "https://x/y.png"}})["base64"], "AAH/");
    // The reset comes last because it empties what the checks above rely on: afterwards neither
    // the cached attachment nor the object can be found.
    auto reset = p.call("resetLocalDatabase", json::object());
    EXPECT_EQ(reset["deleteResult"]["status"], "success");
    EXPECT_EQ(reset["clearedBrowserCaches"], json::array({"quorel:attachments:v1"}));
    EXPECT_TRUE(p.call("getCachedAttachment", {{"url", "https://x/y.png"}}).is_null());
    EXPECT_THROW(p.call("getObject", {{"id", id}}), std::runtime_error);
  }
  fs::remove_all(dir);
}

// Uses the dispatcher directly, since Program::call would turn these refusals into exceptions.
TEST(EngineBridge, ErrorsReturnTheirTextUnchanged) {
  const fs::path dir = tempDir();
  {
    Program p(dir);
    auto r = p.dispatcher.call("getObject", {{"id", "missing00000000"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Object missing00000000 not found");
    // The required workspaceId is left out, and the error has to name it.
    auto bad = p.dispatcher.call("createObject", {{"type", "note"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("workspaceId"), std::string::npos);
    auto loc = p.call("createObject", {{"workspaceId", "ws"}, {"type", "site"}});
    // The first number is a latitude, which ends at 90, so 91 is refused even though 10 is a valid
    // second number.
    auto r2 = p.dispatcher.call("upsertProperty", {{"objectId", loc["id"]}, {"key", "location"}, {"valueType", "location"}, {"value", "91, 10"}});
    EXPECT_FALSE(r2.ok);
    EXPECT_NE(r2.error.find("Invalid location"), std::string::npos);
  }
  fs::remove_all(dir);
}

// Four threads each create 25 objects, set a property on each and write a setting, so 4 x 25 = 100
// objects must be listed at the end.
TEST(EngineBridge, CommandsFromManyThreadsAllLand) {
  const fs::path dir = tempDir();
  {
    Program p(dir);
    std::vector<std::thread> threads;
    // The threads only add to this atomic counter; the test thread checks it once after joining
    // them.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          auto r = p.dispatcher.call("createObject", {{"workspaceId", "ws"}, {"type", "task"}, {"title", "t" + std::to_string(t) + "-" + std::to_string(i)}});
          if (!r.ok) {
            failures++;
            // Without a created object there is no id, so the two calls that follow are skipped
            // and one failure is counted.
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
    // Each thread writes its own key one call after another, so thread 3's last value is its last
    // index, 24.
    EXPECT_EQ(p.call("getSetting", {{"key", "quorel:t3"}}), "24");
  }
  fs::remove_all(dir);
}

// Sends pairs of writes to one object without waiting between them, and requires the result to be
// the same as if they had run one by one in the order sent.
TEST(EngineBridge, WritesSentTogetherApplyInOrderAndLoseNothing) {
  const fs::path dir = tempDir();
  auto doc = [](const std::string& text) {
    return json{{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}};
  };
  // A 64 KB body takes longer to handle than the small one sent right after it, so an unordered
  // pair would tend to finish the wrong way round.
  const std::string large(64 * 1024, 'x');
  {
    // Six workers allow the writes to overlap if nothing keeps them in order, and 200 runs give a
    // rare overlap many chances to show.
    Program p(dir, 6);
    for (int run = 0; run < 200; ++run) {
      const std::string n = std::to_string(run);
      const std::string id = p.call("createObject", {{"workspaceId", "ws"}, {"type", "note"}})["id"];
      std::vector<std::future<CommandResult>> replies;
      // The two updates change different fields. If both read the object before either wrote it,
      // one of the changes would be lost.
      replies.push_back(p.send("updateObject", {{"id", id}, {"changes", {{"title", "T" + n}}}}));
      replies.push_back(p.send("updateObject", {{"id", id}, {"changes", {{"icon", "I" + n}}}}));
      // Two writes to the same key must leave a single row holding the later value, B, and not two
      // rows or A.
      replies.push_back(p.send("upsertProperty", {{"objectId", id}, {"key", "status"}, {"valueType", "select"}, {"value", "A"}}));
      replies.push_back(p.send("upsertProperty", {{"objectId", id}, {"key", "status"}, {"valueType", "select"}, {"value", "B"}}));
      replies.push_back(p.send("saveContent", {{"objectId", id}, {"document", doc(large)}}));
      replies.push_back(p.send("saveContent", {{"objectId", id}, {"document", doc("small " + n)}}));
      // Every reply is awaited before reading, so the checks below see the final state and not one
      // halfway through.
      for (auto& r : replies) ASSERT_TRUE(r.get().ok);

      auto obj = p.call("getObject", {{"id", id}});
      ASSERT_EQ(obj["title"], "T" + n);
      ASSERT_EQ(obj["icon"], "I" + n);
      int statusRows = 0;
      for (auto& row : obj["properties"])
        if (row["key"] == "status") {
          ++statusRows;
          EXPECT_EQ(row["value_text"], "B");
        }
      ASSERT_EQ(statusRows, 1) << "run " << run;
      ASSERT_EQ(p.call("loadContent", {{"objectId", id}}), doc("small " + n)) << "run " << run;
      // The flag is set anew for each matching entry, so the last content entry of this object
      // decides. Its payload is JSON kept as text and needs its own parse.
      bool queuedSmall = false;
      for (auto& q : p.call("listSyncQueue", {{"workspaceId", "ws"}}))
        if (q["collection"] == "content" && q["recordId"] == id)
          queuedSmall = json::parse(q["payload"].get<std::string>())["content_json"] == doc("small " + n);
      ASSERT_TRUE(queuedSmall) << "run " << run;
    }
  }
  fs::remove_all(dir);
}

// Sends raw JSON text and compares raw reply text, because parsing either side here could hide a
// change in key order or number format.
TEST(EngineBridge, JsonKeepsKeyOrderNumbersAndLoneSurrogatesAsABrowserHasThem) {
  const fs::path dir = tempDir();
  {
    Program p(dir);
    const std::string id = p.call("createObject", {{"workspaceId", "ws"}, {"type", "note"}})["id"];
    // The body arrives as text, keys in the editor's order, a lone surrogate as JSON.stringify writes it.
    const std::string body = R"({"type":"doc","content":[{"type":"paragraph","attrs":{"zeta":1,"alpha":2},)"
                             R"("content":[{"type":"text","text":"a\ud800b"}]}]})";
    auto saved = std::make_shared<std::promise<CommandResult>>();
    p.dispatcher.invoke("saveContent", R"({"objectId":")" + id + R"(","document":)" + body + "}",
                        [saved](CommandResult r) { saved->set_value(std::move(r)); });
    ASSERT_TRUE(saved->get_future().get().ok);
    auto loaded = p.dispatcher.call("loadContent", {{"objectId", id}});
    ASSERT_TRUE(loaded.ok);
    // The keys keep their order, and the lone surrogate, which UTF-8 cannot hold, comes back as
    // U+FFFD, written here as its three bytes EF BF BD.
    EXPECT_EQ(loaded.valueJson, R"({"type":"doc","content":[{"type":"paragraph","attrs":{"zeta":1,"alpha":2},)"
                                R"("content":[{"type":"text","text":"a)" "\xEF\xBF\xBD" R"(b"}]}]})");

    // 2^63 is a double in JavaScript, and reads back as one from every command.
    std::string args = R"({"objectId":")" + id + R"(","key":"n","valueType":"number","value":9223372036854775808})";
    auto wrote = std::make_shared<std::promise<CommandResult>>();
    p.dispatcher.invoke("upsertProperty", args, [wrote](CommandResult r) { wrote->set_value(std::move(r)); });
    ASSERT_TRUE(wrote->get_future().get().ok);
    auto props = p.dispatcher.call("getProperties", {{"objectIds", {id}}});
    // JavaScript prints this double with the shortest digits that identify it and fills up with
    // zeros, giving 9223372036854776000. The search runs on the text because a parsed number would
    // no longer show those digits.
    EXPECT_NE(props.valueJson.find(R"("value_num":9223372036854776000)"), std::string::npos) << props.valueJson;

    // Nesting far beyond any document is refused with a reason, and the process lives on.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto refused = std::make_shared<std::promise<CommandResult>>();
    p.dispatcher.invoke("saveContent", R"({"objectId":")" + id + R"(","document":{"type":"doc","content":)" + deep + "}}",
                        [refused](CommandResult r) { refused->set_value(std::move(r)); });
    auto r = refused->get_future().get();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("nested more than 1000 levels"), std::string::npos) << r.error;
  }
  fs::remove_all(dir);
}

// Saves handed over as text, as both transports do: a body in stored form is kept byte for
// byte without a tree, anything else goes through the tree as before, and saves sent
// together to one object land in the order sent whichever way each went.
TEST(EngineBridge, BodiesSentAsTextAreStoredAsSentAndInOrder) {
  const fs::path dir = tempDir();
  {
    Program p(dir, 6);
    const std::string id = p.call("createObject", {{"workspaceId", "ws"}, {"type", "note"}})["id"];
    // Takes the arguments as finished text, unlike Program::send, which takes a JSON value and so
    // could not carry spaces or unusual escapes through unchanged.
    auto send = [&](const std::string& args) {
      auto done = std::make_shared<std::promise<CommandResult>>();
      auto f = done->get_future();
      p.dispatcher.invoke("saveContent", args, [done](CommandResult r) { done->set_value(std::move(r)); });
      return f;
    };
    // Whatever is passed as more is placed right behind the body, so it has to begin with a comma.
    auto args = [&](const std::string& body, const std::string& more = "") {
      return R"({"objectId":")" + id + R"(","document":)" + body + more + "}";
    };
    // Reads the stored text straight from the store, past loadContent and its validation, so the
    // bytes themselves can be compared.
    auto stored = [&] { return p.engine.store().get("content", id)->at("content").get<std::string>(); };
    auto history = [&] { return p.call("listContentHistory", {{"objectId", id}}).size(); };
    struct Case {
      const char* name;
      std::string body, kept;
    };
    // Holds an escaped quote, a newline, a control character and unescaped UTF-8 letters, all
    // written as JSON.stringify writes them, so the body must be kept byte for byte.
    const std::string plain = "{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"attrs\":{\"zeta\":1,\"blockId\":\"b\"},"
                              "\"content\":[{\"type\":\"text\",\"text\":\"q\\\"\\n\\u0001 \xC3\xA9 \xF0\x9F\x98\x80\"}]}]}";
    const Case cases[] = {
        {"stored form", plain, plain},
        {"spaces", R"({"type": "doc", "content": [ ]})", R"({"type":"doc","content":[]})"},
        {"escapes JSON.stringify does not write", R"({"type":"doc","content":[],"s":"\u00e9\/"})",
         "{\"type\":\"doc\",\"content\":[],\"s\":\"\xC3\xA9/\"}"},
        {"repaired", R"({"type":"doc","content":[{"type":"heading","attrs":{"level":9}}]})",
         R"({"type":"doc","content":[{"type":"heading","attrs":{"level":6}}]})"},
    };
    for (const auto& c : cases) {
      auto r = send(args(c.body)).get();
      ASSERT_TRUE(r.ok && r.valueJson == "true") << c.name << ": " << r.error;
      EXPECT_EQ(stored(), c.kept) << c.name;
      auto loaded = p.dispatcher.call("loadContent", {{"objectId", id}});
      EXPECT_EQ(loaded.valueJson, c.kept) << c.name;
    }
    // Not a document: stored as given and not served by a validating load.
    ASSERT_TRUE(send(args(R"({"foo":1})")).get().ok);
    EXPECT_EQ(stored(), R"({"foo":1})");
    EXPECT_EQ(p.dispatcher.call("loadContent", {{"objectId", id}}).valueJson, "null");
    // The flags are read from the text too; a malformed call is refused as before.
    const size_t versions = history();
    // With skipHistory the body is still replaced, but the number of versions stays as it was.
    ASSERT_TRUE(send(args(plain, R"(,"skipHistory":true)")).get().ok);
    EXPECT_EQ(history(), versions);
    EXPECT_EQ(stored(), plain);
    // The text "yes" is not a boolean, so the call is refused and the error names the flag.
    auto refused = send(args(plain, R"(,"skipHistory":"yes")")).get();
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("skipHistory"), std::string::npos) << refused.error;
    // The array is closed with a brace, so this is not JSON and must fail instead of being stored
    // as it came.
    EXPECT_FALSE(send(R"({"objectId":")" + id + R"(","document":{"type":"doc","content":[}})").get().ok);

    // 40 saves sent at once, every other one in a form that needs the tree.
    std::vector<std::future<CommandResult>> replies;
    std::vector<std::string> bodies;
    for (int i = 0; i < 40; ++i) {
      bodies.push_back(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"v)" + std::to_string(i) + R"("}]}]})");
      std::string sent = bodies.back();
      // A space after the opening brace is enough to leave the stored form. Odd numbers get it, so
      // v39, the last one sent, has to come back without the space.
      if (i % 2) sent.insert(1, " ");
      replies.push_back(send(args(sent)));
    }
    for (auto& r : replies) ASSERT_TRUE(r.get().ok);
    // The last body sent must win, whichever way each save was handled.
    EXPECT_EQ(stored(), bodies.back());
    EXPECT_EQ(p.dispatcher.call("loadContent", {{"objectId", id}}).valueJson, bodies.back());
    std::vector<std::string> versionsSaved;
    for (const auto& e : p.call("listContentHistory", {{"objectId", id}})) versionsSaved.push_back(e["content"]);
    // Each of the 40 bodies must be among the saved versions; the order of the versions is not
    // checked here.
    for (const auto& b : bodies) EXPECT_NE(std::find(versionsSaved.begin(), versionsSaved.end(), b), versionsSaved.end()) << b;
    int queued = 0;
    for (auto& q : p.call("listSyncQueue", {{"workspaceId", "ws"}}))
      if (q["collection"] == "content" && q["recordId"] == id) {
        ++queued;
        // Requires content_json to follow object_id directly, with the body unchanged inside. The
        // expected position is the length of the text before it: for an id abc, {"object_id":"abc"
        // has 18 characters, so the match must start at 18.
        EXPECT_EQ(q["payload"].get<std::string>().find(R"(,"content_json":)" + bodies.back() + R"(,"updated_at":")"),
                  std::string(R"({"object_id":")" + id + "\"").size());
      }
    // Forty saves of one object leave a single content entry in the queue, the one with the newest
    // body.
    EXPECT_EQ(queued, 1);
  }
  fs::remove_all(dir);
}

// A database that cannot be opened but holds unsynced work: the page learns why, can
// still reset, and a repaired file opens without a restart.
TEST(EngineBridge, HeldRecoveryCanBeLeft) {
  const fs::path dir = tempDir();
  const fs::path file = dir / "quorel-local.sqlite3";
  std::string id;
  {
    Program p(dir);
    // This object has not been synced, and that is what makes the engine hold back instead of
    // simply starting over with the damaged file.
    id = p.call("createObject", {{"workspaceId", "ws"}, {"type", "note"}})["id"];
  }
  // Opens the file directly and removes one table. It is called only while no engine is running on
  // the directory.
  auto damage = [&] {
    store::Db db(file.string());
    db.exec("DROP TABLE pinnedUserKeys");
  };
  // Puts back just the dropped table by picking its statement from the schema; rfind with position
  // 0 tests whether the statement starts with that text.
  auto repair = [&] {
    store::Db db(file.string());
    for (const auto& sql : store::localSchemaSql())
      if (sql.rfind("CREATE TABLE \"pinnedUserKeys\"", 0) == 0) db.exec(sql);
  };
  // A clock moved by hand lets the wait before the next open attempt pass without sleeping.
  ManualClock clock;
  // Checks the held state from the page's side: object commands fail with the text and its code,
  // while getLocalDatabaseInfo still answers and reports the reason and at least one pending
  // change.
  auto held = [&](Dispatcher& d) {
    auto r = d.call("getObject", {{"id", id}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, store::errors::kRecoveryHeld);
    // The code travels with the text to the page.
    EXPECT_EQ(r.code, "IDB_RESET_FAILED");
    EXPECT_EQ(json::parse(replyJson(r)), (json{{"ok", false}, {"error", r.error}, {"code", "IDB_RESET_FAILED"}}));
    auto info = d.call("getLocalDatabaseInfo", json::object());
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_GE(json::parse(info.valueJson)["recoveryHeld"]["pending"].get<int>(), 1);
    EXPECT_EQ(json::parse(info.valueJson)["openError"], store::errors::kRecoveryHeld);
  };
  damage();
  {
    // Built by hand and not as a Program, because this engine needs the manual clock. Registration
    // has to succeed although the database cannot be opened.
    engine::Engine engine(engine::EngineOptions{dir.string(), &clock, nullptr, 0});
    Dispatcher d(tables());
    const int sub = engine::registerEngineCommands(d, engine);
    held(d);
    repair();  // by someone else: the next access after a short while opens it
    clock.advance(2500);
    auto r = d.call("getObject", {{"id", id}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(json::parse(d.call("getLocalDatabaseInfo", json::object()).valueJson)["recoveryHeld"].is_null());
    // The forwarding refers to d, which is destroyed before the engine at the end of this block,
    // so it is ended first.
    engine.bus().unsubscribe(sub);
  }
  damage();
  {
    engine::Engine engine(engine::EngineOptions{dir.string(), &clock, nullptr, 0});
    Dispatcher d(tables());
    const int sub = engine::registerEngineCommands(d, engine);
    held(d);
    // The way out the message offers.
    auto reset = d.call("resetLocalDatabase", json::object());
    ASSERT_TRUE(reset.ok) << reset.error;
    EXPECT_EQ(json::parse(reset.valueJson)["deleteResult"]["status"], "success");
    EXPECT_TRUE(d.call("createObject", {{"workspaceId", "ws"}, {"type", "note"}}).ok);
    engine.bus().unsubscribe(sub);
  }
  fs::remove_all(dir);
}

namespace {

// Checks a value against a type expression of the command tables: unions with "|",
// 'literals', T[], Record<string, T>, the primitives and the named record types (every
// declared field present unless marked "?", and no other field).
struct TypeChecker {
  // Field declarations by type name. They must be loaded from the tables before matches is called,
  // since a name that is not found here fails the check.
  json types = json::object();
  // Splits at sep only outside quotes and brackets, then trims spaces. For example,
  // "Record<string, 'a|b'> | null" split at | gives "Record<string, 'a|b'>" and "null", because
  // the first bar is inside both.
  static std::vector<std::string> splitTop(const std::string& text, char sep) {
    std::vector<std::string> out;
    int depth = 0;
    bool quoted = false;
    std::string cur;
    for (char c : text) {
      if (c == '\'') quoted = !quoted;
      if (!quoted && (c == '<' || c == '(')) ++depth;
      if (!quoted && (c == '>' || c == ')')) --depth;
      if (!quoted && depth == 0 && c == sep) {
        out.push_back(cur);
        cur.clear();
        continue;
      }
      cur.push_back(c);
    }
    // The last piece has no separator behind it and is added here, so the result has at least one
    // entry, which matches relies on when it reads alts[0].
    out.push_back(cur);
    for (auto& s : out) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
    }
    return out;
  }
  // The reason for the latest mismatch. It can be left over from a union alternative that failed
  // before another one fitted, so read it only after matches has returned false.
  std::string why;
  // Works from the outside in: the union is split first, then literals, arrays, records and named
  // types are taken apart, and the function calls itself on the inner types.
  bool matches(const std::string& type, const json& v) {
    const auto alts = splitTop(type, '|');
    if (alts.size() > 1) {
      for (const auto& a : alts)
        if (matches(a, v)) return true;
      // Replaces the reason left by the last alternative, which alone would be misleading, with
      // one that covers the whole union.
      why = "no alternative of " + type + " matches " + v.dump();
      return false;
    }
    const std::string t = alts[0];
    if (t == "unknown" || t == "any") return true;
    if (t == "string") return v.is_string() || fail(t, v);
    if (t == "number") return v.is_number() || fail(t, v);
    if (t == "boolean") return v.is_boolean() || fail(t, v);
    if (t == "null") return v.is_null() || fail(t, v);
    // Takes off the quotes and compares the rest as a JSON string, so 'create' matches only
    // "create".
    if (t.front() == '\'') return v == json(t.substr(1, t.size() - 2)) || fail(t, v);
    // Removes the closing [] and checks each element against the rest, so string[] checks for
    // string. An empty array fits whatever the element type is.
    if (t.size() > 2 && t.substr(t.size() - 2) == "[]") {
      if (!v.is_array()) return fail(t, v);
      for (const auto& e : v)
        if (!matches(t.substr(0, t.size() - 2), e)) return false;
      return true;
    }
    if (t.rfind("Record<string,", 0) == 0) {
      if (!v.is_object()) return fail(t, v);
      // "Record<string," has 14 characters, and the closing bracket makes 15. For "Record<string,
      // number>", 22 long, this takes 7 characters from position 14, " number", and the next call
      // trims the space.
      const std::string inner = t.substr(14, t.size() - 15);
      for (const auto& [_, e] : v.items())
        if (!matches(inner, e)) return false;
      return true;
    }
    if (!types.contains(t)) return fail("a declared type (" + t + ")", v);
    if (!v.is_object()) return fail(t, v);
    std::set<std::string> declared;
    for (const auto& [field, ft] : types[t].items()) {
      // A declared name such as "note?" stands for the key note, which may be absent. If the key
      // is present, its value is still checked against the type.
      const bool optional = field.back() == '?';
      const std::string key = optional ? field.substr(0, field.size() - 1) : field;
      declared.insert(key);
      if (!v.contains(key)) {
        if (optional) continue;
        return fail(t + " with field " + key, v);
      }
      if (!matches(ft.get<std::string>(), v[key])) return false;
    }
    // Fields that the table does not declare are refused too, so a handler cannot return more than
    // its type says.
    for (const auto& [key, _] : v.items())
      if (!declared.count(key)) return fail(t + " without field " + key, v);
    return true;
  }
  // Returns false in every case, so callers can write the test and the failure as one expression.
  // The value is cut to 300 characters to keep messages readable.
  bool fail(const std::string& expected, const json& v) {
    why = "expected " + expected + ", got " + v.dump().substr(0, 300);
    return false;
  }
};

}  // namespace

// Every engine command answers with what its table declares, so the interface's types
// (generated from the same tables) tell the truth.
TEST(EngineBridge, EveryResultHasItsDeclaredType) {
  const fs::path dir = tempDir();
  TypeChecker check;
  json results = json::object();
  // The tables are merged first because a result type can name a type by itself, and the checker
  // looks names up in one common list.
  for (const auto& text : engine::engineCommandTables()) {
    auto table = json::parse(text);
    for (auto& [name, t] : table["types"].items()) check.types[name] = t;
    for (auto& [name, spec] : table["commands"].items()) results[name] = spec["result"];
  }
  // The checker itself refuses what it should.
  EXPECT_FALSE(check.matches("ObjectIdsDetail", json{{"objectIds", {"a"}}, {"extra", 1}}));
  EXPECT_FALSE(check.matches("ObjectIdsDetail | null", json{{"objectIds", {1}}}));
  // A value outside the listed literals must fail, or the checks below would prove nothing about
  // unions.
  EXPECT_FALSE(check.matches("'create' | 'update'", "delete"));
  EXPECT_TRUE(check.matches("Record<string, string>", json{{"a", "b"}}));
  {
    Program p(dir);
    // Commands that have been exercised; the loop at the end compares this set with the tables.
    std::set<std::string> called;
    // Runs one command, checks its result against the declared type and returns it for later
    // steps. The name is recorded only after success, and a failure returns null so that the
    // remaining commands can still run.
    auto run = [&](const std::string& command, const json& args) {
      auto r = p.dispatcher.call(command, args);
      EXPECT_TRUE(r.ok) << command << ": " << r.error;
      if (!r.ok) return json();
      const json value = json::parse(r.valueJson);
      called.insert(command);
      EXPECT_TRUE(check.matches(results[command].get<std::string>(), value)) << command << ": " << check.why;
      return value;
    };
    const json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "#tag"}}}}}}}};
    run("setSetting", {{"key", "quorel:k"}, {"value", "v"}});
    run("getSetting", {{"key", "quorel:k"}});
    run("getSettingsSnapshot", json::object());
    run("removeSetting", {{"key", "quorel:k"}});
    run("setSessionItem", {{"key", "k"}, {"value", "v"}});
    run("getSessionItem", {{"key", "k"}});
    run("removeSessionItem", {{"key", "k"}});
    const std::string id = run("createObject", {{"workspaceId", "ws"}, {"type", "meetings"}, {"title", "M"}})["id"];
    run("getObject", {{"id", id}});
    run("updateObject", {{"id", id}, {"changes", {{"title", "N"}}}});
    run("upsertProperty", {{"objectId", id}, {"key", "status"}, {"valueType", "select"}, {"value", "Completed"}});
    run("setProperties", {{"objectId", id}, {"properties", {{"date", {{"valueType", "date"}, {"value", "2026-03-15"}}}}}});
    run("deleteProperty", {{"objectId", id}, {"key", "status"}});
    run("getProperties", {{"objectIds", {id}}});
    run("saveContent", {{"objectId", id}, {"document", doc}});
    run("loadContent", {{"objectId", id}});
    run("mergeHashtags", {{"objectId", id}, {"document", doc}});
    const json history = run("listContentHistory", {{"objectId", id}});
    // With an empty history this command is skipped, and the closing loop would then report it as
    // not checked.
    if (!history.empty()) run("restoreContentHistory", {{"objectId", id}, {"historyId", history[0]["id"]}});
    const std::string copy = run("duplicateObject", {{"id", id}})["id"];
    // The copy is moved and not the original, because the later steps still need the original in
    // ws.
    run("getMoveObjectToWorkspacePreflight", {{"id", copy}, {"targetWorkspaceId", "other"}});
    run("moveObjectToWorkspace", {{"id", copy}, {"targetWorkspaceId", "other"}});
    run("listObjects", {{"workspaceId", "ws"}});
    run("getObjectsByIds", {{"ids", {id, copy}}});
    run("queryObjects", {{"workspaceId", "ws"}, {"limit", 10}});
    run("getWorkspaceSnapshot", {{"workspaceId", "ws"}});
    // A first page (with the types) and a last one.
    const json page = run("getWorkspaceSnapshotPage", {{"workspaceId", "ws"}, {"limit", 1}});
    // The second call continues from the cursor the first one returned, so the command is checked
    // both with and without a position.
    run("getWorkspaceSnapshotPage", {{"workspaceId", "ws"}, {"after", page["next"]}});
    run("deleteObject", {{"id", id}});
    // Listed between the delete and the restore, while there is a deleted object whose type can be
    // checked; an empty list would fit any element type.
    run("listDeletedObjects", {{"workspaceId", "ws"}});
    run("restoreObject", {{"id", id}});
    const std::string type = run("createObjectType", {{"workspaceId", "ws"}, {"name", "Recipe"}, {"schema", json::array()}})["id"];
    run("updateObjectType", {{"id", type}, {"changes", {{"name", "Dish"}}}});
    run("listObjectTypes", {{"workspaceId", "ws"}});
    run("deleteObjectType", {{"id", type}});
    run("getBuiltinTypeRegistry", json::object());
    run("getRecentCreations", json::object());
    run("migrateRecordFormat", {{"workspaceId", "ws"}});
    run("listSyncQueue", {{"workspaceId", "ws"}});
    run("hasUnsyncedChanges", {{"workspaceId", "ws"}});
    run("putCachedAttachment", {{"url", "https://x/y.png"}, {"base64", "AAH/"}, {"contentType", "image/png"}});
    run("setCachedAttachmentPinned", {{"url", "https://x/y.png"}, {"pinned", true}});
    run("getCachedAttachment", {{"url", "https://x/y.png"}});
    run("removeCachedAttachment", {{"url", "https://x/y.png"}});
    run("getPersistentStorageStatus", json::object());
    run("requestPersistentStorage", json::object());
    run("getLocalDatabaseInfo", json::object());
    run("getSyncTier", json::object());
    run("setSyncTier", {{"tier", "local"}});
    run("loadWorkspaceCatalog", json::object());
    // The id of this workspace serves the steps below until deleteWorkspace, so that call has to
    // stay behind them.
    const std::string ws = run("createWorkspace", {{"name", "Work"}, {"activate", false}})["id"];
    run("renameWorkspace", {{"id", ws}, {"name", "Play"}});
    run("switchWorkspace", {{"id", ws}});
    run("setWorkspaceSetting", {{"id", ws}, {"key", "workspaceFormat"}, {"value", 1}});
    run("replaceWorkspaceSettings", {{"id", ws}, {"settings", {{"hiddenObjectTypes", json::array()}}}});
    run("getWorkspaceSettings", {{"id", ws}});
    run("getWorkspaceOutline", {{"workspaceId", "ws"}, {"ids", {id}}});
    run("getRecentlyEdited", {{"workspaceId", "ws"}});
    run("getSpaceAssignments", {{"workspaceId", "ws"}});
    run("appendWorkspaceHydrationLog", {{"record", {{"stage", "cache-snapshot"}, {"objects", 1}}}});
    run("runIdentifierMigration", json::object());
    run("markWorkspaceForUpload", {{"workspaceId", ws}});
    run("cleanUpWorkspacesAfterSignOut", {{"userId", "u1"}});
    run("deleteWorkspace", {{"id", ws}});
    run("clearActiveWorkspace", json::object());
    // Without a cloud session these answer only their refusal.
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"leaveWorkspace", {{"id", ws}}},
             {"promoteWorkspaceToCloud", {{"workspaceId", ws}}},
             {"readCloudWorkspace", {{"workspaceId", ws}}}}) {
      // Goes around run, which demands success. The refusal counts as checked, so the commands are
      // added to the set by hand.
      const auto r = p.dispatcher.call(command, args);
      EXPECT_EQ(r.error, "Not authenticated") << command;
      called.insert(command);
    }
    // Tasks, statuses, task lists, recurrence, habits and computed cells.
    const std::string task = run("createTask", {{"workspaceId", "ws"}, {"title", "T"}, {"dueDate", "2026-01-05"},
                                                {"recurrence", "FREQ=WEEKLY"}, {"labels", "a"}})["id"];
    run("listTasks", {{"workspaceId", "ws"}});
    run("getTask", {{"id", task}});
    run("getTaskProps", {{"id", task}});
    run("updateTask", {{"id", task}, {"changes", {{"priority", "High"}}}});
    run("updateTaskTitle", {{"id", task}, {"title", "U"}});
    run("setTaskPriority", {{"id", task}, {"priority", nullptr}});
    run("setTaskDueDate", {{"id", task}, {"dueDate", "2026-01-06"}});
    run("setTaskAssignees", {{"id", task}, {"assignees", {"u1"}}});
    run("setTaskLabels", {{"id", task}, {"labels", "x"}});
    run("setTaskDescription", {{"id", task}, {"description", "d"}});
    run("setTaskListId", {{"id", task}, {"taskListId", nullptr}});
    run("setTaskRecurrence", {{"id", task}, {"recurrence", "FREQ=DAILY"}});
    run("setTaskSortOrder", {{"id", task}, {"sortOrder", 5}});
    run("moveTask", {{"id", task}, {"status", "In Progress"}});
    run("setTaskStatus", {{"id", task}, {"status", "Done"}});
    run("isTaskAssignedToUser", {{"id", task}, {"userId", "u1"}});
    run("getTaskStatuses", {{"workspaceId", "ws"}});
    // The renames map old names to new ones. Doing takes the place of In Progress here, and the
    // next call renames Doing again, so the order of these steps matters.
    run("saveTaskStatuses", {{"workspaceId", "ws"}, {"statuses", {"Todo", "Doing", "Done"}}, {"renames", {{"In Progress", "Doing"}}}});
    run("renameTaskStatus", {{"workspaceId", "ws"}, {"from", "Doing"}, {"to", "Active"}});
    run("addTaskStatus", {{"workspaceId", "ws"}});
    run("removeTaskStatus", {{"workspaceId", "ws"}, {"name", "New status"}});
    const std::string list = run("createTaskList", {{"workspaceId", "ws"}, {"name", "L"}})["id"];
    run("updateTaskList", {{"workspaceId", "ws"}, {"id", list}, {"changes", {{"defaultView", "list"}}}});
    run("getTaskLists", {{"workspaceId", "ws"}});
    // The inner call supplies the current lists, so what is saved has the form the engine itself
    // returns.
    run("saveTaskLists", {{"workspaceId", "ws"}, {"lists", run("getTaskLists", {{"workspaceId", "ws"}})}});
    run("deleteTaskList", {{"workspaceId", "ws"}, {"id", list}});
    run("getTaskListTemplates", json::object());
    run("parseRecurrence", {{"rule", "FREQ=MONTHLY;BYMONTHDAY=31;UNTIL=20270101"}});
    // Day 31 is missing in February, April and June, so the range runs across short months. Only
    // the form of the answer is checked here, not the dates.
    run("recurrenceOccurrences", {{"rule", "FREQ=MONTHLY"}, {"anchor", "2026-01-31"}, {"from", "2026-01-01"}, {"to", "2026-06-30"}});
    run("nextRecurrence", {{"rule", "FREQ=MONTHLY"}, {"anchor", "2026-01-31"}, {"after", "2026-01-31"}});
    const std::string habit = run("createObject", {{"workspaceId", "ws"}, {"type", "habit"}, {"title", "H"}})["id"];
    run("toggleHabitCheckin", {{"habitId", habit}, {"date", "2026-01-05"}});
    run("setHabitCheckinState", {{"habitId", habit}, {"date", "2026-01-04"}, {"state", "skipped"}});
    run("incrementHabitCheckin", {{"habitId", habit}, {"date", "2026-01-05"}});
    run("setHabitArchived", {{"habitId", habit}, {"archived", true}});
    run("setHabitTargetCount", {{"habitId", habit}, {"targetCount", 2}});
    run("setHabitTargetUnit", {{"habitId", habit}, {"targetUnit", "pages"}});
    run("setHabitReminderTime", {{"habitId", habit}, {"reminderTime", "08:00"}});
    run("setHabitReminderChannels", {{"habitId", habit}, {"reminderChannels", nullptr}});
    run("listHabits", {{"workspaceId", "ws"}});
    run("computeProperties", {{"objectIds", {id, task}}});
    run("searchObjects", {{"workspaceId", "ws"}, {"query", "T"}, {"channel", "palette"}});
    run("listTags", {{"workspaceId", "ws"}});
    run("listTaggedObjects", {{"workspaceId", "ws"}, {"tag", "x"}});
    run("queryExplorer", {{"workspaceId", "ws"}, {"sort", {{"key", "title"}, {"dir", "asc"}}}, {"withTotal", true}});
    // The same command without sort and withTotal, so the declared type must also fit the reply to
    // a minimal request.
    run("queryExplorer", {{"workspaceId", "ws"}, {"type", "task"}});
    run("countExplorer", {{"workspaceId", "ws"}, {"filtered", true}, {"search", "t"}});
    run("summarizeExplorer", {{"workspaceId", "ws"}, {"summaries", {{"title", "count"}, {"priority", "sum"}}}});
    run("getExplorerPreviews", {{"objectIds", {id, task}}});
    run("getExplorerProperties", {{"objectIds", {id, task}}});
    run("listExplorerTypes", {{"workspaceId", "ws"}});
    // Stays behind the steps that use the object, since it cannot be read after this.
    run("permanentlyDeleteObject", {{"id", id}});
    run("deleteWorkspaceData", {{"workspaceId", "other"}});
    // Comes last because it clears the local data that the other commands work on.
    run("resetLocalDatabase", json::object());
    // The cloud client's commands need the service; CloudClientBridge checks them against it.
    const json cloudTable = json::parse(commandtables::cloud());
    // Goes through the tables and not through the calls above, so a command added to a table fails
    // here until this test runs it. Only commands from the cloud table are excused.
    for (const auto& [name, _] : results.items())
      EXPECT_TRUE(called.count(name) || cloudTable["commands"].contains(name)) << name << " was not checked";
  }
  fs::remove_all(dir);
}
