/*
 * Tests the store layer against real files in temporary directories: the local database, settings,
 * diagnostics rings, attachment cache, backups and the SQLite wrapper with its batched log writes.
 * Many tests write through the store, close it, alter the file through a plain Db, reopen the
 * store and check what it made of the file. That order matters, because the store has to let go of
 * the file before its schema is changed underneath. Tests of sharing use a second connection, a
 * second store or a forked child process. Time comes from a manual clock where a result depends on
 * it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/base/env.hpp"
#include "core/store/fault_vfs.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/wal_batch.hpp"
#include "core/store/object_write_notes.hpp"
#include "core/store/schema.hpp"
#include "core/store/store.hpp"

using namespace quorel;
using namespace quorel::store;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array and not
// a pointer to a literal. The caller removes the directory.
fs::path tempDir() {
  char tmpl[] = "/tmp/quorel-store-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// One store with everything it needs, in a directory of its own. Member order matters: settings is
// built from dir and bus, so both are declared before it. The store is left empty until open(),
// which lets a test prepare files or settings first.
struct StoreEnv {
  fs::path dir = tempDir();
  EventBus bus;
  ManualClock clock;
  SessionStorage session;
  std::unique_ptr<SettingsStore> settings = std::make_unique<SettingsStore>(dir.string(), bus, 0);
  std::unique_ptr<LocalStore> store;
  // The context carries addresses of this object's members, so it is of use only while the
  // StoreEnv lives and stays where it is.
  StoreContext ctx() { return {dir.string(), &bus, &clock, settings.get(), &session, nullptr, nullptr}; }
  // Closes the current store before opening the next, so a second call is a true close and reopen
  // of the file. References returned by earlier calls dangle from then on.
  LocalStore& open() {
    store.reset();
    store = LocalStore::open(ctx());
    return *store;
  }
  // Members are destroyed after this body, so without the two resets the directory would be
  // removed while the store and the settings still had files open in it. The store goes first
  // because its context points at the settings.
  ~StoreEnv() {
    store.reset();
    settings.reset();
    fs::remove_all(dir);
  }
};

// A page record, clean unless dirty is passed. Records share the same timestamps, so a test that
// depends on age sets its own; the title follows the id, as in "T c" for "c".
json object(const std::string& id, const std::string& ws, bool dirty = false) {
  return {{"id", id}, {"workspace_id", ws}, {"type", "page"}, {"title", "T " + id},
          {"updated_at", "2026-01-01T00:00:00.000Z"}, {"created_at", "2026-01-01T00:00:00.000Z"},
          {"is_deleted", false}, {"_dirty", dirty}};
}

}  // namespace

// Looks at the file through a second, read-only connection, so the expectations concern what was
// written to disk and not what the store object reports about itself.
TEST(LocalStore, CreatesCurrentSchemaWithNamedIndexes) {
  StoreEnv env;
  auto& s = env.open();
  EXPECT_EQ(s.schemaVersion(), kLocalSchemaVersion);
  EXPECT_FALSE(s.readOnly());
  Db db(s.path(), Db::Mode::ReadOnly);
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), kLocalSchemaVersion);
  for (const auto& def : localStores()) {
    Stmt t(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
    t.bind(1, def.name);
    ASSERT_TRUE(t.step());
    EXPECT_EQ(t.int64(0), 1) << def.name;
    for (const auto& ix : def.indexes) {
      Stmt i(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?1");
      // Index names in SQLite are unique per database and not per table, so they carry the table's
      // name in front, as in "objects._index_ws".
      i.bind(1, def.name + "." + ix.name);
      ASSERT_TRUE(i.step());
      EXPECT_EQ(i.int64(0), 1) << def.name << "." << ix.name;
    }
  }
  // A fixed number on purpose of the loop above: the loop walks localStores() and so cannot notice
  // an entry that has vanished from it. Adding or removing a store means changing this figure.
  EXPECT_EQ(localStores().size(), 21u);
}

// The second open() closes the first store, so the reads below are served from the file. The inner
// block keeps the first reference from being used after that.
TEST(LocalStore, RecordsSurviveReopenAndIndexesFindThem) {
  StoreEnv env;
  {
    auto& s = env.open();
    s.put("objects", object("a", "ws1"));
    s.put("objects", object("b", "ws1"));
    s.put("objects", object("c", "ws2"));
    auto first = s.put("syncQueue", {{"workspaceId", "ws1"}, {"status", "pending"}, {"resourceKey", "objects:a"}});
    auto second = s.put("syncQueue", {{"workspaceId", "ws1"}, {"status", "failed"}, {"resourceKey", "objects:b"}});
    // Queue records are put without an id; the store numbers them 1, 2 and returns the number. The
    // lookup after the reopen shows that the number is also kept in the record.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
  }
  auto& s = env.open();
  EXPECT_EQ(s.count("objects"), 3);
  EXPECT_EQ(s.getAllByIndex("objects", "_index_ws", "ws1").size(), 2u);
  // A compound index takes its values as an array in the order of its columns, here the workspace
  // and then the type. Only "c" lies in ws2.
  EXPECT_EQ(s.getAllByIndex("objects", "_index_ws_type", json::array({"ws2", "page"})).size(), 1u);
  auto failed = s.getAllByIndex("syncQueue", "_index_ws_status", json::array({"ws1", "failed"}));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["id"], 2);
  EXPECT_EQ(s.get("objects", "c").value()["title"], "T c");
  s.remove("objects", "c");
  EXPECT_FALSE(s.get("objects", "c").has_value());
}

// Each case adds one kind of pending work to a store that was just shown to have none, so a kind
// that hasUnsyncedChanges overlooks fails under its own name.
TEST(LocalStore, HasUnsyncedChangesSeesEveryKindOfPendingWork) {
  struct Case {
    const char* name;
    std::function<void(LocalStore&)> write;
  };
  const std::vector<Case> cases = {
      {"queue entry", [](LocalStore& s) { s.put("syncQueue", {{"workspaceId", "ws"}, {"status", "pending"}}); }},
      {"pending doc update", [](LocalStore& s) { s.put("yDocPendingUpdates", {{"id", "u"}, {"workspaceId", "ws"}}); }},
      {"dirty object", [](LocalStore& s) { s.put("objects", object("o", "ws", true)); }},
      {"dirty type", [](LocalStore& s) { s.put("objectTypes", {{"id", "t"}, {"workspace_id", "ws"}, {"_dirty", true}}); }},
      {"dirty property", [](LocalStore& s) {
         // Property, body and comment rows name an object but no workspace. These cases pass only
         // if the workspace is found through object "o", which the loop stores first.
         s.put("properties", {{"id", "p"}, {"object_id", "o"}, {"key", "k"}, {"_dirty", true}});
       }},
      {"dirty body", [](LocalStore& s) { s.put("content", {{"object_id", "o"}, {"content", "{}"}, {"_dirty", true}}); }},
      {"dirty comment", [](LocalStore& s) { s.put("comments", {{"id", "c"}, {"object_id", "o"}, {"_dirty", true}}); }},
      {"dirty chat", [](LocalStore& s) { s.put("chatMessages", {{"id", "m"}, {"workspace_id", "ws"}, {"_dirty", true}}); }},
      {"failed upload", [](LocalStore& s) { s.put("mediaUploads", {{"id", "u"}, {"workspaceId", "ws"}, {"status", "failed"}}); }},
  };
  for (const auto& c : cases) {
    // A fresh store per case, since work left by one case would hide that the next one goes
    // unnoticed.
    StoreEnv env;
    auto& s = env.open();
    s.put("objects", object("o", "ws", false));  // a clean object the rows belong to
    // A finished upload must not count as pending, while the "failed upload" case must.
    s.put("mediaUploads", {{"id", "done"}, {"workspaceId", "ws"}, {"status", "done"}});
    EXPECT_FALSE(s.hasUnsyncedChanges("ws")) << c.name;
    c.write(s);
    EXPECT_TRUE(s.hasUnsyncedChanges("ws")) << c.name;
    EXPECT_FALSE(s.hasUnsyncedChanges("other")) << c.name;
    // probe is given a path and no workspace, so it is checked just for a count above zero. It
    // runs while the store still has the file open.
    EXPECT_GT(LocalStore::probe(s.path()).pendingCount, 0) << c.name;
  }
}

// Fills two workspaces with one row per store and deletes one of them. Properties, bodies, history
// and comments belong to a workspace only through their object, so they show whether the deletion
// follows that link.
TEST(LocalStore, DeletingOneWorkspaceLeavesAnotherIntact) {
  StoreEnv env;
  auto& s = env.open();
  // "xws1" ends in "ws1", so a deletion that matched sync keys by a bare suffix would take
  // "objects:xws1" along with "objects:ws1".
  for (const std::string ws : {"ws1", "xws1"}) {
    s.put("objects", object("o-" + ws, ws));
    s.put("properties", {{"id", "p-" + ws}, {"object_id", "o-" + ws}, {"key", "k"}});
    s.put("content", {{"object_id", "o-" + ws}, {"content", "{}"}});
    s.put("contentHistory", {{"id", "h-" + ws}, {"object_id", "o-" + ws}});
    s.put("comments", {{"id", "c-" + ws}, {"object_id", "o-" + ws}});
    s.put("objectTypes", {{"id", "t-" + ws}, {"workspace_id", ws}});
    s.put("syncQueue", {{"workspaceId", ws}, {"status", "pending"}});
    s.put("syncMeta", {{"key", "objects:" + ws}, {"lastSync", ""}});
    s.put("conflicts", {{"workspaceId", ws}});
    s.put("chatMessages", {{"id", "m-" + ws}, {"workspace_id", ws}});
    s.put("externalCalendarEvents", {{"id", "e-" + ws}, {"workspace_id", ws}, {"starts_at", "2026"}});
    s.put("folderHandles", {{"workspaceId", ws}, {"handle", "x"}});
  }
  s.put("syncMeta", {{"key", "ws1:objects"}, {"lastSync", ""}});  // prefix, not suffix
  s.deleteWorkspaceData("ws1");
  // One row per workspace went into each of these stores, so exactly one has to remain. syncMeta
  // is checked by key instead, because two of its three rows stay.
  for (const char* store : {"objects", "properties", "content", "contentHistory", "comments", "objectTypes",
                            "syncQueue", "conflicts", "chatMessages", "externalCalendarEvents", "folderHandles"})
    EXPECT_EQ(s.count(store), 1) << store;
  EXPECT_TRUE(s.get("syncMeta", "objects:xws1").has_value());
  EXPECT_TRUE(s.get("syncMeta", "ws1:objects").has_value());
  EXPECT_FALSE(s.get("syncMeta", "objects:ws1").has_value());
  EXPECT_TRUE(s.get("objects", "o-xws1").has_value());
  EXPECT_TRUE(s.get("properties", "p-xws1").has_value());
}

// A pulled body is written when there is no local one, or when the local one is clean and strictly
// older. Against a pulled time of 1 February, a clean body of 1 January is replaced, one of 1
// March or of the same instant is kept, and a dirty one is kept although it is older, since it
// holds an edit not yet sent.
TEST(LocalStore, PulledBodyOnlyReplacesMissingOrOlderCleanBody) {
  struct Case {
    const char* name;
    std::optional<json> local;
    bool written;
  };
  const json pulled = {{"object_id", "o"}, {"content", "remote"}, {"updated_at", "2026-02-01T00:00:00.000Z"}};
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},
      {"older clean", json{{"object_id", "o"}, {"content", "l"}, {"updated_at", "2026-01-01T00:00:00.000Z"}, {"_dirty", false}}, true},
      {"older dirty", json{{"object_id", "o"}, {"content", "l"}, {"updated_at", "2026-01-01T00:00:00.000Z"}, {"_dirty", true}}, false},
      {"newer clean", json{{"object_id", "o"}, {"content", "l"}, {"updated_at", "2026-03-01T00:00:00.000Z"}, {"_dirty", false}}, false},
      {"same time", json{{"object_id", "o"}, {"content", "l"}, {"updated_at", "2026-02-01T00:00:00.000Z"}, {"_dirty", false}}, false},
  };
  for (const auto& c : cases) {
    StoreEnv env;
    auto& s = env.open();
    if (c.local) s.put("content", *c.local);
    // The return value has to agree with the stored content checked next: true when the pulled
    // body was written, false when the local one stayed.
    EXPECT_EQ(s.putPulledBody(pulled), c.written) << c.name;
    EXPECT_EQ(s.get("content", "o").value()["content"], c.written ? "remote" : "l") << c.name;
  }
}

// The file is overwritten with 8192 bytes that are no SQLite database. Opening must give an empty,
// working store, keep the old bytes under another name, leave a note in the settings and drop the
// migration marker while an unrelated setting stays.
TEST(LocalStore, DamagedFileIsMovedAsideNotDeleted) {
  StoreEnv env;
  env.settings->set("quorel:id15migrated_v3", "1");
  env.settings->set("quorel:keep", "yes");
  const std::string garbage(8192, 'x');
  { std::ofstream(env.dir / "quorel-local.sqlite3") << garbage; }
  // The stream above is a temporary, so the garbage is flushed and closed before open() looks at
  // the file.
  auto& s = env.open();
  EXPECT_EQ(s.count("objects"), 0);
  s.put("objects", object("a", "ws"));  // the fresh store works
  int moved = 0;
  for (const auto& e : fs::directory_iterator(env.dir)) {
    const auto name = e.path().filename().string();
    if (name.rfind("quorel-local.sqlite3.damaged-", 0) == 0) {
      ++moved;
      std::ifstream in(e.path());
      std::string content((std::istreambuf_iterator<char>(in)), {});
      // Compared byte for byte: the file set aside may be the user's last copy, so recovery must
      // not write into it.
      EXPECT_EQ(content, garbage);
    }
  }
  EXPECT_EQ(moved, 1);
  // The manual clock has not been advanced since the open, which is why the recorded time can be
  // compared exactly.
  EXPECT_EQ(env.settings->get("quorel:idb-auto-reset").value(), "automatic:" + std::to_string(env.clock.nowMs()));
  EXPECT_FALSE(env.settings->get("quorel:id15migrated_v3").has_value());
  EXPECT_TRUE(env.settings->get("quorel:keep").has_value());
}

// The file fails the schema check but still holds a dirty object. Opening then has to throw and
// announce the held recovery instead of setting the file aside, because starting empty would put
// unsent work out of reach.
TEST(LocalStore, RecoveryIsHeldWhenTheDamagedFileHasUnsyncedWork) {
  StoreEnv env;
  EventRecorder rec(env.bus);
  {
    auto& s = env.open();
    s.put("objects", object("a", "ws", true));
    env.store.reset();
  }
  {
    Db db((env.dir / "quorel-local.sqlite3").string());
    // One table is gone while objects stays readable, so the unsynced record can still be found in
    // a file that no longer passes as a complete database.
    db.exec("DROP TABLE pinnedUserKeys");  // no longer a version-19 database
  }
  try {
    env.open();
    FAIL() << "open should fail";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), "IDB_RESET_FAILED");
    EXPECT_EQ(std::string(e.what()), errors::kRecoveryHeld);
  }
  EXPECT_EQ(rec.count("quorel:idbRecoveryHeld"), 1u);
  // Opened at the original path: the row being there shows that the file was neither moved nor
  // replaced.
  Db db((env.dir / "quorel-local.sqlite3").string(), Db::Mode::ReadOnly);
  EXPECT_EQ(db.scalarInt("SELECT COUNT(*) FROM objects"), 1);
}

// A file whose schema number is one above kLocalSchemaVersion opens read-only: reads work, and a
// put throws an error that names the file's number.
TEST(LocalStore, NewerSchemaIsReadButNeverWritten) {
  StoreEnv env;
  {
    auto& s = env.open();
    s.put("objects", object("a", "ws"));
    env.store.reset();
    // The store is closed first and this connection ends with the block, so the reopened store
    // reads the raised number from a file nobody else is using.
    Db db((env.dir / "quorel-local.sqlite3").string());
    db.exec("PRAGMA user_version=" + std::to_string(kLocalSchemaVersion + 1));
  }
  auto& s = env.open();
  EXPECT_TRUE(s.readOnly());
  EXPECT_TRUE(s.get("objects", "a").has_value());
  try {
    s.put("objects", object("b", "ws"));
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("newer version of QuorelDocs (schema " + std::to_string(kLocalSchemaVersion + 1)), std::string::npos);
  }
  Db db((env.dir / "quorel-local.sqlite3").string(), Db::Mode::ReadOnly);
  // The number has to stay as it was. Lowering it would tell the program that wrote the file that
  // its own layout is not there yet.
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), kLocalSchemaVersion + 1);
}

// The reset works in place: the same LocalStore reference goes on serving an empty database
// afterwards.
TEST(LocalStore, ManualResetStartsEmptyAndClearsCompanions) {
  StoreEnv env;
  auto& s = env.open();
  s.put("objects", object("a", "ws"));
  env.settings->set("quorel:attachments:meta:v1", "{}");
  env.settings->set("quorel:syncHistory:ws", "[]");
  env.session.set("quorel:attachments:missingFirstParty:v1", "[]");
  auto r = s.resetLocalDatabase();
  EXPECT_EQ(r.status, "success");
  // The two settings are the attachment metadata and the workspace's sync history; the one session
  // key is the list of files known to be missing.
  EXPECT_EQ(r.clearedStorageKeys, 2);
  EXPECT_EQ(r.clearedSessionStorageKeys, 1);
  EXPECT_EQ(s.count("objects"), 0);
  // rfind with position 0 is a prefix test. The part after "manual:" is left open here.
  EXPECT_EQ(env.settings->get("quorel:idb-auto-reset")->rfind("manual:", 0), 0u);
}

// Follows take() through its states: everything at first, then just the ids written through this
// store, then everything again after a commit from another connection, whose ids the notes have no
// way to learn, and at last nothing.
TEST(ObjectWriteNotes, AnotherProcessesCommitOwesEverything) {
  StoreEnv env;
  auto& s = env.open();
  ObjectWriteNotes notes([](const std::string&) { return true; });
  // The notes are taken inside withDb and carried out through t, since they are what the callback
  // is there to produce.
  auto take = [&] {
    ObjectWriteNotes::Taken t;
    s.withDb([&](Db&) { t = notes.take(s); });
    return t;
  };
  EXPECT_TRUE(take().everything) << "nothing known yet";
  s.put("objects", object("a", "ws"));
  auto t = take();
  EXPECT_FALSE(t.everything);
  EXPECT_EQ(t.objects, std::unordered_set<std::string>{"a"});
  {
    // What another process does: its own connection, its own commit, no observer here.
    Db other((env.dir / "quorel-local.sqlite3").string());
    other.exec("UPDATE objects SET title = 'Renamed' WHERE id = 'a'");
  }
  EXPECT_TRUE(take().everything);
  // The take before this one settled the debt, so with no write in between both the flag and the
  // set are empty.
  t = take();
  EXPECT_FALSE(t.everything);
  EXPECT_TRUE(t.objects.empty());
}

// Task views are owed for every statement that changes a task's record or rows, from any
// connection, and the notes commit or roll back with the write; a commit hook runs inside
// the transaction, so what it writes (or throws) goes with it.
TEST(LocalStore, TaskWritesOweTheirViewsAndCommitHooksRunInsideTheWrite) {
  StoreEnv env;
  auto& s = env.open();
  auto task = [](const std::string& id) {
    json o = object(id, "ws");
    o["type"] = "task";
    return o;
  };
  auto row = [](const std::string& id, const std::string& objectId, const std::string& key = "status") {
    return json{{"id", id}, {"object_id", objectId}, {"key", key}, {"value_type", "select"}, {"value_text", "Done"}};
  };
  // Reads the owed ids and clears them, so that each expectation covers just the writes made since
  // the previous call.
  auto owed = [&] {
    std::vector<std::string> ids;
    s.withDb([&](Db& db) {
      Stmt st(db, "SELECT id FROM task_views_stale ORDER BY id");
      while (st.step()) ids.push_back(st.text(0));
      db.exec("DELETE FROM task_views_stale");
    });
    return ids;
  };
  using Ids = std::vector<std::string>;
  s.put("objects", task("t1"));
  s.put("objects", object("p1", "ws"));
  EXPECT_EQ(owed(), Ids{"t1"});
  s.put("properties", row("r1", "t1"));
  s.put("properties", row("r2", "p1"));
  EXPECT_EQ(owed(), Ids{"t1"}) << "a page's row owes nothing";
  s.remove("properties", "r1");
  EXPECT_EQ(owed(), Ids{"t1"});
  // The new record is a page, so only the old state of the row shows that a task view is affected.
  // An update that looked at the new type alone would leave a stale view behind.
  json moved = object("t1", "ws2");
  moved["type"] = "page";
  s.put("objects", moved);
  EXPECT_EQ(owed(), Ids{"t1"}) << "no longer a task: its view goes";
  s.put("objects", task("t1"));
  (void)owed();
  // The note is made by the put, inside the transaction. The throw rolls back the property row and
  // the note together.
  EXPECT_ANY_THROW(s.transaction([&] {
    s.put("properties", row("r3", "t1"));
    throw std::runtime_error("abandoned");
  }));
  EXPECT_EQ(owed(), Ids{}) << "a rolled-back write owes nothing";
  // Planted by hand, as nothing in this test builds views; it gives the removal below something to
  // take away.
  s.withDb([&](Db& db) { db.exec("INSERT INTO task_views VALUES ('ws', '2026', 't1', NULL, 0, '{')"); });
  s.remove("objects", "t1");
  s.withDb([&](Db& db) { EXPECT_EQ(db.scalarInt("SELECT COUNT(*) FROM task_views"), 0) << "a removed task's view goes with it"; });
  {
    Db other((env.dir / "quorel-local.sqlite3").string());  // another program
    other.exec("INSERT INTO objects (id, workspace_id, type, data) VALUES ('t2', 'ws', 'task', '{}')");
  }
  // The notes were not cleared after t1 was removed, so finding just t2 shows two things: a
  // removed task owes no view, and an insert made on a plain connection is noted by the file's own
  // triggers without any store code.
  EXPECT_EQ(owed(), Ids{"t2"});

  // Hooks: one per name, inside the transaction, a throw fails the write.
  int runs = 0;
  bool fail = false;
  // Clears the notes as a view builder would and then throws when told to, which is how the test
  // tells a committed hook write from one rolled back with the rest.
  s.addCommitHook("views", [&](Db& db) {
    ++runs;
    EXPECT_TRUE(db.inTransaction());
    db.exec("DELETE FROM task_views_stale");
    if (fail) throw std::runtime_error("hook failed");
  });
  // The name is already taken, so this hook is ignored. The count that follows tells the outcomes
  // apart: 1 means the first hook ran alone, 100 that it was replaced, 101 that both ran.
  s.addCommitHook("views", [&](Db&) { runs += 100; });
  s.transaction([&] { s.put("properties", row("r4", "t2")); });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(owed(), Ids{});
  fail = true;
  // The row uses the key "priority" because r4 already holds "status" for t2. A second "status"
  // row would break the unique index on object and key, and the throw would then not come from the
  // hook.
  EXPECT_ANY_THROW(s.transaction([&] { s.put("properties", row("r5", "t2", "priority")); }));
  EXPECT_FALSE(s.get("properties", "r5").has_value()) << "the hook's failure failed the write";

  // A file from before the views owes a view of every task it holds.
  env.store.reset();
  {
    // Takes the file back to schema 25 by removing the triggers, both view tables and the version
    // number. Without the lower number the reopened store would see nothing to upgrade.
    Db db((env.dir / "quorel-local.sqlite3").string());
    std::vector<std::string> triggers;
    {
      // The names are read to the end and the statement is closed before the drops, so no read of
      // the schema table is open while it changes.
      Stmt st(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
      while (st.step()) triggers.push_back(st.text(0));
    }
    EXPECT_EQ(triggers.size(), 6u);
    for (const auto& t : triggers) db.exec("DROP TRIGGER \"" + t + "\"");
    db.exec("DROP TABLE task_views; DROP TABLE task_views_stale; PRAGMA user_version=25");
  }
  auto& again = env.open();
  EXPECT_EQ(again.schemaVersion(), kLocalSchemaVersion);
  std::vector<std::string> ids;
  again.withDb([&](Db& db) {
    Stmt st(db, "SELECT id FROM task_views_stale ORDER BY id");
    while (st.step()) ids.push_back(st.text(0));
  });
  // t2 is the one task left in the file: t1 was removed and p1 is a page, so neither is owed a
  // view.
  EXPECT_EQ(ids, Ids{"t2"});
}

TEST(Db, WalSwitchWaitsForAnotherWriter) {
  // A fresh file held by a writer: switching to WAL needs the write lock from inside a
  // read, where SQLite gives up at once rather than calling the busy handler.
  const fs::path dir = tempDir();
  const std::string path = (dir / "race.sqlite3").string();
  Db holder(path);
  holder.exec("BEGIN IMMEDIATE; CREATE TABLE t(x)");
  // Keeps the write lock for 150 ms, long enough for the switch below to run into it. The holder
  // connection is used by one thread at a time: the main thread leaves it alone after starting
  // this one.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    holder.exec("COMMIT");
  });
  Db late(path);
  // The 8000 ms timeout is far above the 150 ms hold. It does not cover the switch by itself, for
  // the reason given above, so enableWal has to retry.
  late.exec("PRAGMA busy_timeout=8000");
  EXPECT_NO_THROW(late.enableWal());
  release.join();
  Stmt mode(late, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  fs::remove_all(dir);
}

namespace {
// Rows of a few KiB each, different in every round.
std::string rowText(int k, int round) { return std::string(3000 + (k * 37) % 5000, static_cast<char>('a' + (k + round) % 26)); }
// Upserts keys 0 to 599, so later rounds replace the rows and the count stays at 600. Adding round
// % 2 to the key changes the lengths too: key 0 is 3037 bytes in round 1 and 3000 in round 2. A
// page left over from the neighbouring round therefore cannot pass for the right one. The caller
// decides on the transaction.
void writeRows(Db& db, int round) {
  Stmt put(db, "INSERT INTO t (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  for (int k = 0; k < 600; ++k) {
    // The text is a temporary that is gone before run() executes, so it needs bind; bindStatic
    // would leave the statement pointing at freed memory.
    put.bind(1, k).bind(2, rowText(k + round % 2, round));
    put.run();
  }
}
// Every row as the round wrote it, and a sound file.
void expectRows(Db& db, int round, const char* when) {
  Stmt st(db, "SELECT k, v FROM t ORDER BY k");
  // Serves as row count and expected key at once, so a gap or an extra row shows up at the place
  // where it occurs. A failed ASSERT leaves this helper only; the calling test goes on.
  int n = 0;
  while (st.step()) {
    ASSERT_EQ(st.int64(0), n) << when;
    ASSERT_EQ(st.text(1), rowText(n + round % 2, round)) << when << ", row " << n;
    ++n;
  }
  EXPECT_EQ(n, 600) << when;
  // Matching rows do not prove the file sound, as an index or a free page could still be wrong.
  // integrity_check answers with the single row "ok" when it finds nothing.
  Stmt check(db, "PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok") << when;
}
}  // namespace

// Log writes gathered per commit: a transaction larger than the page cache writes frames
// before its commit and reads them back; another connection, a rollback, a log started
// again after a checkpoint and a reopened file all see what they would have had every
// write been made as it came.
TEST(Db, BatchedLogWritesReadBackCommitRollBackAndRestart) {
  const fs::path dir = tempDir();
  const std::string path = (dir / "batch.sqlite3").string();
  auto open = [&] {
    auto db = std::make_unique<Db>(path, Db::Mode::ReadWrite, walBatchingVfs(""));
    db->enableWal();
    // Twenty pages of cache are far too few for a round, which holds at least 600 × 3000 = 1800000
    // bytes of text, so pages spill to the log before the commit. Automatic checkpoints are off so
    // that the log starts over just where the test asks for it.
    db->exec("PRAGMA synchronous=NORMAL; PRAGMA cache_size=20; PRAGMA wal_autocheckpoint=0");
    return db;
  };
  auto db = open();
  db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  Db other(path);  // through the system's VFS
  db->exec("BEGIN IMMEDIATE");
  writeRows(*db, 1);
  // Read on the writing connection before the commit: the spilled pages have to come back even if
  // their writes are still being gathered and have not reached the file.
  expectRows(*db, 1, "inside the transaction, its spilled pages read back");
  db->exec("COMMIT");
  expectRows(other, 1, "another connection after the commit");
  db->exec("BEGIN IMMEDIATE");
  // Round 2 spills frames as round 1 did, but they are never committed. Both connections must go
  // on reading round 1, and round 3 must commit correctly after them.
  writeRows(*db, 2);
  db->exec("ROLLBACK");
  expectRows(*db, 1, "after a rollback");
  expectRows(other, 1, "another connection after a rollback");
  db->exec("BEGIN IMMEDIATE");
  writeRows(*db, 3);
  db->exec("COMMIT");
  expectRows(other, 3, "a commit over a rolled-back one");
  // The other connection empties the log, so the batching one has to find out for itself that its
  // next frames belong at the start of the file and not after round 3.
  other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  db->exec("BEGIN IMMEDIATE");
  writeRows(*db, 4);
  db->exec("COMMIT");
  expectRows(other, 4, "a log started again");
  // The other connection is still open, so this is not the last close and SQLite leaves the log in
  // place. The reopened connection has to find round 4 through it.
  db.reset();
  db = open();
  expectRows(*db, 4, "reopened");
  db.reset();
  fs::remove_all(dir);
}

// A disk that fills up as a commit's frames go out fails that commit: the file keeps the
// transaction before it, and the connection goes on working once there is room.
TEST(Db, BatchedLogWriteThatFailsFailsItsCommit) {
  const fs::path dir = tempDir();
  const std::string path = (dir / "full.sqlite3").string();
  FaultEnv env;
  installFaultVfs(env);
  // The batching VFS is laid over the fault VFS, so the gathered writes pass through the layer
  // that can refuse them.
  Db db(path, Db::Mode::ReadWrite, walBatchingVfs(env.sqliteVfs()));
  db.enableWal();
  db.exec("PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  db.exec("BEGIN IMMEDIATE");
  writeRows(db, 1);
  db.exec("COMMIT");
  // Armed after round 1 is committed, which makes that round the state to fall back to. Round 2
  // brings at least 1800000 bytes of text against a limit of 64 × 1024 = 65536, so it cannot fit.
  env.diskFullAfter(64 * 1024);
  db.exec("BEGIN IMMEDIATE");
  writeRows(db, 2);
  // Only the COMMIT is expected to throw. An error raised earlier, in writeRows, would escape and
  // fail the test.
  EXPECT_THROW(db.exec("COMMIT"), SqliteError);
  // After a failed commit SQLite may have rolled back by itself, and a ROLLBACK without a
  // transaction is an error, hence the question first.
  if (db.inTransaction()) db.exec("ROLLBACK");
  // Shows that the commit failed because of a refused write and not for some unrelated reason.
  EXPECT_GE(env.failures(), 1);
  env.diskFullAfter(-1);
  expectRows(db, 1, "after the failed commit");
  Db other(path);
  expectRows(other, 1, "another connection after the failed commit");
  db.exec("BEGIN IMMEDIATE");
  writeRows(db, 3);
  db.exec("COMMIT");
  expectRows(other, 3, "a commit once there is room");
  fs::remove_all(dir);
}

// A parent and a forked child each write 200 objects and 200 queue entries to one store at the
// same time. No write may be lost or refused, and ids the store hands out for the queue must not
// collide between the two.
TEST(LocalStore, TwoProcessesWriteTheSameStore) {
  const fs::path dir = tempDir();
  // Builds its own bus, settings and store, so the child works on connections it opened itself and
  // not on those inherited through the fork. The prefix keeps the object ids of the two writers
  // apart.
  auto writer = [&](const std::string& prefix) {
    EventBus bus;
    SettingsStore settings(dir.string(), bus, 0);
    StoreContext ctx{dir.string(), &bus, &systemClock(), &settings, nullptr, nullptr, nullptr};
    auto s = LocalStore::open(ctx);
    for (int i = 0; i < 200; ++i) {
      s->put("objects", object(prefix + std::to_string(i), "ws"));
      s->put("syncQueue", {{"workspaceId", "ws"}, {"status", "pending"}, {"resourceKey", prefix}});
    }
    settings.set("quorel:from:" + prefix, "1");
  };
  // This process's settings view exists before the child can write, so the child's
  // change is news to it however the two are scheduled.
  EventBus bus;
  EventRecorder rec(bus);
  SettingsStore settings(dir.string(), bus, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exceptions are all caught here, because one that got out would leave the child running the
    // rest of the test program as a second copy.
    try {
      writer("child-");
      // _exit ends the child without running exit handlers or destructors, so its copies of the
      // parent's objects are not torn down.
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      _exit(1);
    } catch (...) {
      _exit(1);
    }
  }
  writer("parent-");
  int status = 0;
  // The child must be finished before the rows are counted; a status other than 0 means that one
  // of its writes threw.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  StoreContext ctx{dir.string(), &bus, &systemClock(), &settings, nullptr, nullptr, nullptr};
  auto s = LocalStore::open(ctx);
  // Twice 200, from two prefixes.
  EXPECT_EQ(s->count("objects"), 400);
  EXPECT_EQ(s->count("syncQueue"), 400);
  // The other process's settings change reaches this process as a storage event.
  settings.pollOnce();
  // The parent's writer announced its changes on a bus of its own, so the recorder has to learn of
  // the child's key from the poll.
  bool sawChild = false;
  for (const auto& e : rec.events())
    if (e.name == "storage" && e.detailJson.find("quorel:from:child-") != std::string::npos) sawChild = true;
  EXPECT_TRUE(sawChild);
  s.reset();
  fs::remove_all(dir);
}

// Reading a table ahead must leave this process's locks on the file alone: with them
// gone, another process closing its last connection took itself for the last one and
// deleted the log, and this process never again saw another's commit.
TEST(LocalStore, ReadingAheadKeepsThisProcesssLocksSoAnothersCommitsStayVisible) {
  const fs::path dir = tempDir();
  // A start signal: the child blocks on reading one byte until the parent has opened its store,
  // read the table ahead and written that byte.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Forked before this process opens anything, so the child's SQLite starts clean.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    int code = ::read(go[0], &c, 1) == 1 ? 0 : 1;
    try {
      for (int round = 0; round < 2 && code == 0; ++round) {
        EventBus bus;
        SettingsStore settings(dir.string(), bus, 0);
        StoreContext ctx{dir.string(), &bus, &systemClock(), &settings, nullptr, nullptr, nullptr};
        // The store is a temporary and closes at the end of this statement, so each round ends
        // with the child closing its last connection. Were the parent's locks gone, the close of
        // round 0 would delete the log, and round 1 would go into a new one that the parent does
        // not see.
        LocalStore::open(ctx)->put("objects", object("child-" + std::to_string(round), "ws"));
      }
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  EventBus bus;
  SettingsStore settings(dir.string(), bus, 0);
  StoreContext ctx{dir.string(), &bus, &systemClock(), &settings, nullptr, nullptr, nullptr};
  auto s = LocalStore::open(ctx);
  for (int i = 0; i < 50; ++i) s->put("objects", object("own-" + std::to_string(i), "ws"));
  std::int64_t before = 0;
  s->withDb([&](Db& db) {
    // data_version changes for a connection when another one commits, not through its own commits,
    // so a different value later on can only come from the child.
    before = db.scalarInt("PRAGMA data_version");
    // Joined, so the read is over before the child starts. POSIX drops a process's locks on a file
    // when it closes any descriptor of that file, so the end of the read is the moment that
    // counts.
    readTreeAhead(db, "objects").join();
  });
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  s->withDb([&](Db& db) { EXPECT_NE(db.scalarInt("PRAGMA data_version"), before) << "the other process's commits are seen"; });
  // The record of the second round, written after the child had already closed the store once.
  EXPECT_TRUE(s->get("objects", "child-1").has_value());
  EXPECT_TRUE(fs::exists(dir / "quorel-local.sqlite3-wal")) << "the log this process uses is still there";
  s.reset();
  ::close(go[0]);
  ::close(go[1]);
  fs::remove_all(dir);
}

// Four calls give three events, since setting the same value again is no change. The details are
// compared as text, which fixes the order of the fields and the use of null for a value that was
// or becomes absent.
TEST(Settings, ChangesEmitStorageAndPersist) {
  fs::path dir = tempDir();
  EventBus bus;
  EventRecorder rec(bus);
  {
    SettingsStore s(dir.string(), bus, 0);
    s.set("quorel:syncTier", "local");
    s.set("quorel:syncTier", "local");  // unchanged: no event
    s.set("quorel:lastWorkspace", "ws");
    s.remove("quorel:lastWorkspace");
  }
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].detailJson, R"({"key":"quorel:syncTier","oldValue":null,"newValue":"local"})");
  EXPECT_EQ(ev[2].detailJson, R"({"key":"quorel:lastWorkspace","oldValue":"ws","newValue":null})");
  // The first store is closed by now, so the one remaining key is read back from disk.
  SettingsStore again(dir.string(), bus, 0);
  EXPECT_EQ(again.snapshot(), (std::map<std::string, std::string>{{"quorel:syncTier", "local"}}));
  fs::remove_all(dir);
}

TEST(Settings, WatcherThreadSeesOtherConnections) {
  fs::path dir = tempDir();
  EventBus bus;
  // Atomic because the subscriber runs on the watcher's thread while the test thread reads the
  // count.
  std::atomic<int> seen{0};
  bus.subscribe([&](const std::string& name, const json& d) {
    if (name == "storage" && d["key"] == "quorel:x") seen++;
  });
  SettingsStore watched(dir.string(), bus, 20);
  // The writing store gets its own bus; on a shared one its own announcement would be counted and
  // the test would pass without the watcher.
  EventBus otherBus;
  SettingsStore other(dir.string(), otherBus, 0);
  other.set("quorel:x", "1");
  // Waits at most 100 × 10 ms = 1 s and stops at the first event, against a poll interval of 20.
  for (int i = 0; i < 100 && seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen.load(), 1);
  fs::remove_all(dir);
}

TEST(Settings, DeferredValuesAreReadAtOnceWrittenByCloseAndYieldToLaterWrites) {
  fs::path dir = tempDir();
  EventBus bus;
  EventRecorder rec(bus);
  {
    SettingsStore s(dir.string(), bus, 0);
    // This stored value is the first of the three events. The setDeferred calls below announce
    // nothing.
    s.set("quorel:b", "stored");
    s.setDeferred("quorel:a", "1");
    s.setDeferred("quorel:a", "2");  // the later one of a key is kept
    s.setDeferred("quorel:b", "deferred");
    s.setDeferred("quorel:c", "gone");
    EXPECT_EQ(s.get("quorel:a"), "2");
    // Keys that exist only as deferred values are listed along with stored ones, and "quorel:b",
    // which is both, appears once.
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"quorel:a", "quorel:b", "quorel:c"}));
    EXPECT_EQ(s.snapshot().at("quorel:b"), "deferred");
    // A set() or remove() made later wins, also over a flush that follows it.
    s.set("quorel:b", "later");
    s.remove("quorel:c");
    // Must not bring back "deferred" or "gone": the later set and remove have to discard the
    // waiting values of their keys.
    s.flush();
    EXPECT_EQ(s.get("quorel:b"), "later");
    EXPECT_FALSE(s.get("quorel:c"));
    // No flush follows, so this value reaches the disk only if closing the store writes what is
    // still waiting.
    s.setDeferred("quorel:d", "at close");
  }
  // Only the announced writes were announced (the set of b reports what readers saw).
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].detailJson, R"({"key":"quorel:b","oldValue":"deferred","newValue":"later"})");
  EXPECT_EQ(ev[2].detailJson, R"({"key":"quorel:c","oldValue":"gone","newValue":null})");
  SettingsStore again(dir.string(), bus, 0);
  EXPECT_EQ(again.snapshot(), (std::map<std::string, std::string>{
                                  {"quorel:a", "2"}, {"quorel:b", "later"}, {"quorel:d", "at close"}}));
  fs::remove_all(dir);
}

// One write made with the announcement switched off, one deferred and one ordinary. The other
// store sees all three values, but the poll reports a single change and a single event.
TEST(Settings, UnannouncedWritesReachOtherProcessesWithoutAnEvent) {
  fs::path dir = tempDir();
  EventBus bus, otherBus;
  std::vector<std::string> keys;
  bus.subscribe([&](const std::string& name, const json& d) {
    if (name == "storage") keys.push_back(d["key"]);
  });
  // Opened before the writes, so all three are news to it when it polls. Its bus is separate from
  // the writer's, so keys holds only what this store announced.
  SettingsStore watched(dir.string(), bus, 0);
  SettingsStore other(dir.string(), otherBus, 0);
  other.set("quorel:ring", "[1]", false);
  other.setDeferred("quorel:ring2", "[2]");
  other.flush();
  other.set("quorel:x", "1");
  EXPECT_EQ(watched.pollOnce(), 1);
  EXPECT_EQ(keys, std::vector<std::string>{"quorel:x"});
  EXPECT_EQ(watched.get("quorel:ring"), "[1]");
  EXPECT_EQ(watched.get("quorel:ring2"), "[2]");
  fs::remove_all(dir);
}

TEST(Diagnostics, KeptRingsFollowWritesMadeThroughTheSettingsAndSurviveClosing) {
  fs::path dir = tempDir();
  EventBus bus;
  ManualClock clock;
  const std::string key = "quorel:debug:offlinePerformance";
  // An absent setting parses as null, whose size is 0, so the size checks below fail plainly where
  // parsing an empty text would throw.
  auto ring = [&](SettingsStore& s) { return json::parse(s.get(key).value_or("null")); };
  {
    SettingsStore settings(dir.string(), bus, 0);
    Diagnostics d(settings, bus, clock);
    // Leaves an entry in the list that Diagnostics keeps. If that list were trusted after the
    // setting is removed, "a" would come back together with "b".
    d.recordPerformance("contentLocalWrite", "a", "ok", 1, "ws", 1);
    // Cleared through the settings, as the interface may: the next entry starts anew.
    settings.remove(key);
    d.recordPerformance("contentLocalWrite", "b", "ok", 1, "ws", 1);
    ASSERT_EQ(ring(settings).size(), 1u);
    EXPECT_EQ(ring(settings)[0]["source"], "b");
    // Replaced by another list: appended to, not overwritten.
    settings.set(key, R"([{"metric":"x"}])");
    d.recordPerformance("contentLocalWrite", "c", "ok", 1, "ws", 1);
    // Not a list: replaced by the new entry alone, as before.
    const auto after = ring(settings);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], json({{"metric", "x"}}));
    settings.set(key, "not json");
    d.recordPerformance("contentLocalWrite", "d", "ok", 1, "ws", 1);
    ASSERT_EQ(ring(settings).size(), 1u);
    // Appends from several threads at once all land, each whole.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) d.recordPerformance("contentLocalWrite", "t" + std::to_string(t), "ok", i, "ws", 1);
      });
    for (auto& t : threads) t.join();
    // One entry, "d", was left before the threads started, and 4 × 25 = 100 joined it. A lost
    // append or a torn text would show as another size or a parse failure. The total stays under
    // the limit of 120 that the next test checks, so nothing is dropped.
    EXPECT_EQ(ring(settings).size(), 101u);
  }
  // What was recorded is on disk once the store has closed.
  SettingsStore again(dir.string(), bus, 0);
  const auto stored = ring(again);
  ASSERT_EQ(stored.size(), 101u);
  EXPECT_EQ(stored[0]["source"], "d");
  // The kept text is the list as a whole rendering of it would be.
  EXPECT_EQ(again.get(key).value(), stored.dump());
  fs::remove_all(dir);
}

TEST(Diagnostics, RingsAreBoundedAndUrlsRedacted) {
  fs::path dir = tempDir();
  EventBus bus;
  ManualClock clock;
  SettingsStore settings(dir.string(), bus, 0);
  Diagnostics d(settings, bus, clock);
  d.pageUrl = "quorel://app/?token=abc&x=1&X-AMZ-SIGNATURE=s";
  // 505 entries against a limit of 500: those numbered 0 to 4 fall out, which leaves 5 as the
  // first.
  for (int i = 0; i < 505; ++i) d.record("info", "indexeddb", "open:blocked", {{"n", i}});
  auto ring = json::parse(settings.get("quorel:diagnostics:runtime:v1").value());
  ASSERT_EQ(ring.size(), 500u);
  EXPECT_EQ(ring[0]["n"], 5);
  // The values of the two sensitive parameters are replaced by an escaped "[redacted]", while x
  // and the order are kept. The second name is found although it is written in capitals, and keeps
  // its spelling.
  EXPECT_EQ(ring[0]["url"], "quorel://app/?token=%5Bredacted%5D&x=1&X-AMZ-SIGNATURE=%5Bredacted%5D");
  // 130 entries against a limit of 120: durations 0 to 9 fall out, so the list runs from 10 to
  // 129.
  for (int i = 0; i < 130; ++i) d.recordPerformance("contentLocalWrite", "editor", "ok", i, "ws", 1);
  auto perf = json::parse(settings.get("quorel:debug:offlinePerformance").value());
  ASSERT_EQ(perf.size(), 120u);
  EXPECT_EQ(perf.back()["withinBudget"], false);  // 129 ms > 40 ms
  EXPECT_EQ(perf[0]["withinBudget"], true);       // 10 ms
  EXPECT_EQ(Diagnostics::redactUrl(std::string(300, 'a')).size(), 243u);
  fs::remove_all(dir);
}

// Four entries of 40 bytes against a budget of 100. The clock advances between the calls so that
// no two entries share a time of last use.
TEST(AttachmentCache, BudgetEvictsLeastRecentlyTouchedButNeverPinnedOrPrepared) {
  StoreEnv env;
  ResponseCaches caches(env.dir.string());
  AttachmentCache cache(caches, *env.settings, env.session, env.clock, 100);
  const std::string forty(40, 'x');
  cache.put("https://a/1", forty, "image/png", std::string("ws"), std::string("image"));
  env.clock.advance(1000);
  cache.put("https://a/2", forty, "image/png", std::nullopt, std::nullopt, /*pinned=*/true);
  env.clock.advance(1000);
  cache.put("https://a/3", forty, "image/png", std::nullopt, std::nullopt);
  env.clock.advance(1000);
  cache.put("https://a/4", forty, "image/png", std::nullopt, std::nullopt, false, /*prepared=*/true);
  env.clock.advance(1000);
  EXPECT_EQ(cache.get("https://a/1")->body, forty);  // touched: now the newest
  auto evicted = cache.enforceBudget();                // 160 bytes > 100
  // Entry 2 is the least recently used but pinned, and 4 is prepared, so both are passed over.
  // Removing 3 brings 160 down to 120, still over 100; removing 1 brings it to 80. Entry 1 goes
  // second because the get above made it the newest.
  EXPECT_EQ(evicted, (std::vector<std::string>{"https://a/3", "https://a/1"}));
  EXPECT_FALSE(cache.get("https://a/3").has_value());
  EXPECT_TRUE(cache.get("https://a/2").has_value());
  EXPECT_TRUE(cache.get("https://a/4").has_value());
  auto meta = json::parse(env.settings->get(kAttachmentMetaKey).value());
  EXPECT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta["https://a/2"]["pinned"], true);
  // Only identifiers name the files: a hostile URL stays out of the file system.
  cache.put("../../etc/passwd", "x", "text/plain", std::nullopt, std::nullopt);
  for (const auto& e : fs::directory_iterator(env.dir / "cache"))
    EXPECT_EQ(e.path().filename().string().find(".."), std::string::npos);
  // Deletes the stored responses without going through the AttachmentCache, which then has to
  // answer as if the entry were not there, whatever its metadata says.
  EXPECT_TRUE(caches.deleteCache(kAttachmentCache));
  EXPECT_FALSE(cache.get("https://a/2").has_value());
}

