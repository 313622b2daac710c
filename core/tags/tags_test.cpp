/*
 * Checks the tag parser on bare strings and the tag commands end to end: each fixture test opens
 * an engine in its own temporary directory, writes through commands and reads tags back through
 * the dispatcher. One index serves a whole test, so what it keeps from one answer is carried into
 * the next. The last test relies on that, comparing the long-lived index after each write with one
 * built on the spot over the same store. Two steps go around the commands: a raw SQL update and a
 * transaction made to fail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/bridge/dispatcher.hpp"
#include "core/engine/engine.hpp"
#include "core/model/model_commands.hpp"
#include "core/store/local_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/tags/tag_index.hpp"
#include "core/tags/tags_commands.hpp"
#include "quorel/names/model.hpp"
#include "quorel/names/tags.hpp"

using namespace quorel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// One engine with the model and tag commands on a dispatcher; objects are made and
// tagged through the same commands the interface uses.
struct TagsTest : ::testing::Test {
  fs::path dir;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<tags::TagIndex> index;
  std::unique_ptr<Dispatcher> d;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/quorel-tags-XXXXXX";
    dir = mkdtemp(tmpl);
    engine::EngineOptions o;
    o.dataDir = dir.string();
    o.settingsPollMs = 0;
    engine = std::make_unique<engine::Engine>(o);
    auto* e = engine.get();
    index = std::make_unique<tags::TagIndex>([e]() -> store::LocalStore& { return e->store(); });
    d = std::make_unique<Dispatcher>(std::vector<std::string>{std::string(commandtables::model()), std::string(commandtables::tags())}, 2);
    model::registerModelCommands(*d, {[e]() -> model::ObjectModel& { return e->model(); }, &e->bus()});
    auto* i = index.get();
    tags::registerTagsCommands(*d, {[i]() -> tags::TagIndex& { return *i; }});
  }
  void TearDown() override {
    // Users go before what they use: the handlers hold plain pointers to the index and the engine,
    // and the index reaches the store through the engine.
    d.reset();
    index.reset();
    engine.reset();
    fs::remove_all(dir);
  }
  // Throws when a command fails, so a broken setup step ends the test there with the command's
  // name instead of showing later as a wrong count.
  json call(const std::string& command, const json& args) {
    auto r = d->call(command, args);
    if (!r.ok) throw std::runtime_error(command + ": " + r.error);
    return json::parse(r.valueJson);
  }
  // An object of `type` with the given text rows ({"tags": "a,b"}).
  std::string object(const std::string& type, const std::string& title, const json& rows, const std::string& ws = "ws") {
    // Creation and each row are separate commands, so a reader on another thread can see the
    // object before its tags are there.
    const std::string id = call("createObject", {{"workspaceId", ws}, {"type", type}, {"title", title}})["id"];
    for (const auto& [key, text] : rows.items())
      call("upsertProperty", {{"objectId", id}, {"key", key}, {"valueType", "text"}, {"value", text}});
    return id;
  }
  // ordered_json keeps keys as inserted and compares them in that order, so an EXPECT_EQ on this
  // result checks the sorting as well as the numbers.
  json counts(const std::string& ws = "ws") {
    json out = json::object();
    for (const auto& t : call("listTags", {{"workspaceId", ws}})) out[t["tag"].get<std::string>()] = t["count"];
    return out;
  }
};

TEST(SplitTags, TrimsDropsEmptyPartsAndDuplicates) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a,b", {"a", "b"}},
      {"  a , b  ,", {"a", "b"}},
      {",,a,,", {"a"}},
      {"a, b, a", {"a", "b"}},
      {"Alpha,alpha", {"Alpha", "alpha"}},
      {"\xC2\xA0x\xE3\x80\x80, y\t", {"x", "y"}},  // no-break and ideographic spaces trim too
      {"tag with space", {"tag with space"}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tags::splitTags(text), want) << "'" << text << "'";
}

TEST_F(TagsTest, CountsEachObjectOncePerTagAcrossTagsAndTaskLabels) {
  object("task", "T", {{"tags", "a,b"}, {"labels", "b,c"}});
  object("page", "P", {{"tags", "Alpha, a ,, a"}});
  object("note", "N", {{"tags", "alpha"}, {"labels", "only-on-tasks"}});  // labels count on tasks only
  object("page", "Empty", {{"tags", " , "}});
  const std::string gone = object("page", "Gone", {{"tags", "a,trashed"}});
  call("deleteObject", {{"id", gone}});
  object("page", "Elsewhere", {{"tags", "a,other"}}, "ws2");

  // "a" is 2, from T and P: P names it twice but counts once, Gone is trashed and Elsewhere is in
  // another workspace. "b" is 1 although T has it in both rows.
  EXPECT_EQ(counts(), json({{"a", 2}, {"Alpha", 1}, {"alpha", 1}, {"b", 1}, {"c", 1}}));
  // Count descending, equal counts by name as stored.
  const json list = call("listTags", {{"workspaceId", "ws"}});
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], json({{"tag", "a"}, {"count", 2}}));
  EXPECT_EQ(list[1]["tag"], "Alpha");

  // Restoring brings the object's tags back.
  call("restoreObject", {{"id", gone}});
  // T, P and the restored Gone.
  EXPECT_EQ(counts()["a"], 3);
  EXPECT_EQ(counts()["trashed"], 1);
  EXPECT_EQ(call("listTags", {{"workspaceId", "nobody"}}), json::array());
}

TEST_F(TagsTest, TaggedObjectsAreThoseCarryingTheExactTag) {
  const std::string t = object("task", "Task", {{"tags", "x"}, {"labels", "Work"}});
  const std::string p = object("page", "Page", {{"tags", "work, Work"}});
  call("updateObject", {{"id", p}, {"changes", {{"icon", "🌱"}}}});
  object("page", "Lower only", {{"tags", "work"}});
  const std::string gone = object("page", "Gone", {{"tags", "Work"}});
  call("deleteObject", {{"id", gone}});

  const json hits = call("listTaggedObjects", {{"workspaceId", "ws"}, {"tag", "Work"}});
  // The size is checked first because the set of ids below would hide an object listed twice; the
  // set also leaves the order open.
  ASSERT_EQ(hits.size(), 2u);
  std::set<std::string> ids;
  for (const auto& h : hits) {
    ids.insert(h["id"].get<std::string>());
    EXPECT_FALSE(h["created_at"].get<std::string>().empty());
    EXPECT_FALSE(h["updated_at"].get<std::string>().empty());
  }
  EXPECT_EQ(ids, (std::set<std::string>{t, p}));
  for (const auto& h : hits) {
    if (h["id"] == p) {
      EXPECT_EQ(h["title"], "Page");
      EXPECT_EQ(h["icon"], "🌱");
      EXPECT_EQ(h["type"], "page");
    } else {
      EXPECT_EQ(h["type"], "task");
      // `h` is const, and operator[] on a const object needs the key to exist, so an object
      // without an icon must still carry the key, as null.
      EXPECT_TRUE(h["icon"].is_null());
    }
  }
  EXPECT_EQ(call("listTaggedObjects", {{"workspaceId", "ws"}, {"tag", "missing"}}), json::array());
  // Stored parts are trimmed but the asked tag is matched as given, so the leading space finds
  // nothing.
  EXPECT_EQ(call("listTaggedObjects", {{"workspaceId", "ws"}, {"tag", " Work"}}), json::array());
}

TEST_F(TagsTest, AnEncryptedOnlyValueCarriesNoTags) {
  const std::string id = object("page", "Sealed", {{"tags", "secret"}});
  // The index has not been asked for anything yet, so the count below is its first read and does
  // not depend on this update being noted.
  engine->store().withDb([&](store::Db& db) {
    store::Stmt st(db, "UPDATE properties SET value_text = NULL, encrypted_value_text = '__e2ee__{}' WHERE object_id = ?1");
    st.bind(1, id);
    st.run();
  });
  EXPECT_EQ(counts(), json::object());
}

// The index keeps the last workspace's tags between calls; after every kind of write it
// answers as a fresh index reading the store does.
TEST_F(TagsTest, TheKeptTagsFollowEveryWrite) {
  // A new index has nothing kept, so its answer comes wholly from the store and serves as the
  // reference.
  auto fresh = [&](const std::string& ws = "ws") {
    tags::TagIndex other([this]() -> store::LocalStore& { return engine->store(); });
    json out = json::object();
    for (const auto& t : other.tagCounts(ws)) out[t.tag] = t.count;
    return out;
  };
  // Checks both queries: the number of objects listed for "a" must equal its fresh count, taken as
  // 0 when no object carries it.
  auto same = [&](const char* after) {
    EXPECT_EQ(counts(), fresh()) << after;
    EXPECT_EQ(call("listTaggedObjects", {{"workspaceId", "ws"}, {"tag", "a"}}).size(), fresh().value("a", 0)) << after;
  };
  const std::string task = object("task", "T", {{"tags", "a,b"}, {"labels", "c"}});
  const std::string page = object("page", "P", {{"tags", "a"}});
  // This first answer fills the kept tags; from here on each write has something stale to correct.
  same("start");
  call("upsertProperty", {{"objectId", page}, {"key", "tags"}, {"valueType", "text"}, {"value", "b, d"}});
  same("retagged");
  call("deleteProperty", {{"objectId", task}, {"key", "labels"}});
  same("labels removed");
  call("deleteObject", {{"id", task}});
  same("trashed");
  call("restoreObject", {{"id", task}});
  same("restored");
  call("updateObject", {{"id", task}, {"changes", {{"type", "page"}}}});
  same("no longer a task");
  const std::string late = object("note", "Late", {{"tags", "a"}});
  same("new object");
  call("permanentlyDeleteObject", {{"id", late}});
  same("deleted for good");
  // A write that rolls back leaves the kept tags as they were.
  EXPECT_THROW(engine->store().transaction([&] {
    json row;
    for (const auto& r : engine->store().getAllByIndex("properties", "_index_obj", page))
      if (r["key"] == "tags") row = r;
    // The put happens inside the transaction and is then undone by the throw, so the page must
    // still answer with "b, d".
    row["value_text"] = "rolled,back";
    engine->store().put("properties", row);
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  same("rolled back");
  // Needed besides the comparison: had the write been committed, the kept and the fresh index
  // would both show it and agree.
  EXPECT_EQ(counts().count("rolled"), 0u);
  // Another workspace asked for in between, then this one again.
  object("page", "Elsewhere", {{"tags", "x"}}, "ws2");
  // Asking for ws2 displaces the kept tags of ws, so the next write touches a workspace that is
  // not in memory and must still show on return.
  EXPECT_EQ(counts("ws2"), fresh("ws2"));
  call("upsertProperty", {{"objectId", page}, {"key", "tags"}, {"valueType", "text"}, {"value", "a"}});
  same("back to the first workspace");
  // Writers in parallel with readers: the last answer is the fresh one.
  std::vector<std::thread> writers;
  // Adds 4 × 15 = 60 objects: 15 for each of p0 to p3, and "a" rises from 2 to 62.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) object("page", "W", {{"tags", "p" + std::to_string(w) + ",a"}});
    });
  // The answers are dropped because counts taken during the writes depend on timing; these calls
  // only make refreshes overlap with writes.
  for (int i = 0; i < 20; ++i) counts();
  // Joined before comparing, since a write landing between the kept and the fresh read would make
  // them differ.
  for (auto& t : writers) t.join();
  same("parallel writers");
}

}  // namespace
