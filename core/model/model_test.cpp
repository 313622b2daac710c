/*
 * Tests the object model end to end over a real SQLite store in a temporary directory. The fixture
 * builds an Engine, which wires settings, store, sync queue and model together. A test drives the
 * model, then compares what it answers with the raw store records, the pending queue entries and
 * the recorded bus events. Restarting drops the Engine and opens another over the same directory,
 * so what is read afterwards came from disk. The clock belongs to the fixture and moves when a
 * test advances it, which makes timestamps, ordering and expiry exact.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/base/base.hpp"
#include "core/model/object_model.hpp"
#include "core/base/env.hpp"
#include "core/store/fault_vfs.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync_queue.hpp"

using namespace quorel;
using namespace quorel::model;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Keeps each history entry the model hands to the cloud, so a test can tell both that a push
// happened and that none did.
struct RecordingCloud : CloudBackground {
  std::vector<json> pushed;
  void pushHistoryEntry(const json& e) override { pushed.push_back(e); }
};

// One "process": store, settings, queue and model over a data directory.
struct Engine {
  // Declaration order matters here: members are destroyed in reverse, so the model goes before the
  // queue, store and settings it points into, and the bus, declared first, goes last.
  EventBus bus;
  EventRecorder events{bus};
  // Held by reference because the clock has to outlive the engine: after a restart the new engine
  // continues at the time where the old one stopped.
  ManualClock& clock;
  std::unique_ptr<store::SettingsStore> settings;
  std::unique_ptr<store::LocalStore> store;
  std::unique_ptr<sync::SyncQueue> queue;
  std::unique_ptr<ObjectModel> model;
  RecordingCloud cloud;
  // Builds from the bottom up, since each layer takes the ones before it: settings need the bus,
  // the store needs the settings, the queue needs the store, and the model needs them all.
  Engine(const fs::path& dir, ManualClock& c, Env* env = nullptr) : clock(c) {
    settings = std::make_unique<store::SettingsStore>(dir.string(), bus, 0);
    store::StoreContext sc{dir.string(), &bus, &clock, settings.get(), nullptr, nullptr, nullptr};
    // Null keeps the store on the system's own disk access. The disk failure test passes a
    // FaultEnv here to make chosen writes or syncs fail.
    sc.env = env;
    store = store::LocalStore::open(sc);
    queue = std::make_unique<sync::SyncQueue>(*store, bus, clock, systemRandom());
    ModelContext ctx;
    ctx.store = store.get();
    ctx.settings = settings.get();
    ctx.bus = &bus;
    ctx.clock = &clock;
    ctx.random = &systemRandom();
    ctx.queue = queue.get();
    ctx.cloud = &cloud;
    // Tests depend on these values: the id appears in created_by and in the settings key of the
    // recent creations, and the name appears as user_name on history entries.
    ctx.user = [] { return UserInfo{"user1", "Ada", "ada@example.org"}; };
    model = std::make_unique<ObjectModel>(ctx);
  }
  // Returns a copy of the workspace's pending entries, so a list taken before an operation can be
  // compared with one taken after it.
  std::vector<json> entries(const std::string& ws) { return queue->entries(ws); }
};

struct ObjectModelTest : ::testing::Test {
  fs::path dir;
  ManualClock clock;
  std::unique_ptr<Engine> e;
  void SetUp() override {
    char tmpl[] = "/tmp/quorel-model-XXXXXX";
    // mkdtemp replaces the six X characters in place with a unique suffix and creates the
    // directory, so it needs a writable array and not a string literal.
    dir = mkdtemp(tmpl);
    e = std::make_unique<Engine>(dir, clock);
  }
  void TearDown() override {
    // The engine goes first so that its database is closed before the files under it are removed.
    e.reset();
    fs::remove_all(dir);
  }
  void restart() {
    // The old engine must be gone before the new one opens the same directory. Assigning the new
    // engine directly would construct it while the old one still held the database open.
    e.reset();
    e = std::make_unique<Engine>(dir, clock);
  }
  ObjectModel& m() { return *e->model; }
  // The engine's context with an encryption hook of the test's own.
  ModelContext contextWith(Encryption* encryption) {
    // Cloud and user stay at their defaults here, unlike in the Engine's own context. Everything
    // else is shared, so a model built on this context writes to the same store and queue that the
    // fixture's helpers inspect.
    ModelContext ctx;
    ctx.store = e->store.get();
    ctx.settings = e->settings.get();
    ctx.bus = &e->bus;
    ctx.clock = &clock;
    ctx.random = &systemRandom();
    ctx.queue = e->queue.get();
    ctx.encryption = encryption;
    return ctx;
  }
  // Creates through the model and not by a raw store write, so the object also brings its body,
  // queue entries and events. Tests that count any of these take their baseline after this call.
  std::string create(const std::string& type, const std::string& title, const std::string& ws = "ws",
                     std::optional<std::string> parent = {}) {
    CreateObjectInput in{ws, type, title, std::nullopt, parent};
    return m().createObject(in)["id"];
  }
};

}  // namespace

TEST_F(ObjectModelTest, LifecycleSurvivesRestart) {
  const std::string id = create("note", "First");
  // Moves time on so that the updated_at checked after the restart can only match if the later
  // writes stamped it; the creation time would be a second too early.
  clock.advance(1000);
  m().updateObject(id, {{"title", "Renamed"}});
  m().saveContent(id, {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}}}});
  restart();
  auto obj = m().getObject(id);
  EXPECT_EQ(obj["title"], "Renamed");
  EXPECT_EQ(obj["updated_at"], clock.nowIso());
  // The stored record does carry _dirty, as the creation test shows; the view given to callers
  // leaves it out.
  EXPECT_FALSE(obj.contains("_dirty"));
  EXPECT_EQ(m().loadContent(id)["content"][0]["content"][0]["text"], "hi");
  m().deleteObject(id);
  restart();
  // An object in the trash can still be fetched by its id, flagged as deleted. Only the normal
  // listing hides it, while the trash listing shows it.
  EXPECT_EQ(m().getObject(id)["is_deleted"], true);
  EXPECT_TRUE(m().listObjectsLocal("ws").empty());
  EXPECT_EQ(m().listDeletedObjects("ws").size(), 1u);
  m().restoreObject(id);
  restart();
  EXPECT_EQ(m().getObject(id)["is_deleted"], false);
  EXPECT_TRUE(m().getObject(id)["deleted_at"].is_null());
  m().permanentlyDeleteObject(id);
  restart();
  // Permanent deletion differs from the trash: the lookup itself now fails instead of returning a
  // flagged record.
  EXPECT_THROW(m().getObject(id), EngineError);
  try {
    m().getObject(id);
  } catch (const EngineError& err) {
    EXPECT_EQ(std::string(err.what()), "Object " + id + " not found");
  }
  // The queue survived too and ends with the delete superseding the writes.
  auto q = e->entries("ws");
  // An assertion that stops the test, because calling back() on an empty list below would be
  // undefined behaviour.
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back()["operation"], "delete");
  EXPECT_EQ(q.back()["resourceKey"], "objects:" + id);
}

// Times relative to the first deletion: "Recent" is trashed at day 2, the first purge runs at
// exactly day 30 and takes nothing, and the second runs a minute later. By then "Old" is past the
// limit while "Recent" has been in the trash for only 28 days and a minute.
TEST_F(ObjectModelTest, TrashOlderThanThirtyDaysIsPurgedForGoodAndTheServiceToldSo) {
  const std::string old = create("note", "Old"), recent = create("note", "Recent"), kept = create("note", "Kept");
  m().setProperties(old, {{"status", {{"valueType", "text"}, {"value", "x"}}}});
  m().deleteObject(old);
  clock.advance(2LL * 24 * 3600 * 1000);
  m().deleteObject(recent);
  // 30 days after the first went to the trash it is still there; a minute later it goes.
  clock.advance(28LL * 24 * 3600 * 1000);
  EXPECT_TRUE(m().purgeExpiredTrash().empty());
  clock.advance(60 * 1000);
  EXPECT_EQ(m().purgeExpiredTrash(), std::vector<std::string>{old});
  EXPECT_THROW(m().getObject(old), EngineError);
  // The purge removes the object's property rows along with it, so no row is left pointing at an
  // id that no longer exists.
  EXPECT_TRUE(e->store->getAllByIndex("properties", "_index_obj", old).empty());
  EXPECT_EQ(m().listDeletedObjects("ws").size(), 1u);
  EXPECT_EQ(m().getObject(kept)["is_deleted"], false);
  const auto q = e->entries("ws");
  // The purge must also leave a delete entry in the queue; without it the service would keep its
  // own copy of the object.
  EXPECT_TRUE(std::any_of(q.begin(), q.end(), [&](const json& x) {
    return x["operation"] == "delete" && x["resourceKey"] == "objects:" + old;
  }));
}

TEST_F(ObjectModelTest, PurgeKeepsAnExpiredObjectRestoredAfterItWasChosen) {
  const std::string a = create("note", "A"), b = create("note", "B");
  m().deleteObject(a);
  m().deleteObject(b);
  // The LL suffix is needed: 31 days is 2,678,400,000 milliseconds, which is more than a 32-bit
  // int can hold, so plain int arithmetic would overflow before the call.
  clock.advance(31LL * 24 * 3600 * 1000);
  // Both are chosen by one read; the first removal's event restores the other before the
  // purge reaches it, as a user's restore arriving meanwhile would.
  bool restored = false;
  std::string other;
  // The handler runs inside the purge, on the event raised by the first removal. It sets its flag
  // before it touches the model, so any event raised by the restore returns at once instead of
  // entering the handler's body again.
  const int sub = e->bus.subscribe([&](const std::string&, const json&) {
    if (restored) return;
    restored = true;
    const auto trashed = m().listDeletedObjects("ws");
    // One object is expected to remain in the trash, because the other has just been removed. With
    // any other count the id stays empty and the assertion after the purge fails.
    if (trashed.size() != 1) return;
    other = trashed[0]["id"];
    m().restoreObject(other);
  });
  const auto purged = m().purgeExpiredTrash();
  // The handler captures local variables by reference, so it is detached before they go out of
  // scope.
  e->bus.unsubscribe(sub);
  ASSERT_EQ(purged.size(), 1u);
  ASSERT_FALSE(other.empty());
  // The test does not assume which of the two is purged first. It only requires that the purged
  // one and the restored one differ.
  EXPECT_NE(purged[0], other);
  EXPECT_EQ(m().getObject(other)["is_deleted"], false);
}

TEST_F(ObjectModelTest, CreateWritesBodySchemaRecentsAndEvents) {
  const std::string note = create("note", "N");
  // Whether a body is written depends on the type: a note starts with the empty document, while a
  // canvas gets no content row at all, so loading it answers null.
  EXPECT_EQ(m().loadContent(note), emptyDocument());
  const std::string canvas = create("canvas", "C");
  EXPECT_TRUE(m().loadContent(canvas).is_null());
  EXPECT_FALSE(e->store->get("content", canvas).has_value());
  const std::string meeting = create("meetings", "M");
  auto props = m().getObject(meeting)["properties"];
  ASSERT_EQ(props.size(), 1u);
  // A type with fields of its own gives the object a "__schema" property whose value_text is a
  // JSON array of field definitions. For meetings the first of them has the key "date".
  EXPECT_EQ(props[0]["key"], "__schema");
  EXPECT_EQ(json::parse(props[0]["value_text"].get<std::string>())[0]["key"], "date");
  auto recents = m().recentCreations();
  ASSERT_EQ(recents.size(), 3u);
  // Recent creations are listed newest first, so the last of the three objects created is at the
  // front.
  EXPECT_EQ(recents[0]["id"], meeting);
  EXPECT_EQ(recents[0]["objectType"], "meetings");
  EXPECT_TRUE(e->settings->get("quorel:recent-creates:user1:default").has_value());
  EXPECT_EQ(e->events.count("quorel:objectLifecycle"), 3u);
  auto obj = e->store->get("objects", note).value();
  // Reads the raw record and not the view, because _dirty and format_version are bookkeeping
  // fields that callers do not get to see.
  EXPECT_EQ(obj["created_by"], "user1");
  EXPECT_EQ(obj["format_version"], 1);
  EXPECT_EQ(obj["_dirty"], true);
  // A custom type lends its icon to objects made from it.
  auto type = m().createObjectType("ws", "Recipe", "🍲", json::array({{{"key", "servings"}, {"label", "Servings"}, {"value_type", "number"}}}), nullptr);
  // An object of a custom type names it as "custom:" followed by the type's id. No icon is given
  // here, so the one checked below has to come from the type.
  CreateObjectInput in{"ws", "custom:" + type["id"].get<std::string>(), "Soup", std::nullopt, std::nullopt};
  auto soup = m().createObject(in);
  EXPECT_EQ(soup["icon"], "🍲");
  EXPECT_EQ(soup["properties"][0]["key"], "__schema");
}

TEST_F(ObjectModelTest, UnchangedValueWrittenTwiceMakesOneQueueEntry) {
  const std::string id = create("page", "P");
  // Creating the page has already queued entries, so the counts below are compared with this
  // baseline and not with zero.
  const auto before = e->entries("ws").size();
  e->events.clear();
  m().upsertProperty(id, "due", "date", "2026-03-15");
  m().upsertProperty(id, "due", "date", "2026-03-15");
  auto q = e->entries("ws");
  ASSERT_EQ(q.size(), before + 1);
  EXPECT_EQ(q.back()["collection"], "object_properties");
  // The resource key is made of the object's id and the property's key, not the row's id. That
  // lets a later write to the same property find the pending entry and replace it.
  EXPECT_EQ(q.back()["resourceKey"], "object_properties:" + id + ":due");
  auto payload = json::parse(q.back()["payload"].get<std::string>());
  // A date is stored in value_date and also as text in value_text, so both columns have to agree.
  EXPECT_EQ(payload["value_date"], "2026-03-15");
  EXPECT_EQ(payload["value_text"], "2026-03-15");
  EXPECT_EQ(e->events.count("quorel:propertiesChanged"), 1u);
  // A changed value replaces the pending entry rather than adding one.
  m().upsertProperty(id, "due", "date", "2026-03-16");
  EXPECT_EQ(e->entries("ws").size(), before + 1);
  // The "tags" key is normalised when written: the text is split at commas, trimmed and stripped
  // of repeats, so "a, b, a" is stored as "a,b".
  m().upsertProperty(id, "tags", "text", "a, b, a");
  for (const auto& row : m().getProperties({id})) {
    if (row["key"] == "tags") {
      EXPECT_EQ(row["value_text"], "a,b");
    }
  }
  m().deleteProperty(id, "due");
  auto last = e->entries("ws").back();
  EXPECT_EQ(last["operation"], "delete");
  EXPECT_EQ(last["resourceKey"], "object_properties:" + id + ":due");
}

TEST_F(ObjectModelTest, PlainTextNeverReplacesAnEncryptedBody) {
  const std::string id = create("page", "P");
  const std::string envelope = R"(__e2ee__{"v":1,"iv":"x","ct":"y"})";
  // Written straight into the store, because saving through the model would not leave an envelope
  // in a workspace that is not encrypted.
  e->store->put("content", {{"object_id", id}, {"content", envelope}, {"updated_at", clock.nowIso()}, {"_dirty", false}});
  const auto before = e->entries("ws").size();
  // The refusal is a false result and not an exception. The envelope stays as it was and nothing
  // is queued, so the plain text does not reach the service either.
  EXPECT_FALSE(m().saveContent(id, emptyDocument()));
  EXPECT_EQ(e->store->get("content", id).value()["content"], envelope);
  EXPECT_EQ(e->entries("ws").size(), before);
  // With the key locked there is nothing to show rather than the envelope.
  EXPECT_TRUE(m().loadContent(id).is_null());
}

TEST_F(ObjectModelTest, PagedQueryCursorsOverEqualTimestamps) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(create("task", "T" + std::to_string(i)));  // same updated_at
  clock.advance(1000);
  ids.push_back(create("task", "Newest"));
  create("note", "Other type");
  const std::string trashed = create("task", "Trashed");
  m().deleteObject(trashed);
  // Both directions walk the same six live tasks. Five of them share one updated_at, so a cursor
  // holding only the timestamp could skip or repeat records at a page boundary.
  for (const std::string dir : {"desc", "asc"}) {
    std::vector<std::string> seen;
    std::optional<std::string> after;
    int pages = 0;
    do {
      QueryOptions o;
      o.type = "task";
      o.limit = 2;
      o.sortDir = dir;
      o.after = after;
      auto page = m().queryObjectsLocal("ws", o);
      for (auto& r : page.records) seen.push_back(r["id"]);
      after = page.nextCursor;
      ++pages;
      // Stops the walk if a cursor fails to advance, which would otherwise loop for ever.
      ASSERT_LT(pages, 10);
    } while (after);
    EXPECT_EQ(pages, 3) << dir;  // 6 records, 2 per page; the last page gives no cursor
    auto sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    // On a sorted copy, std::unique returns the end only if no two neighbours are equal. An id
    // served on two pages would therefore show up here, and the count below catches one that was
    // skipped.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << dir;
    EXPECT_EQ(seen.size(), 6u) << dir;
    EXPECT_EQ(dir == "desc" ? seen.front() : seen.back(), ids.back());
  }
  QueryOptions zero;
  // A limit of zero is a valid request for an empty page. It must not give a cursor, or a caller
  // paging until none is left would never stop.
  zero.limit = 0;
  auto none = m().queryObjectsLocal("ws", zero);
  EXPECT_TRUE(none.records.empty());
  EXPECT_FALSE(none.nextCursor.has_value());
  QueryOptions exact;
  exact.type = "task";
  exact.limit = 6;
  // All six tasks fit the page exactly. A full page alone is no reason to give a cursor; there has
  // to be a further matching record.
  EXPECT_FALSE(m().queryObjectsLocal("ws", exact).nextCursor.has_value());
  QueryOptions byTitle;
  byTitle.sortKey = "title";
  byTitle.sortDir = "asc";
  byTitle.limit = 4;
  // The limit counts records that pass the predicate, not those examined. In title order the note
  // "Other type" lies between "Newest" and "T0", yet the first page still holds four tasks:
  // Newest, T0, T1 and T2. The second holds T3 and T4.
  byTitle.predicate = [](const json& r) { return r["type"] == "task"; };
  auto t1 = m().queryObjectsLocal("ws", byTitle);
  ASSERT_EQ(t1.records.size(), 4u);
  EXPECT_EQ(t1.records[0]["title"], "Newest");
  byTitle.after = t1.nextCursor;
  auto t2 = m().queryObjectsLocal("ws", byTitle);
  ASSERT_EQ(t2.records.size(), 2u);
  EXPECT_EQ(t2.records[1]["title"], "T4");
  EXPECT_FALSE(t2.nextCursor.has_value());
}

TEST_F(ObjectModelTest, TitlePagesFollowUtf16OrderAcrossEqualTitles) {
  // Listed in JavaScript's order (UTF-16 code units): an untitled object sorts as an
  // empty title; U+1F4DD (surrogates D83D DCDD) before U+FF21, unlike code point order;
  // "Same" several times so that equal titles cross page boundaries and order by id.
  const std::vector<std::optional<std::string>> titles = {
      std::nullopt, "", "Apple", "Same", "Same", "Same", "Same", "Zebra", "apple", "\xC3\x89t\xC3\xA9",
      "\xF0\x9F\x93\x9D Draft", "\xEF\xBC\xA1 wide"};
  std::vector<std::pair<size_t, std::string>> made;  // (rank of the title, id)
  for (size_t i = 0; i < titles.size(); ++i) {
    // Odd positions become tasks and even ones notes, so the type filter below has to pick records
    // out of the middle of the title order.
    CreateObjectInput in{"ws", i % 2 ? "task" : "note", titles[i], std::nullopt, std::nullopt};
    // Equal titles share a rank (ties go by id); an untitled object ranks with "".
    const std::string key = titles[i].value_or("");
    // The rank is the position of the first equal title. The four "Same" entries at positions 3 to
    // 6 all get rank 3, and the missing and the empty title both get rank 0. The search ends at
    // position i at the latest, where the title matches itself.
    size_t rank = 0;
    while (titles[rank].value_or("") != key) ++rank;
    made.emplace_back(rank, m().createObject(in)["id"]);
  }
  m().deleteObject(create("note", "Same"));  // trashed: never listed
  // Pairs compare by rank and then by id, which is exactly the order the query is expected to
  // follow.
  std::sort(made.begin(), made.end());
  for (const std::string dir : {"asc", "desc"})
    for (const std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("task")}) {
      std::vector<std::string> expected;
      for (const auto& [rank, id] : made)
        if (!type || m().getObject(id)["type"] == *type) expected.push_back(id);
      // Descending order is the full reverse of ascending order, so the ids within a group of
      // equal titles run backwards too.
      if (dir == "desc") std::reverse(expected.begin(), expected.end());
      std::vector<std::string> seen;
      QueryOptions o;
      o.sortKey = "title";
      o.sortDir = dir;
      o.type = type;
      // Three to a page makes the equal titles cross a boundary: in the ascending walk without a
      // filter, page two holds three of the "Same" records and page three starts with the fourth.
      o.limit = 3;
      for (int pages = 0; pages < 10; ++pages) {
        auto page = m().queryObjectsLocal("ws", o);
        EXPECT_TRUE(page.indexServed);
        for (auto& r : page.records) seen.push_back(r["id"]);
        if (!page.nextCursor) break;
        o.after = page.nextCursor;
      }
      EXPECT_EQ(seen, expected) << dir << (type ? " task" : "");
    }
}

TEST_F(ObjectModelTest, TitleCursorIsAKeysetPosition) {
  create("note", "A");
  const std::string b = create("note", "B"), c = create("note", "C"), d = create("note", "D");
  QueryOptions o;
  o.sortKey = "title";
  o.sortDir = "asc";
  o.limit = 2;
  auto first = m().queryObjectsLocal("ws", o);
  ASSERT_TRUE(first.nextCursor.has_value());
  // The cursor is base64 of a JSON array holding the title and the id of the last record served.
  // The id is what tells records with equal titles apart.
  EXPECT_EQ(json::parse(*base64Decode(*first.nextCursor)), json::array({"B", b}));
  // The record under the cursor went away and another came before it: the next page
  // still starts right after the cursor's position, nothing skipped or repeated.
  m().deleteObject(b);
  create("note", "0 first");
  o.after = first.nextCursor;
  auto next = m().queryObjectsLocal("ws", o);
  ASSERT_EQ(next.records.size(), 2u);
  EXPECT_EQ(next.records[0]["id"], c);
  EXPECT_EQ(next.records[1]["id"], d);
  // The two remaining records fill the page exactly, and nothing follows them, so there is no
  // cursor.
  EXPECT_FALSE(next.nextCursor.has_value());
  // A cursor that is not two texts is ignored: the walk starts at the beginning.
  for (const std::string bad : {base64Encode("[1, 2]"), base64Encode("[\"B\"]"), std::string("%%%")}) {
    // The three cases fail at different stages: two values that are not texts, one text where two
    // are needed, and input that does not decode as base64.
    o.after = bad;
    auto page = m().queryObjectsLocal("ws", o);
    ASSERT_FALSE(page.records.empty());
    EXPECT_EQ(page.records[0]["title"], "0 first") << bad;
  }
}

TEST_F(ObjectModelTest, QueryReplyTextIsTheListingOfTheSamePage) {
  // The reply is built from the stored texts; it must say what parsing each record and
  // taking its listing view says, for records as the store writes them and for odd ones.
  auto put = [&](const std::string& id, int minute, json extra) {
    // Starts from a complete record as the store would hold it, with the minute giving each one a
    // distinct updated_at. The extra members are then laid over it.
    json rec = {{"id", id}, {"workspace_id", "ws"}, {"type", "page"}, {"title", "T " + id},
                {"updated_at", "2025-01-01T00:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00.000Z"},
                {"created_at", "2025-01-01T00:00:00.000Z"}, {"is_deleted", false}, {"_dirty", true}, {"format_version", 2}};
    for (auto& [k, v] : extra.items()) {
      // A null title means the member is removed, so the record has no title at all. Any other
      // extra value replaces or adds its member.
      if (v.is_null() && k == "title") rec.erase("title");
      else rec[k] = v;
    }
    e->store->put("objects", rec);
  };
  put("a", 1, {{"title", nullptr}});                                        // no title at all
  put("b", 2, {{"content", {{"type", "doc"}}}, {"properties", json::array({1})}});  // listed without both
  put("c", 3, {{"encrypted_title", "x"}, {"icon", "\u00e9\n\""}});
  put("d", 4, {{"we\"ird", 1}});                                          // an escaped name: read by the parser
  put("e", 5, {{"is_deleted", true}});
  put("f", 6, {});
  put("g", 7, {{"is_deleted", true}});  // only trashed records after a full page: no next cursor
  for (const std::string key : {"updated_at", "title"})
    for (const std::string dir : {"desc", "asc"})
      for (double limit : {2.0, 5.0, 0.0}) {
        QueryOptions o;
        o.sortKey = key;
        o.sortDir = dir;
        o.limit = limit;
        for (int pages = 0; pages < 6; ++pages) {
          // The parsed page and the reply text are both asked for with the same options, and the
          // cursor of the parsed page drives the walk. Both forms are thus compared from the same
          // position each time.
          const auto page = m().queryObjectsLocal("ws", o);
          json want = {{"records", json::array()}, {"nextCursor", page.nextCursor ? json(*page.nextCursor) : json()},
                       {"indexServed", true}};
          // Builds the expected entry as the listing command does: the object view made without
          // property rows, less its "properties" member.
          for (const auto& r : page.records) {
            json v = objectView(r, {});
            v.erase("properties");
            want["records"].push_back(v);
          }
          const std::string text = m().queryObjectsJson("ws", o);
          // The comparison is made on parsed values, so spacing does not matter. The order of
          // members does, because ordered_json keeps and compares objects in insertion order.
          EXPECT_EQ(json::parse(text), want) << key << " " << dir << " " << limit << " page " << pages;
          if (!page.nextCursor) break;
          o.after = page.nextCursor;
        }
      }
  QueryOptions all;
  // In ascending order the five live records are a, b, c, d and f, so positions 0 to 2 below are
  // a, b and c. The trashed "e" is passed over, and "g", also trashed, does not earn a cursor.
  all.sortDir = "asc";
  all.limit = 5;
  const json listed = json::parse(m().queryObjectsJson("ws", all));
  ASSERT_EQ(listed["records"].size(), 5u);
  EXPECT_TRUE(listed["nextCursor"].is_null());
  const json& a = listed["records"][0];
  // The stored record has no title member, but the listing still gives one, as null. The same
  // holds for content, which is listed as null whatever the record held.
  EXPECT_TRUE(a["title"].is_null());
  EXPECT_FALSE(a.contains("_dirty") || a.contains("format_version"));
  EXPECT_TRUE(listed["records"][1]["content"].is_null());
  EXPECT_FALSE(listed["records"][1].contains("properties"));
  EXPECT_FALSE(listed["records"][2].contains("encrypted_title"));
  EXPECT_EQ(listed["records"][2]["icon"], "\u00e9\n\"");
}

TEST_F(ObjectModelTest, IdentifierMigrationRewritesQueueAndAvoidsCollisions) {
  auto put = [&](const std::string& id, const json& parent) {
    e->store->put("objects", {{"id", id}, {"workspace_id", "ws"}, {"type", "page"}, {"title", id}, {"parent_id", parent},
                              {"updated_at", "2025-01-01T00:00:00.000Z"}, {"created_at", "2025-01-01T00:00:00.000Z"},
                              {"is_deleted", false}, {"_dirty", false}});
  };
  // Identifiers are brought to 15 characters: dashes are dropped, longer ones are cut and shorter
  // ones are filled with zeros. This one becomes "0f8b2c1eaaaabbb", and "abc" becomes "abc"
  // followed by twelve zeros.
  const std::string uuid = "0f8b2c1e-aaaa-bbbb-cccc-123456789abc";
  put("abc", nullptr);
  put("abc0", nullptr);  // normalises to the same id as "abc"
  put(uuid, "abc");
  const std::string rowId = "11111111-2222-3333-4444-555555555555";
  e->store->put("properties", {{"id", rowId}, {"object_id", "abc"}, {"key", "k"}, {"value_type", "text"}, {"value_text", "v"}});
  e->store->put("content", {{"object_id", "abc"}, {"content", "{}"}, {"updated_at", "x"}});
  // These three entries refer to old ids in different places: as the record id, inside the
  // payload, and within the resource key. The migration has to rewrite each of them, or a later
  // send would name records that no longer exist.
  e->queue->enqueue("objects", uuid, "update", json{{"id", uuid}, {"parent_id", "abc"}}, "ws");
  e->queue->enqueue("object_properties", rowId, "update", json{{"id", rowId}, {"object_id", "abc"}, {"key", "k"}}, "ws");
  e->queue->enqueue("content", "abc", "create", json{{"object_id", "abc"}}, "ws");

  EXPECT_TRUE(m().migrateIdentifiers());
  auto objects = e->store->getAll("objects");
  ASSERT_EQ(objects.size(), 3u);  // nothing overwritten
  std::map<std::string, json> byTitle;
  // Each title was set to the object's old id, which makes it the way to find a record again once
  // its id has changed.
  for (auto& o : objects) byTitle[o["title"]] = o;
  EXPECT_EQ(byTitle["abc"]["id"], "abc000000000000");
  const std::string abc0 = byTitle["abc0"]["id"];
  EXPECT_EQ(abc0.size(), 15u);
  // "abc" and "abc0" both fill up to the same 15 characters. One keeps that id and the other must
  // be given a different one of the same length, or it would overwrite the first.
  EXPECT_NE(abc0, "abc000000000000");
  EXPECT_EQ(byTitle[uuid]["id"], "0f8b2c1eaaaabbb");
  EXPECT_EQ(byTitle[uuid]["parent_id"], "abc000000000000");
  // The record was stored as not dirty. A change of its id and parent has to mark it again, since
  // the service has not seen the new values.
  EXPECT_EQ(byTitle[uuid]["_dirty"], true);
  auto row = e->store->getAll("properties").at(0);
  EXPECT_EQ(row["id"], "111111112222333");
  EXPECT_EQ(row["object_id"], "abc000000000000");
  EXPECT_TRUE(e->store->get("content", "abc000000000000").has_value());
  // The body is keyed by its object's id, so it has to move to the new key and leave nothing under
  // the old one.
  EXPECT_FALSE(e->store->get("content", "abc").has_value());
  auto q = e->entries("ws");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0]["recordId"], "0f8b2c1eaaaabbb");
  EXPECT_EQ(q[0]["resourceKey"], "objects:0f8b2c1eaaaabbb");
  EXPECT_EQ(json::parse(q[0]["payload"].get<std::string>())["parent_id"], "abc000000000000");
  EXPECT_EQ(q[1]["recordId"], "111111112222333");
  // For a property the two identifiers differ: the record id is the row's own migrated id, while
  // the resource key is rebuilt from the migrated object id and the property key.
  EXPECT_EQ(q[1]["resourceKey"], "object_properties:abc000000000000:k");
  EXPECT_EQ(json::parse(q[1]["payload"].get<std::string>())["id"], "111111112222333");
  EXPECT_EQ(q[2]["resourceKey"], "content:abc000000000000");
  EXPECT_EQ(e->settings->get("quorel:id15migrated_v3"), "1");
  // The marker in the settings makes the second call do nothing and answer false.
  EXPECT_FALSE(m().migrateIdentifiers());
}

TEST_F(ObjectModelTest, MoveCarriesRowsAndBodiesToTheQueue) {
  const std::string root = create("page", "Root", "src");
  const std::string child = create("page", "Child", "src", root);
  m().upsertProperty(child, "status", "select", "Done");
  // Moving the root takes its descendants along. The child keeps its parent, while the root itself
  // ends up without one.
  m().moveObjectToWorkspace(root, "dst");
  EXPECT_EQ(m().getObject(root)["workspace_id"], "dst");
  EXPECT_TRUE(m().getObject(root)["parent_id"].is_null());
  EXPECT_EQ(m().getObject(child)["parent_id"], root);
  // A multiset keeps repeats, so the counts below would show a record that was queued twice for
  // the new workspace.
  std::multiset<std::string> keys;
  for (auto& q : e->entries("dst")) keys.insert(q["resourceKey"]);
  EXPECT_EQ(keys.count("objects:" + root), 1u);
  EXPECT_EQ(keys.count("objects:" + child), 1u);
  EXPECT_EQ(keys.count("object_properties:" + child + ":status"), 1u);
  EXPECT_EQ(keys.count("content:" + child), 1u);
  EXPECT_EQ(keys.count("content:" + root), 1u);
  // Encrypted data refuses the move.
  const std::string secret = create("page", "S", "src");
  // An envelope placed directly in the store is enough for the refusal, even though the workspace
  // itself is not encrypted. The object must still be in its old workspace afterwards.
  e->store->put("content", {{"object_id", secret}, {"content", "__e2ee__{}"}, {"updated_at", "x"}});
  EXPECT_THROW(m().moveObjectToWorkspace(secret, "dst"), EngineError);
  EXPECT_EQ(m().getObject(secret)["workspace_id"], "src");
}

TEST_F(ObjectModelTest, HistoryGoesToTheCloudOnlyInTheCloudTier) {
  const std::string id = create("page", "P");
  m().saveContent(id, emptyDocument());
  EXPECT_EQ(m().listHistory(id).size(), 1u);
  EXPECT_TRUE(e->cloud.pushed.empty());
  e->settings->set("quorel:syncTier", "cloud");
  m().saveContent(id, emptyDocument());
  // Only the save made after the switch is pushed; the earlier version is not sent afterwards.
  // Saving the same empty document again still makes a history entry.
  ASSERT_EQ(e->cloud.pushed.size(), 1u);
  EXPECT_EQ(e->cloud.pushed[0]["workspace_id"], "ws");
  EXPECT_EQ(e->cloud.pushed[0]["content_json"], emptyDocument());
}

TEST_F(ObjectModelTest, FolderTierQueuesNothing) {
  // In this tier the writes still take place locally, but none of them leaves an entry in the sync
  // queue.
  e->settings->set("quorel:syncTier", "folder");
  const std::string id = create("note", "N");
  m().upsertProperty(id, "x", "text", "y");
  m().saveContent(id, emptyDocument());
  EXPECT_TRUE(e->entries("ws").empty());
}

TEST_F(ObjectModelTest, HashtagsAreMergedIntoTags) {
  const std::string id = create("page", "P");
  m().upsertProperty(id, "tags", "text", "old");
  json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {
      {{"type", "text"}, {"text", "about #Rust and #café, #old"}},
      {{"type", "text"}, {"text", "x"}, {"marks", {{{"type", "hashtag"}, {"attrs", {{"tag", "Marked"}}}}}}}}}}}}};
  EXPECT_TRUE(m().mergeHashtags(id, doc));
  // Existing tags stay in front, and new ones follow in the order found, in lower case. Letters
  // such as é belong to a tag, "#old" adds nothing because it is already there, and a hashtag mark
  // counts by its tag attribute and not by its text.
  EXPECT_EQ(m().getProperties({id})[0]["value_text"], "old,rust,café,marked");
  // The result tells whether the tags changed, so merging the same document again answers false.
  EXPECT_FALSE(m().mergeHashtags(id, doc));
}

TEST_F(ObjectModelTest, DoubleEncodedBodiesAreRepaired) {
  const std::string id = create("page", "P");
  const std::string once = R"({"type":"doc","content":[]})";
  // Dumping the text as a JSON string encodes it a second time, so one parse gives a string and
  // not a document.
  e->store->put("content", {{"object_id", id}, {"content", json(once).dump()}, {"updated_at", "2026"}});
  EXPECT_EQ(m().loadContent(id), json::parse(once));
  // The load also writes the repaired text back, so the stored body is no longer encoded twice.
  EXPECT_EQ(e->store->get("content", id).value()["content"], once);
  e->store->put("content", {{"object_id", id}, {"content", "not json"}, {"updated_at", "2027"}});
  // Text that is not JSON at all cannot be repaired, and it loads as null instead of raising an
  // error.
  EXPECT_TRUE(m().loadContent(id).is_null());
}

TEST_F(ObjectModelTest, RecordFormatMigrationStampsObjects) {
  // The record has no format_version, which the migration treats as version 0, as the first
  // progress text shows.
  e->store->put("objects", {{"id", "old000000000000"}, {"workspace_id", "ws"}, {"type", "page"}, {"is_deleted", false}});
  std::vector<std::string> texts;
  m().migrateRecordFormat("ws", [&](int, int, const std::string& t) { texts.push_back(t); });
  EXPECT_EQ(e->store->get("objects", "old000000000000").value()["format_version"], 1);
  EXPECT_EQ(e->settings->get("quorel:schema:migrated:ws"), "1");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Migrating schema v0 \xE2\x86\x92 v1\xE2\x80\xA6");
  EXPECT_EQ(texts.back(), "Migration complete");
}

TEST_F(ObjectModelTest, DuplicateCopiesBodyAndProperties) {
  const std::string id = create("page", "P");
  m().upsertProperty(id, "rating", "number", 4);
  json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "body"}}}}}}}};
  m().saveContent(id, doc);
  auto copy = m().duplicateObject(id, std::string("Copy"), std::nullopt);
  EXPECT_EQ(copy["title"], "Copy");
  EXPECT_EQ(m().loadContent(copy["id"]), doc);
  EXPECT_EQ(copy["properties"][0]["value_num"], 4);
  m().deleteObject(id);
  // The original is in the trash by now. A trashed object can still be fetched, but duplicating it
  // is refused.
  EXPECT_THROW(m().duplicateObject(id, std::nullopt, std::nullopt), EngineError);
}

TEST_F(ObjectModelTest, TextSnapshotsAgreeWithRecordViews) {
  const std::string a = create("page", "A");
  const std::string b = create("task", "B");
  m().deleteObject(b);
  m().upsertProperty(a, "done", "boolean", true);
  m().upsertProperty(a, "n", "number", 2.5);
  m().createObjectType("ws", "Recipe", nullptr, json::array(), nullptr);
  auto snap = json::parse(m().workspaceSnapshotJson("ws"));
  ASSERT_EQ(snap["objects"].size(), 1u);
  json expected = objectView(e->store->get("objects", a).value(), {});
  // A snapshot entry is leaner than a listing entry: it has no content member at all, where a
  // listing gives it as null.
  expected.erase("properties");
  expected.erase("content");
  EXPECT_EQ(snap["objects"][0], expected);
  ASSERT_EQ(snap["objectTypes"].size(), 1u);
  EXPECT_FALSE(snap["objectTypes"][0].contains("_dirty"));
  // Records not written by this store: spaces, nested members named like dropped ones,
  // quotes and brackets inside strings; and one that is not JSON, which is left out.
  const std::string odd =
      "{ \"id\" : \"odd000000000000\", \"_dirty\": true,\"title\":\"q\\\"}{[\" ,\"meta\":{\"_dirty\":1,\"l\":[1,{\"a\":\"]\"}]},"
      "\"format_version\" : 1 , \"encrypted_title\":null,\"is_deleted\":false }";
  // Inserts rows by SQL because the model would not write such texts. One is valid JSON in an
  // unusual layout, and the other breaks off after the first member name.
  e->store->withDb([&](store::Db& db) {
    for (const auto& [id, data] : {std::pair<std::string, std::string>{"odd000000000000", odd}, {"bad000000000000", "{\"id\":"}}) {
      store::Stmt st(db, "INSERT INTO objects (id, workspace_id, is_deleted, data) VALUES (?1, 'ws', 0, ?2)");
      st.bind(1, id).bind(2, data);
      st.run();
    }
  });
  snap = json::parse(m().workspaceSnapshotJson("ws"));
  // Two objects are expected, the ordinary page and the odd one. The truncated row is left out
  // without failing the whole snapshot.
  ASSERT_EQ(snap["objects"].size(), 2u);
  json oddView = json::parse(odd);
  for (const char* f : {"_dirty", "format_version", "encrypted_title"}) oddView.erase(f);
  // Only top-level members are dropped, so the "_dirty" nested inside "meta" has to survive. The
  // check accepts the two objects in either order.
  EXPECT_EQ(snap["objects"][0]["id"] == "odd000000000000" ? snap["objects"][0] : snap["objects"][1], oddView);
  // A page at a time (of one row, so the unreadable row is a page of its own), the same
  // objects; one written while the pages are read comes with a later page.
  json paged = json::array();
  std::string late;
  for (std::int64_t after = 0, pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    const json page = json::parse(m().workspaceSnapshotPageJson("ws", after, 1));
    // Position 0 means the first page, the only one that carries the object types. The extra
    // object is inserted after this page has been read and must still turn up later.
    if (after == 0) {
      EXPECT_EQ(page["objectTypes"], snap["objectTypes"]);
      late = "late00000000000";
      e->store->withDb([&](store::Db& db) {
        store::Stmt st(db, "INSERT INTO objects (id, workspace_id, is_deleted, data) VALUES (?1, 'ws', 0, ?2)");
        st.bind(1, late).bind(2, "{\"id\":\"" + late + "\",\"workspace_id\":\"ws\"}");
        st.run();
      });
    } else {
      EXPECT_FALSE(page.contains("objectTypes"));
    }
    for (const auto& o : page["objects"]) paged.push_back(o);
    if (page["next"].is_null()) break;
    // The position is taken from the reply and not worked out from the objects received: the page
    // of the unreadable row is empty, yet the walk has to go on past it.
    after = page["next"];
  }
  ASSERT_EQ(paged.size(), 3u);
  EXPECT_EQ(paged[2]["id"], late);
  // With the late object removed, the pages put together must equal the single snapshot in content
  // and in order.
  paged.erase(2);
  EXPECT_EQ(paged, snap["objects"]);
  auto text = json::parse(m().getPropertiesJson({a}));
  auto rows = m().getProperties({a});
  ASSERT_EQ(text.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(text[i], rows[i]);
}

namespace {
// Stands in for the real key hierarchy: "encrypts" by base64 so the model's handling
// of envelopes, locks and history can be checked.
struct TestEncryption : Encryption {
  bool locked = false;
  bool workspaceEncrypted(const std::string& ws) override { return ws == "enc"; }
  bool metadataEncrypted(const std::string& ws) override { return ws == "enc"; }
  // Throws while locked, whereas decrypt answers nothing. Writing without a key is therefore an
  // error for the model to handle, while reading without one just means there is no value to show.
  std::string encrypt(const std::string&, const std::string& plain, const std::string&) override {
    if (locked) throw EngineError("E2EE vault is locked", "E2EE_LOCKED");
    return std::string(kEnvelopePrefix) + base64Encode(plain);
  }
  std::optional<std::string> decrypt(const std::string&, const std::string& env, const std::string&) override {
    if (locked) return std::nullopt;
    return base64Decode(env.substr(std::string_view(kEnvelopePrefix).size()));
  }
};
}  // namespace

TEST_F(ObjectModelTest, EncryptedWorkspacesStoreEnvelopesAndKeepHistoryLocal) {
  TestEncryption enc;
  // A second model over the fixture's store and queue. Only this one has the encryption hook, so
  // the raw checks through the engine see exactly what it wrote.
  ObjectModel model(contextWith(&enc));
  CreateObjectInput in{"enc", "page", std::string("Secret"), std::nullopt, std::nullopt};
  const std::string id = model.createObject(in)["id"];
  json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "hidden"}}}}}}}};
  ASSERT_TRUE(model.saveContent(id, doc));
  const std::string stored = e->store->get("content", id).value()["content"];
  // rfind with a start position of 0 can only match at the very beginning, so this checks that the
  // stored body starts with the envelope prefix.
  EXPECT_EQ(stored.rfind(kEnvelopePrefix, 0), 0u);
  EXPECT_EQ(model.loadContent(id), doc);
  auto q = e->entries("enc");
  bool sawContent = false;
  for (auto& entry : q)
    if (entry["collection"] == "content") {
      sawContent = true;
      // In the queue an encrypted body is an object with one member, named by the envelope prefix
      // and holding the stored envelope, in the place where a plain body would be the document
      // itself.
      EXPECT_EQ(json::parse(entry["payload"].get<std::string>())["content_json"], (json{{kEnvelopePrefix, stored}}));
    }
  EXPECT_TRUE(sawContent);
  for (auto& entry : q)
    if (entry["collection"] == "objects") {
      auto payload = json::parse(entry["payload"].get<std::string>());
      EXPECT_EQ(enc.decrypt("enc", payload["title"], "").value(), "Secret");
    }
  EXPECT_EQ(model.getObject(id)["title"], "Secret");  // the local record keeps the plain title
  EXPECT_TRUE(model.listHistory(id).empty());  // no plaintext history for encrypted workspaces
  enc.locked = true;
  // With the key locked a save answers false and leaves the old envelope alone. A change of
  // metadata, below, throws instead.
  EXPECT_FALSE(model.saveContent(id, emptyDocument()));
  EXPECT_EQ(e->store->get("content", id).value()["content"], stored);
  EXPECT_TRUE(model.loadContent(id).is_null());
  // Metadata cannot be written while the key is locked; nothing changes locally.
  EXPECT_THROW(model.updateObject(id, {{"title", "New"}}), EngineError);
  EXPECT_EQ(model.getObject(id)["title"], "Secret");
  // A pulled record with an encrypted title keeps the envelope beside the plain title.
  enc.locked = false;
  const std::string envTitle = enc.encrypt("enc", "Plan", "");
  // Turns a row in the service's form into a local record: the title is decrypted, the number 1
  // becomes true, an empty parent becomes null, and a missing format_version becomes 1. The record
  // is not dirty, since it came from the service.
  auto local = rowToLocal({{"id", "remote000000001"}, {"workspace_id", "enc"}, {"type", "page"}, {"title", envTitle},
                           {"is_deleted", 1}, {"parent_id", ""}}, clock, enc);
  EXPECT_EQ(local["title"], "Plan");
  EXPECT_EQ(local["encrypted_title"], envTitle);
  EXPECT_EQ(local["is_deleted"], true);
  EXPECT_TRUE(local["parent_id"].is_null());
  EXPECT_EQ(local["format_version"], 1);
  EXPECT_EQ(local["_dirty"], false);
  enc.locked = true;
  // Without the key the title is null; the envelope text must not be passed off as a title.
  EXPECT_TRUE(rowToLocal({{"id", "remote000000001"}, {"title", envTitle}}, clock, enc)["title"].is_null());
}

// Direct calls from several threads, without the bridge's lanes: every read-modify-write
// runs in one transaction, so no edit is lost and a key never gets two rows.
TEST_F(ObjectModelTest, ParallelWritesToOneObjectLoseNothing) {
  // Repeated because a lost update depends on how the threads happen to interleave, and a single
  // run could pass by luck.
  for (int run = 0; run < 50; ++run) {
    const std::string id = create("note", "start");
    const std::string n = std::to_string(run);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { m().updateObject(id, {{"title", "T" + n}}); });
    threads.emplace_back([&] { m().updateObject(id, {{"icon", "I" + n}}); });
    threads.emplace_back([&] { m().saveContent(id, {{"type", "doc"}, {"content", json::array()}}); });
    threads.emplace_back([&] { m().upsertProperty(id, "status", "select", "A"); });
    threads.emplace_back([&] { m().upsertProperty(id, "status", "select", "B"); });
    threads.emplace_back([&] { m().mergeHashtags(id, {{"type", "doc"}, {"content", {{{"type", "text"}, {"text", "#one"}}}}}); });
    threads.emplace_back([&] { m().mergeHashtags(id, {{"type", "doc"}, {"content", {{{"type", "text"}, {"text", "#two"}}}}}); });
    // The lambdas hold references to this round's locals, so every thread must have ended before
    // the state is read and before the round is over.
    for (auto& t : threads) t.join();
    auto obj = m().getObject(id);
    ASSERT_EQ(obj["title"], "T" + n);
    ASSERT_EQ(obj["icon"], "I" + n);
    int status = 0;
    std::string tags;
    for (auto& row : obj["properties"]) {
      // Adds one for each row with the status key, so two racing inserts that both got through
      // would give 2.
      status += row["key"] == "status";
      if (row["key"] == "tags") tags = row["value_text"];
    }
    ASSERT_EQ(status, 1);
    // Either merge may run first, so both orders are right. A result with a single tag would mean
    // that one merge overwrote the other.
    ASSERT_TRUE(tags == "one,two" || tags == "two,one") << tags;
  }
}

TEST_F(ObjectModelTest, SetPropertiesIsOneTransactionWithOneEventPair) {
  const std::string id = create("task", "T");
  m().upsertProperty(id, "old", "text", "x");
  e->events.clear();
  // A null value deletes its key, so this one call adds two properties and removes a third.
  m().setProperties(id, {{"status", {{"valueType", "select"}, {"value", "Done"}}},
                         {"due_date", {{"valueType", "date"}, {"value", "2026-03-15"}}},
                         {"old", nullptr}});
  // Three keys changed, yet there is one event of each kind. Listeners therefore see the whole
  // change at once and not its intermediate states.
  EXPECT_EQ(e->events.count("quorel:propertiesChanged"), 1u);
  EXPECT_EQ(e->events.count("storage"), 1u);
  for (auto& ev : e->events.events()) {
    if (ev.name == "quorel:propertiesChanged") EXPECT_EQ(ev.detailJson, R"({"objectIds":[")" + id + R"("]})");
  }
  auto rows = m().getProperties({id});
  std::set<std::string> keys;
  for (auto& r : rows) keys.insert(r["key"]);
  EXPECT_EQ(keys, (std::set<std::string>{"status", "due_date"}));
  // A bad entry anywhere leaves every row as it was.
  EXPECT_THROW(m().setProperties(id, {{"status", {{"valueType", "select"}, {"value", "Todo"}}},
                                      {"where", {{"valueType", "location"}, {"value", "91, 10"}}}}),
               EngineError);
  // The status entry was valid by itself, but the location "91, 10" is rejected, so the whole call
  // is undone and the status is still "Done".
  for (auto& r : m().getProperties({id})) {
    if (r["key"] == "status") EXPECT_EQ(r["value_text"], "Done");
  }
}

TEST_F(ObjectModelTest, SetPropertiesAgreesWithKeyByKeyWritesAndParallelWriters) {
  // One call reads the object and its rows once: each kind of change must come out as the
  // same writes made one key at a time do.
  auto rowsOf = [&](const std::string& object) {
    // Drops the object id so that the rows of two different objects can be compared, and fails if
    // a key turns up twice.
    std::map<std::string, json> out;
    for (auto r : m().getProperties({object})) {
      r.erase("object_id");
      EXPECT_TRUE(out.emplace(r["key"].get<std::string>(), r).second) << "one row per key";
    }
    return out;
  };
  auto entriesOf = [&](const std::string& object) {
    // Keeps the order of the entries, so the comparison below covers the sequence of queued
    // operations as well as which ones there are.
    std::vector<std::pair<std::string, std::string>> out;  // (operation, key)
    for (const auto& q : e->entries("ws")) {
      auto p = json::parse(q["payload"].get<std::string>());
      if (q["collection"] == "object_properties" && p["object_id"] == object) out.emplace_back(q["operation"], p["key"]);
    }
    return out;
  };
  std::string ids[2];
  for (auto& id : ids) {
    id = create("page", "P");
    m().upsertProperty(id, "kept", "text", "same");
    m().upsertProperty(id, "changed", "text", "before");
    m().upsertProperty(id, "dropped", "text", "x");
  }
  const std::string id = ids[0];
  const auto changedId = rowsOf(id)["changed"]["id"];
  // Covers the kinds of change in one call: an unchanged value, a changed one, a removal, the
  // removal of a key that never existed, and two additions, one of them with tags to normalise.
  m().setProperties(id, {{"kept", {{"valueType", "text"}, {"value", "same"}}},
                         {"changed", {{"valueType", "text"}, {"value", "after"}}},
                         {"dropped", nullptr},
                         {"never", nullptr},
                         {"added", {{"valueType", "number"}, {"value", 3}}},
                         {"tags", {{"valueType", "text"}, {"value", "b, a, b"}}}});
  // The same changes in the same order, one call each. There is no counterpart for "never", as
  // removing a missing key should leave no trace.
  m().upsertProperty(ids[1], "kept", "text", "same");
  m().upsertProperty(ids[1], "changed", "text", "after");
  m().deleteProperty(ids[1], "dropped");
  m().upsertProperty(ids[1], "added", "number", 3);
  m().upsertProperty(ids[1], "tags", "text", "b, a, b");
  auto one = rowsOf(ids[0]), each = rowsOf(ids[1]);
  ASSERT_EQ(one.size(), each.size());
  for (auto& [key, row] : one) {
    // The default of null makes a column that is missing on both sides compare as equal. Row ids
    // are left out because each object has its own.
    EXPECT_EQ(row.value("value_text", json()), each[key].value("value_text", json())) << key;
    EXPECT_EQ(row.value("value_num", json()), each[key].value("value_num", json())) << key;
  }
  // A changed value keeps the row and its id; the row is updated in place and not replaced by a
  // new one.
  EXPECT_EQ(one["changed"]["id"], changedId);
  EXPECT_EQ(one["tags"]["value_text"], "b,a");
  EXPECT_EQ(entriesOf(ids[0]), entriesOf(ids[1]));

  // Writers through every path at once: every key keeps one row, holding a value one of
  // them wrote, and a fresh process reads the same.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Thread 0 to 3, a colon and round 0 to 9 make exactly three characters, such as "3:9".
        // The size check after the join relies on this to show that the value is one that a single
        // writer wrote whole.
        const std::string v = std::to_string(t) + ":" + std::to_string(i);
        m().setProperties(id, {{"changed", {{"valueType", "text"}, {"value", v}}}, {"added", nullptr},
                               {"more", {{"valueType", "text"}, {"value", v}}}});
        m().upsertProperty(id, "added", "number", i);
        m().deleteProperty(id, "more");
      }
    });
  for (auto& t : threads) t.join();
  auto view = [&] {
    std::map<std::string, json> out;
    for (const auto& r : m().getProperties({id})) {
      EXPECT_TRUE(out.emplace(r["key"].get<std::string>(), r).second) << "one row per key";
    }
    return out;
  };
  const auto now = view();
  EXPECT_EQ(now.at("changed")["value_text"].get<std::string>().size(), 3u);
  // Nothing deletes "changed" during the race, so it must still be the same row as before the
  // first call.
  EXPECT_EQ(now.at("changed")["id"], changedId);
  restart();
  EXPECT_EQ(view(), now);
}

TEST_F(ObjectModelTest, PermanentDeleteTakesRowsBodyHistoryAndTheirEntries) {
  const std::string keep = create("note", "keep");
  const std::string id = create("note", "gone");
  m().upsertProperty(id, "status", "select", "A");
  m().saveContent(id, {{"type", "doc"}, {"content", json::array()}});
  m().permanentlyDeleteObject(id);
  EXPECT_TRUE(e->store->getAllByIndex("properties", "_index_obj", id).empty());
  EXPECT_FALSE(e->store->get("content", id).has_value());
  EXPECT_TRUE(e->store->getAllByIndex("contentHistory", "_index_obj", id).empty());
  for (auto& q : e->entries("ws")) {
    // The other object's entries are skipped. What remains for the deleted one must be its delete
    // alone, with no entry left for its body or its status row.
    if (q["recordId"] == keep) continue;
    EXPECT_EQ(q["collection"], "objects") << q.dump();
    EXPECT_EQ(q["operation"], "delete");
  }
}

TEST_F(ObjectModelTest, MovedObjectsTakeTheirUnsentCreatesAlong) {
  const std::string id = create("note", "moving");
  m().upsertProperty(id, "status", "select", "A");
  m().moveObjectToWorkspace(id, "other");
  EXPECT_TRUE(e->entries("ws").empty());
  bool created = false;
  for (auto& q : e->entries("other")) {
    // The entry must still be a create after the move. The service has not received the object
    // yet, so an update would refer to something it does not know.
    if (q["collection"] == "objects") created = q["operation"] == "create";
    // Not every payload names a workspace. The default lets those pass, while one that still named
    // the old workspace would fail.
    EXPECT_EQ(json::parse(q["payload"].get<std::string>()).value("workspace_id", "other"), "other");
  }
  EXPECT_TRUE(created);
}

TEST_F(ObjectModelTest, DirtyRecordsWithoutEntriesAreQueuedInTheCloudTier) {
  const std::string parent = create("note", "parent");
  const std::string child = create("note", "child", "ws", parent);
  m().upsertProperty(child, "status", "select", "A");
  e->store->clear("syncQueue");  // as an enqueue lost before writes and entries committed together
  EXPECT_EQ(m().enqueueUnqueuedDirty(), 0);  // the local tier waits
  e->settings->set("quorel:syncTier", "cloud");
  // The status row counts once, and each of the two objects counts with its body, which makes
  // five.
  EXPECT_EQ(m().enqueueUnqueuedDirty(), 5);  // two objects, two bodies, one row (the rest of the tags)
  std::vector<std::string> order;
  for (auto& q : e->entries("ws")) order.push_back(q["resourceKey"]);
  auto at = [&](const std::string& k) { return std::find(order.begin(), order.end(), k) - order.begin(); };
  // The parent has to be queued first so that it is there when the child that refers to it is
  // sent.
  EXPECT_LT(at("objects:" + parent), at("objects:" + child));
  EXPECT_EQ(m().enqueueUnqueuedDirty(), 0);  // nothing twice
  // One lost entry of each kind: exactly that record is queued again.
  for (const std::string key : {"objects:" + child, "content:" + child, "object_properties:" + child + ":status"}) {
    for (auto& q : e->entries("ws"))
      if (q["resourceKey"] == key) e->store->remove("syncQueue", q["id"]);
    // The result is the number of records queued, so 1 shows that those whose entries are still
    // pending were left alone.
    EXPECT_EQ(m().enqueueUnqueuedDirty(), 1) << key;
    int found = 0;
    for (auto& q : e->entries("ws")) found += q["resourceKey"] == key;
    EXPECT_EQ(found, 1) << key;
  }
}

TEST_F(ObjectModelTest, LockedVaultFailsPropertyWritesWithoutCommitting) {
  struct Locked : Encryption {
    // Says that metadata must be encrypted but offers no key to do it with, which is how a locked
    // vault looks to a property write.
    bool metadataEncrypted(const std::string&) override { return true; }
  } locked;
  const std::string id = create("note", "n");
  ObjectModel model(contextWith(&locked));
  const auto before = e->entries("ws").size();
  try {
    model.upsertProperty(id, "status", "select", "A");
    FAIL() << "wrote without a key";
  } catch (const EngineError& err) {
    EXPECT_EQ(std::string(err.what()), "E2EE vault is locked \xE2\x80\x94 cannot encrypt content without session key");
  }
  // The failure has to undo the whole write: neither a row in the store nor an entry in the queue
  // may remain.
  EXPECT_TRUE(e->store->getAllByIndex("properties", "_index_obj", id).empty());
  EXPECT_EQ(e->entries("ws").size(), before);
  EXPECT_THROW(model.updateObject(id, {{"title", "x"}}), EngineError);
  EXPECT_EQ(m().getObject(id)["title"], "n");
}

TEST_F(ObjectModelTest, InvalidBodiesAreNeverServedFromTheCache) {
  const std::string id = create("note", "n");
  // A body that is not a document is still accepted by the save. The check on loading is what
  // turns it into null.
  EXPECT_TRUE(m().saveContent(id, {{"foo", 1}}));
  EXPECT_TRUE(m().loadContent(id).is_null());
  EXPECT_EQ(m().loadContent(id, {true, std::nullopt}), (json{{"foo", 1}}));
  // Repeated after the load that skipped the check, because a result kept from that load must not
  // be served to a caller who wants it checked.
  EXPECT_TRUE(m().loadContent(id).is_null());
}

// The body's one write path checks it against the document vocabulary: what a newer
// version wrote is stored byte for byte, what a reader must repair is repaired before it
// is stored, and a body stored before the check is repaired when it is read.
TEST_F(ObjectModelTest, BodiesPassTheVocabularyCheckOnSaveAndLoad) {
  const std::string id = create("note", "n");
  // Holds an unknown attribute, an unknown node type and attributes that are not in alphabetical
  // order, so the byte comparison would reveal anything dropped or reordered.
  const std::string future =
      R"({"type":"doc","content":[{"type":"paragraph","attrs":{"blockId":"b1","glow":{"a":[1,2.5]}},"content":[{"type":"text","text":"x"}]},)"
      R"({"type":"sparkle","attrs":{"z":1,"a":2}}]})";
  ASSERT_TRUE(m().saveContent(id, json::parse(future)));
  EXPECT_EQ(e->store->get("content", id)->at("content"), future);
  EXPECT_EQ(jsStringify(m().loadContent(id)), future);

  // Two values need repair before they are stored: the limit of 0 is raised to 1, and the unknown
  // view mode falls back to "list".
  ASSERT_TRUE(m().saveContent(id, json::parse(R"({"type":"doc","content":[{"type":"embeddedQuery","attrs":{"limit":0,"viewMode":"kanban"}}]})")));
  const std::string repaired = R"({"type":"doc","content":[{"type":"embeddedQuery","attrs":{"limit":1,"viewMode":"list"}}]})";
  EXPECT_EQ(e->store->get("content", id)->at("content"), repaired);
  // Written by an older version straight into the store: repaired on the way out.
  json rec = *e->store->get("content", id);
  rec["content"] = R"({"type":"doc","content":[{"type":"embeddedQuery","attrs":{"limit":500}},{"type":"text","text":""}]})";
  rec["updated_at"] = "2020-01-01T00:00:00.000Z";
  e->store->put("content", rec);
  // On the way out the limit of 500 is lowered to 200 and the empty text node is dropped. The
  // missing view mode is not filled in.
  EXPECT_EQ(jsStringify(m().loadContent(id)), R"({"type":"doc","content":[{"type":"embeddedQuery","attrs":{"limit":200}}]})");
}

// A disk that fails one write, or one sync, at any point: every create that returned is
// there afterwards with its body and queue entry, and a create that failed left nothing.
// (A commit's log frames go out in one write, so the 25th write falls in the 30 creates.)
TEST_F(ObjectModelTest, NothingAcknowledgedIsLostWhenTheDiskFails) {
  struct Fault {
    FaultEnv::Op op;
    int nth;
  };
  const Fault faults[] = {{FaultEnv::Op::Write, 1}, {FaultEnv::Op::Write, 2}, {FaultEnv::Op::Write, 5},
                          {FaultEnv::Op::Write, 9}, {FaultEnv::Op::Write, 17}, {FaultEnv::Op::Write, 25},
                          {FaultEnv::Op::Fsync, 1}, {FaultEnv::Op::Fsync, 2}};
  for (const auto& f : faults) {
    // Each fault starts from an empty directory, and the engine has to be closed before its files
    // are removed.
    e.reset();
    fs::remove_all(dir);
    fs::create_directories(dir);
    FaultEnv env;
    store::installFaultVfs(env);
    std::vector<std::string> acknowledged;
    int failed = 0;
    {
      // Lives in a block of its own so that it is closed before the restart below opens the same
      // directory without faults.
      Engine faulty(dir, clock, &env);
      // Armed only once the engine is open, so the fault is aimed at the creates and not at the
      // opening of the database.
      env.failNth(f.op, f.nth);
      for (int i = 0; i < 30; ++i) {
        try {
          CreateObjectInput in{"ws", "note", "n" + std::to_string(i), std::nullopt, std::nullopt};
          // The id is recorded only if createObject returns, so the list holds exactly the creates
          // that were reported as successful.
          acknowledged.push_back(faulty.model->createObject(in)["id"]);
        } catch (const std::exception&) {
          ++failed;
        }
      }
      // Syncs happen when the log is copied back into the database: give that a turn.
      if (f.op == FaultEnv::Op::Fsync)
        for (int i = 0; i < 40 && env.failures() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Proves that the planned fault did occur. Without this check a run in which nothing failed
    // would pass and show nothing.
    EXPECT_EQ(env.failures(), 1) << "fault " << int(f.op) << "/" << f.nth;
    // A failed write costs exactly one create, and later ones succeed again. This is not required
    // of a failed sync, which can happen outside any create.
    if (f.op == FaultEnv::Op::Write) EXPECT_EQ(failed, 1) << "fault " << int(f.op) << "/" << f.nth;
    restart();  // the system's disk again
    auto all = m().listObjectsLocal("ws");
    // Equal counts rule out both a lost object and a leftover from the create that failed.
    EXPECT_EQ(all.size(), acknowledged.size()) << "a failed create left a record behind";
    std::set<std::string> queued;
    for (auto& q : e->entries("ws")) queued.insert(q["resourceKey"]);
    for (const auto& id : acknowledged) {
      EXPECT_EQ(m().loadContent(id), emptyDocument()) << id;
      EXPECT_TRUE(queued.count("objects:" + id)) << id;
      EXPECT_TRUE(queued.count("content:" + id)) << id;
    }
  }
}

namespace {
json paragraphDoc(const std::string& text) {
  return {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}};
}
// Reads along the path that paragraphDoc builds, so it suits only documents whose first block
// holds a text first.
std::string bodyText(const json& doc) { return doc["content"][0]["content"][0]["text"]; }
}  // namespace

TEST_F(ObjectModelTest, RestoreKeepsTheCurrentBodyAsARestoreVersionAndQueuesTheOldOne) {
  const std::string id = create("page", "P");
  m().saveContent(id, paragraphDoc("first"));
  // Gives the two versions different times. The history is listed newest first, so the first save
  // is found at position 1 below.
  clock.advance(1000);
  m().saveContent(id, paragraphDoc("second"));
  clock.advance(1000);
  auto history = m().listHistory(id);
  ASSERT_EQ(history.size(), 2u);
  const std::string firstId = history[1]["id"];

  const json answer = m().restoreContentHistory(id, firstId);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["historyEntry"]["id"], firstId);
  EXPECT_EQ(bodyText(answer["content"]), "first");

  restart();
  EXPECT_EQ(bodyText(m().loadContent(id)), "first");
  history = m().listHistory(id);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["change_type"], "restore");
  // Restoring adds a version with the body that was about to be replaced, so the restore can
  // itself be undone.
  EXPECT_EQ(bodyText(parseJson(history[0]["content"].get<std::string>())), "second");
  EXPECT_EQ(history[0]["user_name"], "Ada");
  // The restored body goes to the service like any other save.
  const auto q = e->entries("ws");
  // Searches from the back, because the newest entry for the body is the one that has to carry the
  // restored text.
  auto body = std::find_if(q.rbegin(), q.rend(), [&](const json& x) { return x["resourceKey"] == "content:" + id; });
  ASSERT_NE(body, q.rend());
  EXPECT_EQ(bodyText(json::parse((*body)["payload"].get<std::string>())["content_json"]), "first");

  // Blank arguments, another object's version and unknown versions are refused untouched.
  const std::string other = create("page", "Other");
  m().saveContent(other, paragraphDoc("elsewhere"));
  const std::string otherEntry = m().listHistory(other)[0]["id"];
  for (const auto& [obj, entry, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", firstId, "objectId and historyId are required."},
           {id, "  ", "objectId and historyId are required."},
           {id, otherEntry, "History entry not found."},
           {id, "nosuchentry0000", "History entry not found."}}) {
    try {
      m().restoreContentHistory(obj, entry);
      ADD_FAILURE() << "restored " << obj << "/" << entry;
    } catch (const EngineError& err) {
      EXPECT_EQ(std::string(err.what()), message);
    }
  }
  // None of the four refused calls may have added a restore version or changed the body.
  EXPECT_EQ(m().listHistory(id).size(), 3u);
  EXPECT_EQ(bodyText(m().loadContent(id)), "first");
}

TEST_F(ObjectModelTest, HistoryKeepsTheNewestHundredAndNeverTheRestoreJustWritten) {
  const std::string id = create("page", "P");
  for (int i = 0; i < 105; ++i) {
    m().saveContent(id, paragraphDoc("v" + std::to_string(i)));
    clock.advance(1000);
  }
  auto history = m().listHistory(id);
  ASSERT_EQ(history.size(), 100u);
  // Counts the stored rows as well, which shows that old versions are really removed and not just
  // left out of the listing.
  EXPECT_EQ(e->store->getAllByIndex("contentHistory", "_index_obj", id).size(), 100u);
  EXPECT_EQ(bodyText(parseJson(history.front()["content"].get<std::string>())), "v104");
  // Of the 105 versions, v0 to v104, the five oldest are gone, so the last one left is v5.
  EXPECT_EQ(bodyText(parseJson(history.back()["content"].get<std::string>())), "v5");

  // A clock behind the stored versions (they came from a device running ahead) would make
  // the restore entry the oldest; it is kept all the same and an older one goes instead.
  clock.advance(-1000LL * 1000);
  // Position 0 is v104, so position 50 is v54, the body expected at the end.
  const std::string target = history[50]["id"];
  m().restoreContentHistory(id, target);
  const auto stored = e->store->getAllByIndex("contentHistory", "_index_obj", id);
  // The restore entry would make 101, so one version has to go. It is v5, the oldest of the saved
  // ones, even though the restore entry has the earlier time.
  ASSERT_EQ(stored.size(), 100u);
  auto restore = std::find_if(stored.begin(), stored.end(), [](const json& x) { return x["change_type"] == "restore"; });
  ASSERT_NE(restore, stored.end());
  EXPECT_EQ(bodyText(parseJson((*restore)["content"].get<std::string>())), "v104");
  EXPECT_TRUE(std::none_of(stored.begin(), stored.end(), [](const json& x) {
    return bodyText(parseJson(x["content"].get<std::string>())) == "v5";
  }));
  EXPECT_EQ(bodyText(m().loadContent(id)), "v54");
}
