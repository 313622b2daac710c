/*
 * Checks the queue against a real store in a temporary directory, with a manual clock. One test
 * pins how keys are built, one runs a table of old and new entries through the replacement rules,
 * and one follows two enqueues to their stored fields, bus events and single drain request. Each
 * table case and the last test build their own environment, so ids and remaining entries do not
 * depend on earlier runs.
 */
#include "core/sync/sync_queue.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/base.hpp"
#include "core/store/store.hpp"

using namespace quorel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {
struct QueueEnv {
  fs::path dir;
  EventBus bus;
  ManualClock clock;
  std::unique_ptr<store::SettingsStore> settings;
  std::unique_ptr<store::LocalStore> store;
  std::unique_ptr<sync::SyncQueue> queue;
  QueueEnv() {
    // mkdtemp overwrites the Xs in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/quorel-sync-XXXXXX";
    dir = mkdtemp(tmpl);
    settings = std::make_unique<store::SettingsStore>(dir.string(), bus, 0);
    store = store::LocalStore::open({dir.string(), &bus, &clock, settings.get(), nullptr, nullptr, nullptr});
    queue = std::make_unique<sync::SyncQueue>(*store, bus, clock, systemRandom());
  }
  // The queue refers to the store, and the store was opened with the settings, so they are
  // destroyed in that order; the directory is removed only after all three are gone.
  ~QueueEnv() {
    queue.reset();
    store.reset();
    settings.reset();
    fs::remove_all(dir);
  }
};
}  // namespace

TEST(ResourceKey, PerCollection) {
  EXPECT_EQ(sync::resourceKey("content", "o1", json{{"object_id", "o2"}}), "content:o2");
  EXPECT_EQ(sync::resourceKey("content", "o1", json::object()), "content:o1");
  EXPECT_EQ(sync::resourceKey("object_properties", "r", json{{"object_id", "o"}, {"key", "due"}}),
            "object_properties:o:due");
  // With neither member in the payload, both parts fall back to the record id.
  EXPECT_EQ(sync::resourceKey("object_properties", "r", json::object()), "object_properties:r:r");
  // Other collections ignore the payload, even when it names an object.
  EXPECT_EQ(sync::resourceKey("comments", "c", json{{"object_id", "o"}}), "comments:c");
  EXPECT_EQ(sync::resourceKey("objects", "o", json{{"id", "x"}}), "objects:o");
}

TEST(SyncQueue, ReplaceRules) {
  struct Case {
    const char* name;
    const char* oldOp;
    const char* oldStatus;
    const char* newOp;
    std::string oldWs;
    std::vector<std::string> expected;  // "op:payloadV" of the remaining entries, by id
  };
  const std::vector<Case> cases = {
      {"pending update replaced", "update", "pending", "update", "ws", {"update:2"}},
      {"pending create stays a create with the new payload", "create", "pending", "update", "ws", {"create:2"}},
      {"failed update replaced", "update", "failed", "update", "ws", {"update:2"}},
      {"dead letter replaced", "update", "dead_letter", "update", "ws", {"update:2"}},
      {"failed create replaced, stays create", "create", "failed", "update", "ws", {"create:2"}},
      {"in flight never touched", "update", "in_flight", "update", "ws", {"update:1", "update:2"}},
      {"in flight create: new entry stays update", "create", "in_flight", "update", "ws", {"create:1", "update:2"}},
      {"write after a queued delete keeps both", "delete", "pending", "update", "ws", {"delete:1", "update:2"}},
      {"create after a queued delete keeps both", "delete", "pending", "create", "ws", {"delete:1", "create:2"}},
      {"delete replaces a write", "update", "pending", "delete", "ws", {"delete:2"}},
      {"delete replaces a create", "create", "pending", "delete", "ws", {"delete:2"}},
      {"delete replaces a delete", "delete", "failed", "delete", "ws", {"delete:2"}},
      {"other workspace untouched", "update", "pending", "update", "other", {"update:1", "update:2"}},
  };
  for (const auto& c : cases) {
    QueueEnv env;
    const auto first = env.queue->enqueue("object_types", "t1", c.oldOp, json{{"v", 1}}, c.oldWs);
    // Enqueue stores every entry as pending, so the older entry's status is changed afterwards;
    // putting it back under the same id replaces that row instead of adding one.
    auto e = env.store->get("syncQueue", first).value();
    e["status"] = c.oldStatus;
    e["id"] = first;
    env.store->put("syncQueue", e);
    env.queue->enqueue("object_types", "t1", c.newOp, json{{"v", 2}}, "ws");
    std::vector<std::string> got;
    // Reads across workspaces, so the case with another workspace sees both entries. Each becomes
    // operation and payload version: an update whose stored text is {"v":2} gives update:2.
    for (const auto& entry : env.queue->allEntries())
      got.push_back(entry["operation"].get<std::string>() + ":" +
                    std::to_string(json::parse(entry["payload"].get<std::string>())["v"].get<int>()));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(SyncQueue, EntryFieldsEventAndDrainRequest) {
  QueueEnv env;
  EventRecorder rec(env.bus);
  // Atomic because the queue's timer runs the requester while this thread polls the count.
  std::atomic<int> drains{0};
  // A long delay keeps the test independent of the machine's load: both enqueues land
  // while the one request is pending.
  env.queue->setDrainRequester([&](const std::string& ws) {
    if (ws == "ws") drains++;
  }, std::chrono::milliseconds(400));
  env.queue->enqueue("content", "o", "create", json{{"object_id", "o"}, {"content_json", {{"type", "doc"}}}}, "ws");
  // Same record id but another collection, so the keys are content:o and objects:o and neither
  // entry replaces the other.
  env.queue->enqueue("objects", "o", "update", json{{"id", "o"}}, "ws");
  auto entries = env.queue->entries("ws");
  ASSERT_EQ(entries.size(), 2u);
  const auto& e = entries[0];
  EXPECT_EQ(e["id"], 1);
  EXPECT_EQ(e["status"], "pending");
  EXPECT_EQ(e["retryCount"], 0);
  EXPECT_EQ(e["timestamp"], env.clock.nowIso());
  EXPECT_EQ(e["statusUpdatedAt"], env.clock.nowIso());
  EXPECT_TRUE(e["lastError"].is_null());
  EXPECT_EQ(e["resourceKey"], "content:o");
  EXPECT_EQ(json::parse(e["payload"].get<std::string>()), (json{{"object_id", "o"}, {"content_json", {{"type", "doc"}}}}));
  EXPECT_EQ(e["idempotencyKey"].get<std::string>().size(), 15u);
  EXPECT_NE(e["idempotencyKey"], entries[1]["idempotencyKey"]);
  EXPECT_EQ(rec.count("quorel:syncQueueChanged"), 2u);
  EXPECT_EQ(drains.load(), 0);
  // Waits up to 300 times 10 ms, about 3 s, for a request due after 400 ms; the further 100 ms
  // gives a surplus second request time to show.
  for (int i = 0; i < 300 && drains == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(drains.load(), 1);  // two enqueues while one request was scheduled: one drain
}