TEST(AttachmentCache, MissingFilesAreRememberedForHalfAnHour) {
  StoreEnv env;
  ResponseCaches caches(env.dir.string());
  AttachmentCache cache(caches, *env.settings, env.session, env.clock);
  cache.rememberMissing("https://files/x");
  EXPECT_TRUE(cache.knownMissing("https://files/x"));
  // 31 minutes, just past the half hour; the manual clock makes the wait instant.
  env.clock.advance(31 * 60 * 1000);
  EXPECT_FALSE(cache.knownMissing("https://files/x"));
}

TEST(AutoBackupStore, OwnFileAtVersion2WithWorkspaceIndex) {
  StoreEnv env;
  {
    AutoBackupStore backups(env.dir.string());
    backups.put({{"id", "b1"}, {"workspace_id", "ws"}, {"createdAt", "2026"}});
    backups.put({{"id", "b2"}, {"workspace_id", "other"}});
    // Same id as the first put, so it replaces that backup; the lookup by workspace then finds one
    // record, with the later date.
    backups.put({{"id", "b1"}, {"workspace_id", "ws"}, {"createdAt", "2027"}});
  }
  AutoBackupStore backups(env.dir.string());
  auto ws = backups.byWorkspace("ws");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0]["createdAt"], "2027");
  backups.remove("b2");
  EXPECT_FALSE(backups.get("b2").has_value());
  Db db((env.dir / AutoBackupStore::kFile).string(), Db::Mode::ReadOnly);
  // The backup file has a version of its own, apart from kLocalSchemaVersion, so raising the
  // latter must not change it.
  EXPECT_EQ(db.scalarInt("PRAGMA user_version"), 2);
  EXPECT_EQ(db.scalarInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'backups.by_workspace'"), 1);
}

// Rebuilds a file with two rows for the same object and key, which the unique index of the current
// schema forbids. The upgrade has to keep the row with the later updated_at before that index can
// be made.
TEST(LocalStore, Version19DuplicatePropertyKeysMergeKeepingTheNewest) {
  StoreEnv env;
  // Creates the complete current layout, which is then altered, so the test needs no copy of the
  // old schema.
  env.open();
  env.store.reset();
  auto row = [](const std::string& id, const std::string& obj, const std::string& value, const std::string& at) {
    return json{{"id", id}, {"object_id", obj}, {"key", "status"}, {"value_type", "select"},
                {"value_text", value}, {"updated_at", at}, {"_dirty", true}};
  };
  {
    // A version-19 file as parallel writes left it: two rows for one key.
    Db db((env.dir / "quorel-local.sqlite3").string());
    db.exec("DROP INDEX \"properties._unique_obj_key\"");
    for (const auto& r : {row("r1", "o1", "Old", "2026-01-01T00:00:00.000Z"), row("r2", "o1", "New", "2026-01-02T00:00:00.000Z"),
                          row("r3", "o2", "Other", "2026-01-01T00:00:00.000Z")}) {
      // Written with plain SQL because the columns and the JSON record both have to be there, and
      // the file is meant to hold what the store would refuse. Row r3, of another object, has to
      // come through untouched.
      Stmt st(db, "INSERT INTO properties (id, object_id, key, data) VALUES (?1, ?2, 'status', ?3)");
      st.bind(1, r["id"].get<std::string>()).bind(2, r["object_id"].get<std::string>()).bind(3, r.dump());
      st.run();
    }
    db.exec("PRAGMA user_version=19");
  }
  auto& s = env.open();
  EXPECT_EQ(s.schemaVersion(), kLocalSchemaVersion);
  auto rows = s.getAllByIndex("properties", "_index_obj", "o1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["value_text"], "New");
  EXPECT_EQ(s.getAllByIndex("properties", "_index_obj", "o2").size(), 1u);
  // Even a newer duplicate is refused now: merging belongs to the upgrade, and afterwards the
  // unique index rejects a second row for the key.
  EXPECT_THROW(s.put("properties", row("r4", "o1", "Dup", "2026-01-03T00:00:00.000Z")), SqliteError);
}

// A reset deletes the database, so it is refused while another holder has it open. The refusal
// must leave the data as it was, and the same call succeeds once the holder is gone.
TEST(LocalStore, ResetIsBlockedWhileAnotherProcessHasTheDatabase) {
  StoreEnv env;
  auto& mine = env.open();
  mine.put("objects", object("a", "ws"));
  auto other = LocalStore::open(env.ctx());  // its own lock, as another process has
  auto r = mine.resetLocalDatabase();
  EXPECT_EQ(r.status, "blocked");
  EXPECT_TRUE(mine.get("objects", "a").has_value());
  other.reset();
  EXPECT_EQ(mine.resetLocalDatabase().status, "success");
  EXPECT_FALSE(mine.get("objects", "a").has_value());
  // With nothing open in this process, the reset still works, and is still refused while held.
  auto holder = LocalStore::open(env.ctx());
  env.store.reset();
  // The static form needs no open store but keeps the same rule: blocked while holder exists, done
  // after its release.
  EXPECT_EQ(LocalStore::deleteDatabase(env.ctx()).status, "blocked");
  holder.reset();
  EXPECT_EQ(LocalStore::deleteDatabase(env.ctx()).status, "success");
}

// Takes a file back to schema 20 and checks that the upgrade fills the title column, that it sorts
// in UTF-16 order, and that the listing and start-up queries run on the new indexes.
TEST(LocalStore, Version20FileGainsTitleOrderAndPendingIndexes) {
  StoreEnv env;
  {
    auto& s = env.open();
    auto titled = [](const std::string& id, const json& title, bool dirty) {
      json o = object(id, "ws", dirty);
      o["title"] = title;
      return o;
    };
    // Compared as UTF-8 bytes this title (EF…) comes before the next one (F0…). In UTF-16 the next
    // one is D83D DCDD, which is below FF21, so the two swap places. The pair shows which order
    // the column follows.
    s.put("objects", titled("a", "\xEF\xBC\xA1", false));  // U+FF21
    s.put("objects", titled("b", "\xF0\x9F\x93\x9D", true));  // U+1F4DD: before U+FF21 in UTF-16
    s.put("objects", titled("c", nullptr, false));
    s.put("objects", titled("d", 42, false));
    s.put("objects", titled("e", "Zed", false));
    env.store.reset();
    // The version-20 layout: no title column, none of the indexes version 21 adds.
    Db db((env.dir / "quorel-local.sqlite3").string());
    Stmt added(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND (name LIKE '%title' OR name LIKE '%._pending')");
    std::vector<std::string> names;
    while (added.step()) names.push_back(added.text(0));
    // Guards the pattern above: if it stopped matching, nothing would be dropped and the upgrade
    // would have nothing to prove.
    EXPECT_GE(names.size(), 6u);
    for (const auto& n : names) db.exec("DROP INDEX \"" + n + "\"");
    // Comes after the indexes, because SQLite refuses to drop a column that an index still uses.
    db.exec("ALTER TABLE objects DROP COLUMN title");
    db.exec("PRAGMA user_version=20");
  }
  auto& s = env.open();
  EXPECT_EQ(s.schemaVersion(), kLocalSchemaVersion);
  std::vector<std::string> order;
  s.withDb([&](Db& db) {
    // Filled from the records: a missing or non-text title is empty.
    Stmt st(db, "SELECT id, title FROM objects WHERE workspace_id = 'ws' ORDER BY title, id");
    while (st.step()) order.push_back(st.text(0) + "=" + st.text(1));
    // Each query shape the paged listing and the start-up checks run is answered from an
    // index, never by sorting or scanning the table.
    struct Shape {
      const char* sql;
      bool ordered;  // the index gives the order: no sorting step
    };
    // The comparison of (title, id) as a pair is the paging position. With the title alone,
    // records that share a title would be skipped or repeated at a page boundary.
    for (const Shape& q : std::vector<Shape>{
             {"SELECT data FROM objects WHERE workspace_id = ?1 AND (title, id) > (?3, ?4) ORDER BY title ASC, id ASC", true},
             {"SELECT data FROM objects WHERE workspace_id = ?1 AND type = ?2 AND (title, id) < (?3, ?4) ORDER BY title "
              "DESC, id DESC",
              true},
             {"SELECT workspace_id, data FROM objects WHERE _dirty = 1", false},
             {"SELECT o.workspace_id, c.data FROM content c JOIN objects o ON o.id = c.object_id WHERE c._dirty = 1", false},
             {"SELECT o.workspace_id, p.data FROM properties p JOIN objects o ON o.id = p.object_id WHERE p._dirty = 1",
              false}}) {
      Stmt plan(db, std::string("EXPLAIN QUERY PLAN ") + q.sql);
      std::string detail;
      bool fullScan = false;
      while (plan.step()) {
        // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
        const std::string row = plan.text(3);
        detail += row + "; ";
        // A SCAN that names an index is accepted, since walking a small partial index is the aim
        // for the _dirty queries. A SCAN without one reads the whole table.
        fullScan = fullScan || (row.rfind("SCAN", 0) == 0 && row.find("INDEX") == std::string::npos);
      }
      EXPECT_FALSE(fullScan) << q.sql << "\n" << detail;
      // SQLite reports a separate sorting step as a temporary b-tree, which would mean sorting the
      // matching records for each page.
      if (q.ordered) EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << q.sql << "\n" << detail;
    }
  });
  // "c" has a null title and "d" a number, so both are empty and the id decides between them. "b"
  // comes before "a" because of the UTF-16 order.
  EXPECT_EQ(order, (std::vector<std::string>{"c=", "d=", "e=Zed", "b=\xF0\x9F\x93\x9D", "a=\xEF\xBC\xA1"}));
  // Later writes keep the column: a renamed record moves in the order.
  auto e = s.get("objects", "e").value();
  e["title"] = "\xF4\x8F\xBF\xBF";  // U+10FFFF: surrogates DBFF DFFF, still before U+FF21
  s.put("objects", e);
  // Looked up by the new title, which succeeds only if the put refreshed the title column along
  // with the record.
  EXPECT_EQ(s.getAllByIndex("objects", "_index_ws_title", json::array({"ws", "\xF4\x8F\xBF\xBF"})).size(), 1u);
}

TEST(LocalStore, Version22FileGainsTheValuesAndChildrenIndexesWithItsRowsIntact) {
  StoreEnv env;
  {
    auto& s = env.open();
    s.put("objects", object("a", "ws", false));
    s.put("properties", json{{"id", "p1"}, {"object_id", "a"}, {"key", "status"}, {"value_type", "select"}, {"value_text", "Done"}});
    env.store.reset();
    Db db((env.dir / "quorel-local.sqlite3").string());
    // Removes just the two indexes and lowers the number; the rows stay, and the upgrade has to
    // index rows that already exist.
    db.exec("DROP INDEX \"properties._values\"; DROP INDEX \"objects._children\"; PRAGMA user_version=22");
  }
  auto& s = env.open();
  EXPECT_EQ(s.schemaVersion(), kLocalSchemaVersion);
  s.withDb([&](Db& db) {
    // Readers name the values index outright, so a file without it would fail them.
    Stmt st(db, std::string("SELECT ") + kPropertyValueColumns + " FROM properties INDEXED BY \"properties._values\"");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "a");
    // Checked by position, so a change to the order of kPropertyValueColumns shows up here before
    // it reaches readers that count columns.
    EXPECT_EQ(st.text(3), "Done");
    EXPECT_EQ(db.scalarInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'objects._children'"), 1);
  });
}

// One row is made for each of the four partial indexes, next to rows that do not belong in it, so
// the result shows both that the index was filled and that it holds nothing else.
TEST(LocalStore, Version23FileGainsThePartialIndexesOfTagsTrashTemplatesAndEncryptedRows) {
  StoreEnv env;
  {
    auto& s = env.open();
    json trashed = object("b", "ws", false);
    trashed["is_deleted"] = true;
    json tmpl = object("c", "ws", false);
    tmpl["is_template"] = true;
    s.put("objects", object("a", "ws", false));
    s.put("objects", trashed);
    s.put("objects", tmpl);
    s.put("properties", json{{"id", "p1"}, {"object_id", "a"}, {"key", "tags"}, {"value_type", "text"}, {"value_text", "x, y"}});
    s.put("properties", json{{"id", "p2"}, {"object_id", "a"}, {"key", "note"}, {"value_type", "text"}, {"encrypted_value_text", "e"}});
    env.store.reset();
    Db db((env.dir / "quorel-local.sqlite3").string());
    db.exec("DROP INDEX \"properties._tags\"; DROP INDEX \"properties._encrypted\"; DROP INDEX \"objects._trashed\"; "
            "DROP INDEX \"objects._template_rows\"; PRAGMA user_version=23");
  }
  auto& s = env.open();
  EXPECT_EQ(s.schemaVersion(), kLocalSchemaVersion);
  s.withDb([&](Db& db) {
    // Each index holds exactly its rows; readers name them outright.
    Stmt tags(db, "SELECT object_id, value_text FROM properties INDEXED BY \"properties._tags\" WHERE key IN ('tags', 'labels')");
    ASSERT_TRUE(tags.step());
    EXPECT_EQ(tags.text(1), "x, y");
    EXPECT_FALSE(tags.step());
    // group_concat puts the ids into one string, so a single comparison catches a row too few as
    // well as a row too many.
    Stmt gone(db, "SELECT group_concat(id) FROM objects INDEXED BY \"objects._trashed\" WHERE workspace_id = 'ws' AND COALESCE(is_deleted, 0) != 0");
    ASSERT_TRUE(gone.step());
    EXPECT_EQ(gone.text(0), "b");
    Stmt templ(db, std::string("SELECT group_concat(id) FROM objects INDEXED BY \"objects._template_rows\" WHERE "
                               "workspace_id = 'ws' AND ") + kTemplateRowSql);
    ASSERT_TRUE(templ.step());
    EXPECT_EQ(templ.text(0), "c");
    Stmt enc(db, "SELECT group_concat(id) FROM properties INDEXED BY \"properties._encrypted\" WHERE encrypted_value_text IS NOT NULL");
    ASSERT_TRUE(enc.step());
    EXPECT_EQ(enc.text(0), "p2");
  });
}

TEST(LocalStore, Version24FileTradesItsTemplatesIndexForOneThatTakesRecordsThatAreNotJson) {
  StoreEnv env;
  {
    env.open();
    env.store.reset();
    Db db((env.dir / "quorel-local.sqlite3").string());
    // json_extract raises an error on malformed JSON, and SQLite evaluates a partial index's
    // condition on every insert. Under this old index the damaged record below would make the
    // insert fail.
    db.exec("DROP INDEX \"objects._template_rows\"; CREATE INDEX \"objects._templates\" ON objects (workspace_id, id) WHERE "
            "json_extract(data, '$.is_template') IS 1; PRAGMA user_version=24");
  }
  auto& s = env.open();
  EXPECT_EQ(s.schemaVersion(), kLocalSchemaVersion);
  s.withDb([&](Db& db) {
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'objects._templates'"), 0);
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'objects._template_rows'"), 1);
    // A damaged record is stored (and read past) instead of failing the write.
    db.exec("INSERT INTO objects (id, workspace_id, is_deleted, data) VALUES ('bad', 'ws', 0, '{\"id\":')");
    Stmt templ(db, std::string("SELECT count(*) FROM objects INDEXED BY \"objects._template_rows\" WHERE "
                               "workspace_id = 'ws' AND ") + kTemplateRowSql);
    ASSERT_TRUE(templ.step());
    // The damaged record counts as no template, and the query gets past it without an error.
    EXPECT_EQ(templ.int64(0), 0);
  });
}

TEST(LocalStore, Version21FileGainsPendingIndexesTheSafetyNetReadsAlone) {
  StoreEnv env;
  {
    auto& s = env.open();
    s.put("objects", object("a", "ws", true));
    s.put("objects", object("b", "ws", false));
    env.store.reset();
    // The version-21 layout: unsynced-record indexes on the flag alone, no workspace index by id.
    Db db((env.dir / "quorel-local.sqlite3").string());
    // The old index has the same name as its successor but covers only the flag. An upgrade that
    // merely created indexes whose names are not there yet would leave it as it is, so it has to
    // be replaced.
    for (const char* store : {"objects", "properties", "content", "objectTypes"})
      db.exec(std::string("DROP INDEX \"") + store + "._pending\"; CREATE INDEX \"" + store + "._pending\" ON \"" + store +
              "\" (_dirty) WHERE _dirty = 1");
    db.exec("DROP INDEX \"objects._workspace_of\"");
    db.exec("PRAGMA user_version=21");
  }
  auto& s = env.open();
  EXPECT_EQ(s.schemaVersion(), kLocalSchemaVersion);
  EXPECT_TRUE(s.hasUnsyncedChanges("ws"));
  s.withDb([&](Db& db) {
    // The start-up safety net's question (does any unsynced record lack a queue entry?)
    // is answered without reading a record: every table is reached through an index
    // that holds all the query needs.
    for (const char* sql :
         {"SELECT 1 FROM objectTypes t WHERE t._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = "
          "t.workspace_id AND q.resourceKey = 'object_types:' || t.id) LIMIT 1",
          "SELECT 1 FROM objects o WHERE o._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = "
          "o.workspace_id AND q.resourceKey = 'objects:' || o.id) LIMIT 1",
          "SELECT 1 FROM content c JOIN objects o INDEXED BY \"objects._workspace_of\" ON o.id = c.object_id WHERE "
          "c._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = o.workspace_id AND "
          "q.resourceKey = 'content:' || c.object_id) LIMIT 1",
          "SELECT 1 FROM properties p JOIN objects o INDEXED BY \"objects._workspace_of\" ON o.id = p.object_id WHERE "
          "p._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = o.workspace_id AND "
          "q.resourceKey = 'object_properties:' || p.object_id || ':' || COALESCE(p.key, p.id)) LIMIT 1"}) {
      // The four queries look for a dirty record whose queue key is absent, such as 'objects:a'
      // for object "a". Only their plans are read here; the queries themselves are not run.
      Stmt plan(db, std::string("EXPLAIN QUERY PLAN ") + sql);
      std::string detail;
      bool readsRows = false;
      while (plan.step()) {
        const std::string row = plan.text(3);
        detail += row + "; ";
        const bool access = row.rfind("SCAN", 0) == 0 || row.rfind("SEARCH", 0) == 0;
        // SCAN and SEARCH lines are the steps that read a table or an index; other lines of the
        // plan, such as a subquery heading, are ignored. Without COVERING INDEX a step has to
        // fetch the row itself, with its whole JSON record.
        readsRows = readsRows || (access && row.find("COVERING INDEX") == std::string::npos);
      }
      EXPECT_FALSE(readsRows) << sql << "\n" << detail;
    }
  });
}
