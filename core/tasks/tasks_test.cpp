/*
 * Runs the task, habit and computed-cell operations end to end: JSON commands go through a real
 * dispatcher into a task service on a real engine with a SQLite store in a temporary directory.
 * The fixture builds that stack anew for each test and fixes the clock, so days, streaks and
 * recurrences have exact expected values. Results are checked as returned JSON, as stored property
 * rows, as events on the bus and as entries in the sync queue. Tests of kept data compare the
 * long-lived service with a newly built one, or with the records themselves, after each write.
 * Several of them run writer threads and then compare once all have finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/base.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/engine/engine.hpp"
#include "core/model/model_commands.hpp"
#include "core/model/object_model.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/sync/sync_queue.hpp"
#include "core/tasks/task_cache.hpp"
#include "core/tasks/tasks.hpp"
#include "core/tasks/tasks_commands.hpp"
#include "quorel/names/model.hpp"
#include "quorel/names/tasks.hpp"

using namespace quorel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// One engine with the task and model commands on a dispatcher, at a fixed time:
// Thursday 2026-01-15 10:00 UTC, days in UTC.
struct TasksTest : ::testing::Test {
  fs::path dir;
  ManualClock clock{1768471200000};
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<tasks::Tasks> tasks;
  std::unique_ptr<Dispatcher> d;
  std::unique_ptr<EventRecorder> events;
  std::optional<std::string> userZone;  // the signed-in user's record's zone
  tasks::TasksContext ctx;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quorel-tasks-XXXXXX";
    dir = mkdtemp(tmpl);
    engine::EngineOptions o;
    o.dataDir = dir.string();
    o.clock = &clock;
    o.settingsPollMs = 0;
    engine = std::make_unique<engine::Engine>(o);
    // Pins the zone in the settings, so the expected days do not depend on the machine running the
    // tests.
    engine->settings().set(names::kSettingTimeZone, "UTC");
    // The callbacks below keep this plain pointer, so the engine must outlive the task service and
    // the dispatcher; TearDown keeps to that order.
    auto* e = engine.get();
    ctx.model = [e]() -> model::ObjectModel& { return e->model(); };
    ctx.store = [e]() -> store::LocalStore& { return e->store(); };
    ctx.queue = [e]() -> sync::SyncQueue& { return e->queue(); };
    ctx.settings = &e->settings();
    ctx.bus = &e->bus();
    ctx.clock = &clock;
    // Captures the fixture rather than a value, so a test can change userZone later and the
    // running service sees it.
    ctx.userTimeZone = [this] { return userZone; };
    tasks = std::make_unique<tasks::Tasks>(ctx);
    // The dispatcher is built from the model and the task command tables together, since the tests
    // mix commands of both.
    d = std::make_unique<Dispatcher>(std::vector<std::string>{std::string(commandtables::model()), std::string(commandtables::tasks())}, 4);
    model::registerModelCommands(*d, {ctx.model, &e->bus()});
    auto* t = tasks.get();
    tasks::registerTasksCommands(*d, {[t]() -> tasks::Tasks& { return *t; }});
    // Created last, so whatever the setup itself announces is not in the recorded events.
    events = std::make_unique<EventRecorder>(e->bus());
  }
  // Takes things down in the reverse order of use: the recorder listens on the engine's bus, the
  // handlers point at the task service, and the service calls into the engine. The directory goes
  // last, when the engine has let go of its files.
  void TearDown() override {
    events.reset();
    d.reset();
    tasks.reset();
    engine.reset();
    fs::remove_all(dir);
  }
  // Runs a command that is expected to succeed. A failure becomes an exception carrying the
  // command name, so a test stops at the broken call instead of comparing a missing value later.
  json call(const std::string& command, const json& args) {
    auto r = d->call(command, args);
    if (!r.ok) throw std::runtime_error(command + ": " + r.error);
    return json::parse(r.valueJson);
  }
  // Runs a command that is expected to fail and gives its message. Unexpected success gives a text
  // that matches none of the expected messages.
  std::string error(const std::string& command, const json& args) {
    auto r = d->call(command, args);
    return r.ok ? std::string("(no error)") : r.error;
  }
  // Creates a task and returns its id; the workspace is "ws" unless the fields name another.
  std::string task(const json& fields) {
    json args = fields;
    args["workspaceId"] = args.value("workspaceId", "ws");
    return call("createTask", args)["id"];
  }
  // The property rows of one object, arranged by key, so a test can check how a value is stored
  // and not only how the task view shows it.
  json rows(const std::string& id) {
    json out = json::object();
    for (const auto& r : call("getProperties", {{"objectIds", {id}}})) out[r["key"].get<std::string>()] = r;
    return out;
  }
  json list(const std::string& ws = "ws") { return call("listTasks", {{"workspaceId", ws}}); }
};

TEST_F(TasksTest, CreatingATaskIsOneWriteWithItsFieldsEncoded) {
  const std::string parent = task({{"title", "Parent"}});
  // Drops the events of creating the parent, so the counts below belong to the next command alone.
  events->clear();
  const json t = call("createTask", {{"workspaceId", "ws"},
                                     {"title", "  Write report "},
                                     {"priority", "High"},
                                     {"dueDate", "2026-01-20 09:30"},
                                     {"assignees", " u1, u2 ,u1"},
                                     {"labels", "a, b, a"},
                                     {"description", "Two pages"},
                                     {"taskListId", "list1"},
                                     {"recurrence", "FREQ=WEEKLY;BYDAY=MO"},
                                     {"parentId", parent}});
  EXPECT_EQ(t["title"], "Write report");
  EXPECT_EQ(t["status"], "Todo");
  EXPECT_EQ(t["priority"], "High");
  EXPECT_EQ(t["due_date"], "2026-01-20T09:30");
  EXPECT_EQ(t["assignees"], json({"u1", "u2"}));
  EXPECT_EQ(t["assignee"], "u1");
  EXPECT_EQ(t["labels"], json({"a", "b"}));
  EXPECT_EQ(t["parent_id"], parent);
  // Without children there is no progress to derive, so the value is null and not 0.
  EXPECT_EQ(t["derived_progress"], nullptr);
  // One transaction: one event of each kind for the object, its rows and the tasks.
  EXPECT_EQ(events->count(names::kPropertiesChanged), 1u);
  EXPECT_EQ(events->count(names::kObjectsChanged), 1u);
  EXPECT_EQ(events->count(names::kTasksChanged), 1u);
  const json r = rows(t["id"]);
  // Labels are stored under the key "tags" as comma-joined text; no row called "labels" is
  // written.
  EXPECT_EQ(r["tags"]["value_text"], "a,b");
  EXPECT_FALSE(r.contains("labels"));
  EXPECT_EQ(r["due_date"]["value_date"], "2026-01-20T09:30");
  EXPECT_EQ(r["status"]["value_type"], "select");
  // Every row is queued for the cloud with the object.
  int queued = 0;
  // An object's entry carries the task id as its record id, while a property row has an id of its
  // own and names the task in its payload, so both places are looked at.
  for (const auto& e : engine->queue().entries("ws"))
    queued += e["recordId"] == t["id"] || json::parse(e["payload"].get<std::string>()).value("object_id", json()) == t["id"];
  EXPECT_EQ(queued, 1 + 1 + 8);  // the object, its body, eight rows

  // Writing labels moves an older `labels` row into `tags`; null and [] delete rows.
  call("upsertProperty", {{"objectId", t["id"]}, {"key", "labels"}, {"valueType", "text"}, {"value", "old"}});
  // Reading merges both rows, those from "tags" first. The next write replaces the two with a
  // single list and removes the older row; otherwise "old" would come back on every read.
  EXPECT_EQ(call("getTask", {{"id", t["id"]}})["labels"], json({"a", "b", "old"}));
  auto after = call("setTaskLabels", {{"id", t["id"]}, {"labels", json::array({"x", " y", "x"})}});
  EXPECT_EQ(after["labels"], json({"x", "y"}));
  EXPECT_FALSE(rows(t["id"]).contains("labels"));
  // Null and an empty list both mean "remove": the reads give null and [], and no row stays behind
  // with an empty value.
  after = call("updateTask", {{"id", t["id"]}, {"changes", {{"priority", nullptr}, {"assignees", json::array()}, {"description", nullptr}}}});
  EXPECT_EQ(after["priority"], nullptr);
  EXPECT_EQ(after["assignees"], json::array());
  EXPECT_FALSE(rows(t["id"]).contains("assignee"));
  EXPECT_FALSE(rows(t["id"]).contains("description"));
  // The due date may also be an object that brings the calendar start along; the start then goes
  // into a date row of its own, and the due date reads as usual.
  after = call("setTaskDueDate", {{"id", t["id"]}, {"dueDate", {{"dueDate", "2026-02-01"}, {"externalStartsAt", "2026-02-01T10:00"}}}});
  EXPECT_EQ(after["due_date"], "2026-02-01");
  EXPECT_EQ(rows(t["id"])["calendar_starts_at"]["value_type"], "date");

  EXPECT_EQ(error("createTask", {{"workspaceId", "ws"}, {"title", "   "}}), "Task title is required");
  EXPECT_EQ(error("updateTaskTitle", {{"id", t["id"]}, {"title", ""}}), "Task title is required");
  // An unknown id is not an error: reading or updating it gives null and creates nothing.
  EXPECT_EQ(call("getTask", {{"id", "missing"}}), nullptr);
  EXPECT_EQ(call("setTaskStatus", {{"id", "missing"}, {"status", "Done"}}), nullptr);
}

TEST_F(TasksTest, ListsNewestFirstWithChildCountsAndExternalCalendar) {
  // A title with escapes and characters outside ASCII comes back as written.
  const std::string quoted = "Say \"hi\"\\ \u00e6\u00f8\u00e5 \U0001F600\ttab";
  const std::string parent = task({{"title", quoted}, {"icon", "\u2705"}});
  std::vector<std::string> children;
  for (int i = 0; i < 4; ++i) {
    // Moves the clock a second per child. Tasks created at the same instant would have no certain
    // order, and the checks below go by position.
    clock.advance(1000);
    children.push_back(task({{"title", "Child " + std::to_string(i)}, {"parentId", parent}, {"status", i < 2 ? "Done" : "Todo"}}));
  }
  call("deleteObject", {{"id", children[3]}});  // trashed children do not count
  call("setProperties", {{"objectId", children[2]},
                         {"properties",
                          {{"external_calendar_key", {{"valueType", "text"}, {"value", "k1"}}},
                           {"external_calendar_provider", {{"valueType", "text"}, {"value", "Outlook"}}},
                           {"calendar_all_day", {{"valueType", "boolean"}, {"value", true}}}}}});
  const json all = list();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], children[2]);  // newest first
  EXPECT_EQ(all[3]["id"], parent);
  EXPECT_EQ(all[3]["title"], quoted);
  EXPECT_EQ(all[3]["icon"], "\u2705");
  // Three of the four children count, as the last is in the trash, and the first two are done: 2 /
  // 3 is 66.7 percent, rounded to 67.
  EXPECT_EQ(all[3]["child_count"], 3);
  EXPECT_EQ(all[3]["completed_child_count"], 2);
  EXPECT_EQ(all[3]["derived_progress"], 67);
  // The provider stored as "Outlook" is reported under its normalised name.
  EXPECT_EQ(all[0]["external_calendar"]["provider"], "microsoft");
  EXPECT_EQ(all[0]["external_calendar"]["all_day"], true);
  EXPECT_EQ(all[1]["external_calendar"], nullptr);
  const json one = call("getTask", {{"id", parent}});
  // A single task and its entry in the list must be the same record, child counts included.
  EXPECT_EQ(one, all[3]);
  // A task without assignees counts as assigned to everybody; once it has one, only those named
  // match.
  EXPECT_TRUE(call("isTaskAssignedToUser", {{"id", parent}, {"userId", "u9"}}).get<bool>());
  call("setTaskAssignees", {{"id", parent}, {"assignees", "u1"}});
  EXPECT_FALSE(call("isTaskAssignedToUser", {{"id", parent}, {"userId", "u9"}}).get<bool>());
  EXPECT_EQ(list("other"), json::array());
}

TEST_F(TasksTest, CompletingARecurringTaskAdvancesTheChainFromTheLocalRecord) {
  // The local tier: there is no cloud record at all.
  ASSERT_EQ(engine->model().tier(), "local");
  // The task was due on Monday the 12th and is completed on Thursday the 15th. The next day the
  // rule names after the due date is that same Thursday, so the follow-up is due today at 09:00.
  const std::string id = task({{"title", "Standup"},
                               {"dueDate", "2026-01-12 09:00"},  // a Monday
                               {"recurrence", "FREQ=WEEKLY;BYDAY=MO,TH"},
                               {"priority", "Low"},
                               {"labels", "team"},
                               {"assignees", "u1"},
                               {"taskListId", "l1"},
                               {"status", "In Progress"}});
  events->clear();
  const json done = call("setTaskStatus", {{"id", id}, {"status", "Done"}});
  EXPECT_EQ(done["status"], "Done");
  // The rule moves on to the follow-up and is cleared here. That is what stops a second "Done"
  // from creating another follow-up.
  EXPECT_EQ(done["recurrence"], nullptr);  // it never advances twice
  // A single event of each kind shows that the completion and the follow-up were written in one
  // transaction.
  EXPECT_EQ(events->count(names::kTasksChanged), 1u);
  EXPECT_EQ(events->count(names::kPropertiesChanged), 1u);
  json all = list();
  ASSERT_EQ(all.size(), 2u);
  // The clock did not move between the two creations, so the follow-up is found by its id and not
  // by its position.
  const json next = all[0]["id"] == id ? all[1] : all[0];
  EXPECT_EQ(next["title"], "Standup");
  EXPECT_EQ(next["status"], "Todo");
  EXPECT_EQ(next["due_date"], "2026-01-15T09:00");  // that Thursday, same time
  EXPECT_EQ(next["recurrence"], "FREQ=WEEKLY;BYDAY=MO,TH");
  EXPECT_EQ(next["priority"], "Low");
  EXPECT_EQ(next["labels"], json({"team"}));
  EXPECT_EQ(next["assignees"], json({"u1"}));
  EXPECT_EQ(next["task_list_id"], "l1");
  // Done again: nothing more.
  call("setTaskStatus", {{"id", id}, {"status", "Done"}});
  EXPECT_EQ(list().size(), 2u);

  // UNTIL yesterday: no follow-up.
  const std::string ending = task({{"title", "Ends"}, {"dueDate", "2026-01-15"}, {"recurrence", "FREQ=DAILY;UNTIL=20260114"}});
  call("updateTask", {{"id", ending}, {"changes", {{"status", "Done"}}}});
  EXPECT_EQ(list().size(), 3u);

  // Monthly on the 31st: the follow-ups go back to the 31st after February.
  std::string monthly = task({{"title", "Rent"}, {"dueDate", "2026-01-31"}, {"recurrence", "FREQ=MONTHLY"}});
  std::vector<std::string> dues;
  for (int i = 0; i < 3; ++i) {
    call("setTaskStatus", {{"id", monthly}, {"status", "Done"}});
    for (const auto& t : list())
      if (t["title"] == "Rent" && t["status"] == "Todo") monthly = t["id"], dues.push_back(t["due_date"]);
  }
  EXPECT_EQ(dues, (std::vector<std::string>{"2026-02-28", "2026-03-31", "2026-04-30"}));
}

TEST_F(TasksTest, ParallelUpdatesToOneTaskLoseNothing) {
  const std::string id = task({{"title", "Busy"}, {"dueDate", "2026-01-15"}, {"recurrence", "FREQ=DAILY"}});
  std::vector<std::thread> threads;
  // Apart from the three equal completions each call writes a different field, so the final task
  // is the same in whatever order they run. A lost field would mean that one update wrote back
  // what it had read before another.
  const std::vector<std::pair<std::string, json>> calls = {
      {"setTaskPriority", {{"priority", "Urgent"}}},       {"setTaskDescription", {{"description", "d"}}},
      {"setTaskLabels", {{"labels", "x,y"}}},              {"setTaskAssignees", {{"assignees", {"u1", "u2"}}}},
      {"setTaskListId", {{"taskListId", "l9"}}},           {"setTaskSortOrder", {{"sortOrder", 42}}},
      {"updateTaskTitle", {{"title", "Renamed"}}},         {"setTaskStatus", {{"status", "Done"}}},
      {"setTaskStatus", {{"status", "Done"}}},             {"setTaskStatus", {{"status", "Done"}}},
  };
  for (const auto& [command, args] : calls)
    threads.emplace_back([&, command = command, args = args] {
      // The captured arguments are constant inside the thread, so the id is added to a copy.
      json a = args;
      a["id"] = id;
      call(command, a);
    });
  for (auto& t : threads) t.join();
  const json t = call("getTask", {{"id", id}});
  EXPECT_EQ(t["priority"], "Urgent");
  EXPECT_EQ(t["description"], "d");
  EXPECT_EQ(t["labels"], json({"x", "y"}));
  EXPECT_EQ(t["assignees"], json({"u1", "u2"}));
  EXPECT_EQ(t["task_list_id"], "l9");
  EXPECT_EQ(t["sort_order"], 42);
  EXPECT_EQ(t["title"], "Renamed");
  EXPECT_EQ(t["status"], "Done");
  // Whichever completion comes first takes the rule with it; the other two find a task that no
  // longer recurs.
  EXPECT_EQ(list().size(), 2u);  // three completions, one follow-up
}

// The list is kept between calls and brought up to date from the writes since: after
// every kind of write it must equal a list read from the store by a service of its own.
TEST_F(TasksTest, TheKeptListFollowsEveryWrite) {
  auto& m = engine->model();
  const std::string parent = task({{"title", "Parent"}});
  std::vector<std::string> kids;
  for (int i = 0; i < 3; ++i) kids.push_back(task({{"title", "Kid " + std::to_string(i)}, {"parentId", parent}, {"dueDate", "2026-02-01"}}));
  const std::string other = task({{"title", "Elsewhere"}, {"workspaceId", "ws2"}});
  // A service built for this one call has nothing kept from earlier calls, so it shows what the
  // store holds now.
  auto fresh = [&](const std::string& ws = "ws") { return json::parse(tasks::Tasks(ctx).listTasksJson(ws)); };
  // This first list also fills the kept copy, so the writes below exercise updating it and not
  // building it.
  ASSERT_EQ(list(), fresh());
  // The writes run in this order on the same tasks and build on one another: the restore needs the
  // trashing before it, and the child moved to the other workspace has already lost its parent.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"status to Done", [&] { call("updateTask", {{"id", kids[0]}, {"changes", {{"status", "Done"}}}}); }},
      {"a row removed", [&] { call("updateTask", {{"id", kids[1]}, {"changes", {{"dueDate", nullptr}}}}); }},
      {"title", [&] { call("updateTask", {{"id", kids[2]}, {"changes", {{"title", "Renamed"}}}}); }},
      {"parent", [&] { call("updateTask", {{"id", kids[2]}, {"changes", {{"parentId", nullptr}}}}); }},
      {"trashed", [&] { m.deleteObject(kids[1]); }},
      {"restored", [&] { m.restoreObject(kids[1]); }},
      {"a row of another key", [&] { m.setProperties(kids[0], {{"mood", {{"valueType", "text"}, {"value", "fine"}}}}); }},
      {"rolled back", [&] {
         // The exception leaves the batch after the status was written inside it. The kept list
         // must not show "Blocked", as that write never reached the store.
         EXPECT_ANY_THROW(m.batch([&] {
           m.setProperties(kids[1], {{"status", {{"valueType", "select"}, {"value", "Blocked"}}}});
           throw std::runtime_error("abandoned");
         }));
       }},
      {"moved to another workspace", [&] { m.moveObjectToWorkspace(kids[2], "ws2"); }},
      {"new task", [&] { task({{"title", "Late"}, {"parentId", parent}, {"status", "Done"}}); }},
      {"deleted for good", [&] { m.permanentlyDeleteObject(kids[0]); }},
  };
  for (const auto& [what, write] : writes) {
    write();
    EXPECT_EQ(list(), fresh()) << what;
  }
  // The child that was moved must have left one list and arrived in the other.
  EXPECT_EQ(list("ws2"), fresh("ws2"));
  EXPECT_EQ(list(), fresh());
  (void)other;

  // Writers beside readers: whatever interleaving, the list after the last write is true.
  std::vector<std::thread> writers;
  std::atomic<bool> done{false};
  // Four writers create 25 children each, with an update after each creation, so lists are often
  // asked for between two writes to the same task.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        const std::string id = task({{"title", "W" + std::to_string(w) + "-" + std::to_string(i)}, {"parentId", parent}});
        call("updateTask", {{"id", id}, {"changes", {{"status", i % 2 ? "Done" : "Todo"}, {"priority", "High"}}}});
      }
    });
  // While writers are running the exact content is not known, so the reader only checks that it
  // gets a list. Its real use is to make the kept list refresh in the middle of the writes.
  std::thread reader([&] {
    while (!done) EXPECT_TRUE(list().is_array());
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  const json after = list();
  EXPECT_EQ(after, fresh());
  for (const auto& t : after) {
    if (t["id"] == parent) {
      // The 100 children from the writers, plus the trashed and restored one and "Late". Of the
      // other two first children one was deleted and one lost its parent.
      EXPECT_EQ(t["child_count"], 102);
    }
  }
}

// The views stored beside the records ("task_views") are what a fresh process lists: after
// every kind of write, a rolled-back one, writes of another connection with no commit hook
// (another program) and of another engine with one, they must equal the list evaluated
// from the records alone, and a writer with the hook leaves nothing owed.
TEST_F(TasksTest, StoredViewsEqualTheRecordsAfterEveryWrite) {
  auto& m = engine->model();
  const std::string dbPath = (dir / "quorel-local.sqlite3").string();
  // Works the list out from the records and passes by the stored views, so it is the yardstick the
  // other two ways of reading are held to.
  auto records = [&](const std::string& ws = "ws") { return json::parse(tasks::TaskCache::listFromRecords(engine->store(), ws)); };
  // A service of its own reads the stored views whole, as the first list of a process does.
  auto stored = [&](const std::string& ws = "ws") { return json::parse(tasks::Tasks(ctx).listTasksJson(ws)); };
  // Counts the tasks whose stored view is marked as out of date. It reads the table directly,
  // because asking for a list would bring the views up to date and hide the debt.
  auto owed = [&] {
    std::int64_t n = 0;
    engine->store().withDb([&](store::Db& db) { n = db.scalarInt("SELECT COUNT(*) FROM task_views_stale"); });
    return n;
  };
  const std::string parent = task({{"title", "Parent"}, {"dueDate", "2026-01-12"}, {"recurrence", "FREQ=DAILY"}});
  std::vector<std::string> kids;
  for (int i = 0; i < 3; ++i) {
    clock.advance(1000);
    kids.push_back(task({{"title", "Kid " + std::to_string(i)}, {"parentId", parent}, {"labels", "a, b"}}));
  }
  // An object that is not a task, with a "status" row written later: it must neither appear in the
  // list nor leave a view owed.
  const std::string page = m.createObject({"ws", "page", "Not a task", std::nullopt, std::nullopt})["id"];
  // Writes through a bare SQLite connection, past the engine. The timeout lets it wait for a lock
  // held by the engine instead of failing at once, and the index is raised by one because SQLite
  // numbers its parameters from 1.
  auto raw = [&](const std::string& sql, const std::vector<std::string>& params) {
    store::Db other(dbPath);  // another program's connection: no commit hook
    other.exec("PRAGMA busy_timeout=5000");
    store::Stmt st(other, sql);
    for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.run();
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    bool hooked;  // written by this process's engine: nothing left owed
  };
  // The cases share one set of tasks, so each starts from what the previous left. The last two
  // lines of the test count on the sum of them all.
  const std::vector<Case> cases = {
      {"status to Done with the chain advanced", [&] { call("setTaskStatus", {{"id", parent}, {"status", "Done"}}); }, true},
      {"a child done", [&] { call("setTaskStatus", {{"id", kids[0]}, {"status", "Done"}}); }, true},
      {"a row removed", [&] { call("updateTask", {{"id", kids[1]}, {"changes", {{"labels", nullptr}}}}); }, true},
      {"title and parent", [&] { call("updateTask", {{"id", kids[2]}, {"changes", {{"title", "Moved"}, {"parentId", nullptr}}}}); }, true},
      {"trashed", [&] { m.deleteObject(kids[1]); }, true},
      {"restored", [&] { m.restoreObject(kids[1]); }, true},
      {"a page's rows", [&] { m.setProperties(page, {{"status", {{"valueType", "select"}, {"value", "Done"}}}}); }, true},
      {"rolled back", [&] {
         // Three kinds of write are undone together: a property, a title and a new child. None may
         // show in the list, and the views written along with them must be undone too, or
         // something would stay owed.
         EXPECT_ANY_THROW(m.batch([&] {
           m.setProperties(kids[1], {{"status", {{"valueType", "select"}, {"value", "Blocked"}}}});
           m.updateObject(kids[2], {{"title", "Never"}});
           m.createObject({"ws", "task", "Never either", std::nullopt, parent});
           throw std::runtime_error("abandoned");
         }));
       }, true},
      {"moved to another workspace", [&] { m.moveObjectToWorkspace(kids[2], "ws2"); }, true},
      {"another program's status", [&] {
         raw("UPDATE properties SET value_text = 'Blocked' WHERE object_id = ?1 AND key = 'status'", {kids[0]});
       }, false},
      {"another program's row removed", [&] { raw("DELETE FROM properties WHERE object_id = ?1 AND key = 'tags'", {kids[0]}); }, false},
      {"another program's trash", [&] { raw("UPDATE objects SET is_deleted = 1 WHERE id = ?1", {kids[1]}); }, false},
      {"another engine with the hook", [&] {
         engine::EngineOptions o;
         o.dataDir = dir.string();
         o.clock = &clock;
         o.settingsPollMs = 0;
         // A second engine on the same directory and clock. The copied context takes its model,
         // store and queue from it and keeps the other members, and the service is declared after
         // the engine so that it is destroyed first.
         engine::Engine second(o);
         tasks::TasksContext c2 = ctx;
         c2.model = [&second]() -> model::ObjectModel& { return second.model(); };
         c2.store = [&second]() -> store::LocalStore& { return second.store(); };
         c2.queue = [&second]() -> sync::SyncQueue& { return second.queue(); };
         tasks::Tasks other(c2);
         other.updateTask(kids[0], {{"status", "Done"}, {"priority", "Urgent"}});
         other.createTask({{"workspaceId", "ws"}, {"title", "From elsewhere"}, {"parentId", parent}});
       }, true},
      {"deleted for good", [&] { m.permanentlyDeleteObject(kids[0]); }, true},
  };
  ASSERT_EQ(list(), records());
  for (const auto& c : cases) {
    c.write();
    // Has to come before the first list of the round, which settles the debt. A write without the
    // hook must leave something owed, as that mark is the only sign that a view is out of date.
    if (c.hooked) EXPECT_EQ(owed(), 0) << c.what;
    else EXPECT_GT(owed(), 0) << c.what;
    // The running service comes first and a new one second, so both the refreshing of kept data
    // and the reading of stored views are held against the records.
    EXPECT_EQ(list(), records()) << c.what;
    EXPECT_EQ(stored(), records()) << c.what;
    EXPECT_EQ(owed(), 0) << c.what << ": the list brings owed views up to date";
    EXPECT_EQ(stored("ws2"), records("ws2")) << c.what;
  }
  const json after = list();
  // Of the three first children one was deleted, one trashed by the other program and one moved to
  // "ws2", so none of them is left here.
  EXPECT_EQ(after.size(), 3u);  // the parent, its follow-up and the task from elsewhere
  for (const auto& t : after)
    if (t["id"] == parent) EXPECT_EQ(t["child_count"], 1);  // only the one the other engine added

  // A file from before the views: every task is owed, and the first list builds them.
  engine->store().withDb([&](store::Db& db) { db.exec("DELETE FROM task_views; INSERT INTO task_views_stale SELECT id FROM objects WHERE type = 'task'"); });
  EXPECT_EQ(stored(), records());
  EXPECT_EQ(owed(), 0);
}

TEST_F(TasksTest, StatusEditsRemapTasksAndTaskListsInOneWrite) {
  const std::string doing = task({{"title", "A"}, {"status", "In Progress"}});
  const std::string todo = task({{"title", "B"}});
  call("setProperties", {{"objectId", todo}, {"properties", {{"status", nullptr}}}});  // reads as "Todo"
  call("createTaskList", {{"workspaceId", "ws"}, {"name", "Ops"}, {"templateId", "operations"}});
  auto lists = call("getTaskLists", {{"workspaceId", "ws"}});
  EXPECT_EQ(lists[0]["defaultStatus"], nullptr);
  EXPECT_EQ(lists[0]["effective"]["defaultStatus"], "Backlog");  // "In Progress"? only when set; first status else
  // Sets the default status explicitly, so the removal below has a task list to correct as well as
  // a task.
  call("updateTaskList", {{"workspaceId", "ws"}, {"id", lists[0]["id"]}, {"changes", {{"defaultStatus", "In Progress"}}}});

  events->clear();
  // Tasks and task lists that used the removed status go to the first one left, "Backlog". The
  // single event shows that the tasks were changed in one write.
  auto statuses = call("removeTaskStatus", {{"workspaceId", "ws"}, {"name", "In Progress"}});
  EXPECT_EQ(statuses.size(), 3u);
  EXPECT_EQ(call("getTask", {{"id", doing}})["status"], "Backlog");  // the first status
  EXPECT_EQ(call("getTaskLists", {{"workspaceId", "ws"}})[0]["defaultStatus"], "Backlog");
  EXPECT_EQ(events->count(names::kPropertiesChanged), 1u);

  // Renaming also reaches tasks that only read as "Todo".
  statuses = call("renameTaskStatus", {{"workspaceId", "ws"}, {"from", "Todo"}, {"to", "Planned"}});
  // The renamed status keeps its place, second after "Backlog".
  EXPECT_EQ(statuses[1]["id"], "Planned");
  EXPECT_EQ(statuses[1]["color"], "#3b82f6");
  EXPECT_EQ(call("getTask", {{"id", todo}})["status"], "Planned");
  EXPECT_EQ(error("renameTaskStatus", {{"workspaceId", "ws"}, {"from", "Planned"}, {"to", " "}}), "Status name is required");
  // Names are compared without regard to case: "PLANNED" counts as the same name, and "done"
  // collides with "Done".
  EXPECT_EQ(error("renameTaskStatus", {{"workspaceId", "ws"}, {"from", "Planned"}, {"to", "PLANNED"}}),
            "The new status name must differ from the old one");
  EXPECT_EQ(error("renameTaskStatus", {{"workspaceId", "ws"}, {"from", "Planned"}, {"to", "done"}}),
            "A status named \"done\" already exists");
  // Without a name the new status gets a default one and is added at the end.
  statuses = call("addTaskStatus", {{"workspaceId", "ws"}});
  EXPECT_EQ(statuses.back()["id"], "New status");
  EXPECT_EQ(statuses.back()["color"], "#f59e0b");  // the first palette colour not in use
  // A stored list that cannot be read means the defaults.
  engine->settings().set("quorel:taskStatuses:other", "{oops");
  EXPECT_EQ(call("getTaskStatuses", {{"workspaceId", "other"}}).size(), 4u);
  EXPECT_EQ(error("saveTaskStatuses", {{"workspaceId", "ws"}, {"statuses", json::array()}}), "At least one status is required");
}

TEST_F(TasksTest, TaskListsMirrorToTheCloudOnlyInTheCloudTier) {
  // Counts the queued cloud writes for task lists and leaves out those for tasks and their rows.
  auto taskListEntries = [&] {
    int n = 0;
    for (const auto& e : engine->queue().entries("ws")) n += e["collection"] == "task_lists";
    return n;
  };
  const json local = call("createTaskList", {{"workspaceId", "ws"}, {"name", "Home"}, {"templateId", "personal"}});
  EXPECT_EQ(local["effective"]["icon"], "lucide:Heart");
  EXPECT_EQ(local["effective"]["defaultView"], "list");
  // In the local tier the list is saved but nothing is queued for the cloud.
  EXPECT_EQ(taskListEntries(), 0);

  engine->settings().set("quorel:syncTier", "cloud");
  const json work = call("createTaskList", {{"workspaceId", "ws"}, {"name", " Work "}, {"color", "#000000"}, {"templateId", "nope"}});
  EXPECT_EQ(work["name"], "Work");
  EXPECT_EQ(work["effective"]["color"], "#000000");
  EXPECT_EQ(work["effective"]["icon"], "lucide:Kanban");  // an unknown template is "project"
  // Two entries after one creation: the first save in the cloud tier also sends "Home", which was
  // made while the tier was local.
  EXPECT_EQ(taskListEntries(), 2);
  const std::string member = task({{"title", "In Work"}, {"taskListId", work["id"]}});
  call("deleteTaskList", {{"workspaceId", "ws"}, {"id", work["id"]}});
  // Deleting a list keeps its tasks and clears their reference, so none points at a list that is
  // gone.
  EXPECT_EQ(call("getTask", {{"id", member}})["task_list_id"], nullptr);
  // The last matching entry decides, so an earlier write of the same list may still be in the
  // queue as long as a delete follows it.
  bool deleted = false;
  for (const auto& e : engine->queue().entries("ws"))
    if (e["collection"] == "task_lists" && e["recordId"] == work["id"]) deleted = e["operation"] == "delete";
  EXPECT_TRUE(deleted);
  EXPECT_EQ(call("getTaskLists", {{"workspaceId", "ws"}}).size(), 1u);
  EXPECT_EQ(error("createTaskList", {{"workspaceId", "ws"}, {"name", ""}}), "Task list name is required");
}

TEST_F(TasksTest, BoardDropsKeepAStrictOrder) {
  const std::string a = task({{"title", "A"}, {"sortOrder", 10}});
  const std::string b = task({{"title", "B"}, {"sortOrder", 1034}});
  const std::string c = task({{"title", "C"}});
  // At the top of a column whose first card has 10.
  EXPECT_EQ(call("moveTask", {{"id", c}, {"nextId", a}})["sort_order"], -1014);
  EXPECT_EQ(call("moveTask", {{"id", c}, {"previousId", b}})["sort_order"], 2058);
  // 100 cards dropped one after another right after A: each between A and the last one.
  std::vector<std::string> expected{a};
  std::string after = b;
  std::vector<std::string> dropped;
  // Each drop halves the room after A: the first card lands at (10 + 1034) / 2 = 522, the second
  // at 266. After about twenty halvings of 1024 the gap reaches the 1/1024 limit, so a hundred
  // drops force the column to be renumbered several times.
  for (int i = 0; i < 100; ++i) {
    const std::string x = task({{"title", "X" + std::to_string(i)}});
    call("moveTask", {{"id", x}, {"previousId", a}, {"nextId", after}});
    after = x;
    dropped.push_back(x);
  }
  // Each card went directly below A, so the latest is on top and the hundred stand in reverse
  // order of dropping, followed by B and C.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) expected.push_back(*it);
  expected.push_back(b);
  expected.push_back(c);
  std::vector<std::pair<double, std::string>> order;
  for (const auto& t : list()) order.emplace_back(t["sort_order"].get<double>(), t["id"]);
  // Equal orders would be sorted by id and could pass the comparison of ids by luck, so the next
  // line demands that each order is strictly greater than the one before.
  std::sort(order.begin(), order.end());
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1].first, order[i].first) << "no two cards share a place";
  std::vector<std::string> ids;
  for (const auto& [_, id] : order) ids.push_back(id);
  EXPECT_EQ(ids, expected);
  // Dropping into another column changes the status with the order.
  const json moved = call("moveTask", {{"id", a}, {"status", "In Progress"}});
  EXPECT_EQ(moved["status"], "In Progress");
  // The target column is empty and no neighbour is given, so the card starts it at 0.
  EXPECT_EQ(moved["sort_order"], 0);
}

TEST_F(TasksTest, HabitCheckinsStreaksAndEvents) {
  const std::string id = call("createObject", {{"workspaceId", "ws"}, {"type", "habit"}, {"title", "Read"}})["id"];
  // The log is comma-separated text: a bare day is done once, a letter after a colon gives another
  // state, and a second number gives the count. So "2026-01-03:m:2" reads as missed with count 2.
  call("upsertProperty", {{"objectId", id}, {"key", "checkins_log"}, {"valueType", "text"},
                          {"value", "2026-01-01,2026-01-02:s,2026-01-03:m:2,2026-01-13,2026-01-14"}});
  json h = call("listHabits", {{"workspaceId", "ws"}});
  EXPECT_EQ(h["today"], "2026-01-15");
  EXPECT_EQ(h["timeZone"], "UTC");
  ASSERT_EQ(h["habits"].size(), 1u);
  json habit = h["habits"][0];
  EXPECT_EQ(habit["checkins"][2], json({{"date", "2026-01-03"}, {"state", "missed"}, {"count", 2}}));
  EXPECT_EQ(habit["cadence"], "daily");
  // The 13th and 14th are done. Today, the 15th, has no entry yet, and an open day does not end
  // the streak.
  EXPECT_EQ(habit["current_streak"], 2);

  events->clear();
  habit = call("toggleHabitCheckin", {{"habitId", id}, {"date", "2026-01-15"}});
  EXPECT_EQ(habit["current_streak"], 3);
  EXPECT_EQ(events->count(names::kHabitCheckin), 1u);
  habit = call("toggleHabitCheckin", {{"habitId", id}, {"date", "2026-01-15"}});
  EXPECT_EQ(events->count(names::kHabitUncheckin), 1u);
  // Taking today's check-in back lowers the streak from 3 to 2. Only a drop to 0 is reported as
  // broken.
  EXPECT_EQ(events->count(names::kHabitStreakBroken), 0u);  // still 2
  // Marks yesterday as missed while today is open, so nothing is left to count and the streak
  // falls from 2 to 0. The event carries the 2 from before the edit.
  habit = call("setHabitCheckinState", {{"habitId", id}, {"date", "2026-01-14"}, {"state", "missed"}});
  EXPECT_EQ(habit["current_streak"], 0);
  ASSERT_EQ(events->count(names::kHabitStreakBroken), 1u);
  for (const auto& e : events->events())
    if (e.name == names::kHabitStreakBroken) {
      // The JSON type keeps the order of keys and compares it too, so the event's fields must come
      // in this order.
      EXPECT_EQ(json::parse(e.detailJson), json({{"habitId", id}, {"habitTitle", "Read"}, {"previousStreak", 2}, {"workspaceId", "ws"}}));
    }
  // Adds 2 to a day without an entry, then the default 1, which makes a done entry with count 3.
  habit = call("incrementHabitCheckin", {{"habitId", id}, {"date", "2026-01-15"}, {"by", 2}});
  habit = call("incrementHabitCheckin", {{"habitId", id}, {"date", "2026-01-15"}});
  EXPECT_EQ(habit["checkins"].back(), json({{"date", "2026-01-15"}, {"state", "done"}, {"count", 3}}));
  // The log is written back in its short form: a single done day stays bare, and state and count
  // appear only where they are needed, as in "2026-01-15:d:3".
  EXPECT_EQ(habit["checkins_log"], "2026-01-01,2026-01-02:s,2026-01-03:m:2,2026-01-13,2026-01-14:m,2026-01-15:d:3");
  habit = call("setHabitTargetCount", {{"habitId", id}, {"targetCount", 4}});
  EXPECT_EQ(habit["target_count"], 4);
  // Read as a number, but stored as text.
  EXPECT_EQ(rows(id)["target_count"]["value_text"], "4");
  habit = call("setHabitArchived", {{"habitId", id}, {"archived", true}});
  EXPECT_EQ(habit["archived_at"], "2026-01-15");
  habit = call("setHabitCheckinState", {{"habitId", id}, {"date", "2026-01-15"}, {"state", nullptr}});
  // A null state removes the entry altogether: six days in the log become five.
  EXPECT_EQ(habit["checkins"].size(), 5u);
  // The text has the right shape, but February has no 30th, so the day is refused instead of
  // rolling over into March.
  EXPECT_EQ(error("toggleHabitCheckin", {{"habitId", id}, {"date", "2026-02-30"}}), "Invalid date 2026-02-30 (expected YYYY-MM-DD)");
  EXPECT_EQ(error("setHabitCheckinState", {{"habitId", id}, {"date", "2026-01-15"}, {"state", "late"}}), "Unknown check-in state late");

  // "Today" is the day in the user's zone: 10:00 UTC is already the 16th in Kiritimati.
  engine->settings().set(names::kSettingTimeZone, "Pacific/Kiritimati");
  EXPECT_EQ(call("listHabits", {{"workspaceId", "ws"}})["today"], "2026-01-16");
  // Names of this form have the sign reversed: Etc/GMT+12 is twelve hours behind UTC, where it is
  // 22:00 on the 14th.
  userZone = "Etc/GMT+12";  // the user record's zone wins over the device's: still the 14th there
  EXPECT_EQ(call("listHabits", {{"workspaceId", "ws"}})["today"], "2026-01-14");
  userZone = "Not/AZone";  // an unknown one falls back to the device's
  EXPECT_EQ(call("listHabits", {{"workspaceId", "ws"}})["today"], "2026-01-16");
  userZone.reset();
  engine->settings().set(names::kSettingTimeZone, "Not/AZone");  // unknown: the system's
  // The system's zone differs between machines, so the test can only say that the unknown name is
  // not the one in use.
  EXPECT_NE(call("listHabits", {{"workspaceId", "ws"}})["timeZone"], "Not/AZone");
}

TEST_F(TasksTest, FormulaAndRollupCells) {
  // Each computed column tries one rule of the formula language or of rollups: number and text
  // mixing, loose and strict equality, rounding, division by zero, errors in the text, nesting
  // that goes too deep, and rollups with no settings or no such relation.
  const json schema = json::array({
      {{"key", "price"}, {"label", "Price"}, {"value_type", "number"}},
      {{"key", "done"}, {"label", "Done"}, {"value_type", "boolean"}},
      {{"key", "links"}, {"label", "Links"}, {"value_type", "relation"}},
      {{"key", "double"}, {"value_type", "formula"}, {"formula", "prop(\"price\") * 2"}},
      {{"key", "concat"}, {"value_type", "formula"}, {"formula", "\"a\" + 1"}},
      {{"key", "sum"}, {"value_type", "formula"}, {"formula", "1 + true"}},
      {{"key", "loose"}, {"value_type", "formula"}, {"formula", "\"2\" == 2"}},
      {{"key", "strict"}, {"value_type", "formula"}, {"formula", "\"2\" === 2"}},
      {{"key", "third"}, {"value_type", "formula"}, {"formula", "10 / 3"}},
      {{"key", "inf"}, {"value_type", "formula"}, {"formula", "1 / 0"}},
      {{"key", "tick"}, {"value_type", "formula"}, {"formula", "if(prop(\"done\"), \"\u2713\", \"\")"}},
      {{"key", "unknown"}, {"value_type", "formula"}, {"formula", "foo(1)"}},
      {{"key", "open"}, {"value_type", "formula"}, {"formula", "\"abc"}},
      {{"key", "deep"}, {"value_type", "formula"}, {"formula", std::string(200, '(') + "1" + std::string(200, ')')}},
      {{"key", "title"}, {"value_type", "formula"}, {"formula", "prop(\"__title\") + \"!\""}},
      {{"key", "count"}, {"value_type", "rollup"}, {"rollup", {{"relationKey", "links"}, {"prop", "__title"}, {"fn", "count"}}}},
      {{"key", "names"}, {"value_type", "rollup"}, {"rollup", {{"relationKey", "links"}, {"prop", "__title"}, {"fn", "list"}}}},
      {{"key", "noconf"}, {"value_type", "rollup"}},
      {{"key", "norel"}, {"value_type", "rollup"}, {"rollup", {{"relationKey", "gone"}, {"prop", "__title"}, {"fn", "count"}}}},
  });
  const std::string type = call("createObjectType", {{"workspaceId", "ws"}, {"name", "Item"}, {"schema", schema}})["id"];
  const std::string target = call("createObject", {{"workspaceId", "ws"}, {"type", "page"}, {"title", "Alpha"}})["id"];
  const std::string full = call("createObject", {{"workspaceId", "ws"}, {"type", "custom:" + type}, {"title", "Full"}})["id"];
  const std::string empty = call("createObject", {{"workspaceId", "ws"}, {"type", "custom:" + type}, {"title", "Empty"}})["id"];
  // Only the first of the three linked ids belongs to an object made here. The "count" rollup
  // counts all three links, while "list" can only show the title it finds, "Alpha".
  call("setProperties", {{"objectId", full},
                         {"properties",
                          {{"price", {{"valueType", "number"}, {"value", 3.5}}},
                           {"done", {{"valueType", "boolean"}, {"value", true}}},
                           {"links", {{"valueType", "relation"}, {"value", target + ",b,c"}}}}}});
  // One id is asked for twice and one does not exist: the repeat gives a single entry and the
  // unknown id gives none, so two remain.
  const json cells = call("computeProperties", {{"objectIds", {full, empty, "missing", full}}});
  ASSERT_EQ(cells.size(), 2u);
  // The expected cell for the object with values and for the one without. A missing number counts
  // as 0, so "double" is 3.5 * 2 = 7 against 0, and a missing tick takes the empty branch.
  struct Case {
    const char* key;
    const char* full;
    const char* empty;
  } cases[] = {
      {"double", "7", "0"},      {"concat", "a1", "a1"},       {"sum", "2", "2"},
      {"loose", "Yes", "Yes"},   {"strict", "No", "No"},       {"third", "3.3333", "3.3333"},
      {"inf", "", ""},           {"tick", "\u2713", ""},       {"unknown", "#ERR", "#ERR"},
      {"open", "#ERR", "#ERR"},  {"deep", "#ERR", "#ERR"},     {"title", "Full!", "Empty!"},
      {"count", "3", "0"},       {"names", "Alpha", "\u2014"}, {"noconf", "No configuration", "No configuration"},
      {"norel", "Relation missing", "Relation missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cells[full][c.key], c.full) << c.key;
    EXPECT_EQ(cells[empty][c.key], c.empty) << c.key;
  }
  // A title that is empty or missing reads as such, not as the other.
  const std::string blank = call("createObject", {{"workspaceId", "ws"}, {"type", "custom:" + type}, {"title", ""}})["id"];
  const std::string untitled = call("createObject", {{"workspaceId", "ws"}, {"type", "custom:" + type}})["id"];
  // Also shows the filter: just the "title" formula is worked out for the two objects.
  const json titles = call("computeProperties", {{"objectIds", {blank, untitled}}, {"keys", {"title"}}});
  // An empty title adds nothing to the text, while a missing one is joined as the word "null".
  EXPECT_EQ(titles[blank]["title"], "!");
  EXPECT_EQ(titles[untitled]["title"], "null!");
  // Only the asked keys, and nothing is stored.
  const json one = call("computeProperties", {{"objectIds", {full}}, {"keys", {"double"}}});
  EXPECT_EQ(one, json({{full, {{"double", "7"}}}}));
  // Computing must not leave rows behind; the object still has only the values that were set.
  for (const auto& r : call("getProperties", {{"objectIds", {full}}})) EXPECT_NE(r["key"], "double");
}

TEST_F(TasksTest, KeptCellInputsFollowEveryWrite) {
  auto& m = engine->model();
  auto num = [](double v) { return json{{"valueType", "number"}, {"value", v}}; };
  const json schema = json::array({
      {{"key", "price"}, {"value_type", "number"}},
      {{"key", "qty"}, {"value_type", "number"}},
      {{"key", "links"}, {"value_type", "relation"}},
      {{"key", "total"}, {"value_type", "formula"}, {"formula", "prop(\"price\") * prop(\"qty\") + 1"}},
      {{"key", "named"}, {"value_type", "formula"}, {"formula", "prop(\"__title\") + \":\" + prop(\"price\")"}},
      {{"key", "names"}, {"value_type", "rollup"}, {"rollup", {{"relationKey", "links"}, {"prop", "__title"}, {"fn", "list"}}}},
  });
  const std::string type = call("createObjectType", {{"workspaceId", "ws"}, {"name", "Line"}, {"schema", schema}})["id"];
  const std::string target = call("createObject", {{"workspaceId", "ws"}, {"type", "page"}, {"title", "Target"}})["id"];
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(call("createObject", {{"workspaceId", "ws"}, {"type", "custom:" + type}, {"title", "L" + std::to_string(i)}})["id"]);
    // The numbers differ from object to object, so a cell worked out from another object's inputs
    // would show.
    m.setProperties(ids.back(), {{"price", num(i + 0.5)}, {"qty", num(i)}, {"links", {{"valueType", "relation"}, {"value", target}}}});
  }
  const json asked = {ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], "missing"};
  // Goes through the long-lived service, which keeps the inputs of cells between calls; the next
  // helper builds a new service that has to read them again.
  auto kept = [&] { return call("computeProperties", {{"objectIds", asked}}); };
  auto fresh = [&] { return json::parse(tasks::Tasks(ctx).computeCellsJson(asked.get<std::vector<std::string>>(), std::nullopt)); };
  ASSERT_EQ(kept(), fresh());
  // For the object at index 2 the price is 2.5 and the quantity 2, so 2.5 * 2 + 1 gives 6.
  EXPECT_EQ(kept()[ids[2]]["total"], "6");
  // A copy of the record taken before the object is deleted, so that a later step can put the same
  // id back.
  const json gone = *engine->store().get("objects", ids[5]);
  // These run in order on the same objects. They cover the inputs a cell can depend on: its own
  // rows and title, the title of a related object, the schema, and whether the object exists.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"values", [&] { m.setProperties(ids[0], {{"price", num(7)}, {"qty", num(2)}}); }},
      {"a row removed", [&] { call("deleteProperty", {{"objectId", ids[1]}, {"key", "qty"}}); }},
      {"a title", [&] { call("updateObject", {{"id", ids[2]}, {"changes", {{"title", "Renamed"}}}}); }},
      {"an empty title", [&] { call("updateObject", {{"id", ids[3]}, {"changes", {{"title", ""}}}}); }},
      {"a related title", [&] { call("updateObject", {{"id", target}, {"changes", {{"title", "Moved on"}}}}); }},
      {"an object's own schema", [&] {
         // A schema stored on the object itself is used in place of its type's. The total becomes
         // the quantity times 100, which is the 400 checked below.
         m.setProperties(ids[4], {{"__schema", {{"valueType", "text"}, {"value", json::array({{{"key", "total"}, {"value_type", "formula"}, {"formula", "prop(\"qty\") * 100"}}}).dump()}}}});
       }},
      {"rolled back", [&] {
         EXPECT_ANY_THROW(m.batch([&] {
           // Both writes are abandoned with the batch, so neither the price of 1000 nor the title
           // "Never" may stay in the kept inputs.
           m.setProperties(ids[0], {{"price", num(1000)}});
           m.updateObject(ids[0], {{"title", "Never"}});
           throw std::runtime_error("abandoned");
         }));
       }},
      {"trashed", [&] { m.deleteObject(ids[1]); }},
      {"deleted for good", [&] { m.permanentlyDeleteObject(ids[5]); }},
      {"back in the store", [&] { engine->store().put("objects", gone); }},
  };
  for (const auto& [what, write] : writes) {
    write();
    EXPECT_EQ(kept(), fresh()) << what;
  }
  // From the first write, 7 * 2 + 1 is 15. A price of 1000 or the title "Never" here would come
  // from the abandoned batch.
  EXPECT_EQ(kept()[ids[0]], json({{"total", "15"}, {"named", "L0:7"}, {"names", "Moved on"}})) << "the rolled-back write is not kept";
  EXPECT_EQ(kept()[ids[4]]["total"], "400");
  EXPECT_TRUE(kept().contains(ids[5]));

  // Writers beside readers: whatever interleaving, the cells after the last write are true.
  std::vector<std::thread> writers;
  std::atomic<bool> done{false};
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        // The remainder by 5 spreads the writers over the first five objects, so they often meet
        // on the same one; the object that was put back is left alone.
        const std::string& id = ids[static_cast<size_t>((w + i) % 5)];
        call("setProperties", {{"objectId", id}, {"properties", {{"qty", num(w * 100 + i)}}}});
        if (i % 10 == 0) call("updateObject", {{"id", id}, {"changes", {{"title", "W" + std::to_string(w) + "-" + std::to_string(i)}}}});
      }
    });
  std::thread reader([&] {
    while (!done) EXPECT_EQ(kept().size(), 6u);
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(kept(), fresh());
}

TEST_F(TasksTest, CellsOfMostObjectsReadAtOnceEqualThoseReadAFewAtATime) {
  // Asked for a good part of the store's objects, cells read them from the type-and-title
  // index in one pass; a few are read by id. Both must give the same cells.
  auto& m = engine->model();
  const json schema = json::array({
      {{"key", "price"}, {"value_type", "number"}},
      {{"key", "label"}, {"value_type", "formula"}, {"formula", "prop(\"__title\") + \"/\" + prop(\"price\") * 2"}},
  });
  const std::string type = call("createObjectType", {{"workspaceId", "ws"}, {"name", "Line"}, {"schema", schema}})["id"];
  std::vector<std::string> ids;
  // One batch, so all the objects are written in a single transaction.
  m.batch([&] {
    for (int i = 0; i < 1100; ++i) {
      std::optional<std::string> title;
      // The remainders scatter the special cases over the whole range: an empty title, no title,
      // another workspace and, further down, no price. Each window of 100 below therefore has some
      // of each.
      if (i % 100 == 1) title = "";                             // empty
      else if (i % 100 != 2) title = "Line " + std::to_string(i);  // else none
      const std::string ws = i % 50 == 3 ? "ws2" : "ws";
      ids.push_back(m.createObject(model::CreateObjectInput{ws, "custom:" + type, title, std::nullopt, std::nullopt})["id"]);
      if (i % 100 != 4) m.setProperties(ids.back(), {{"price", {{"valueType", "number"}, {"value", i}}}});
    }
  });
  ids.push_back("missing");
  // Asks for all 1101 ids at once, the unknown one included, to take the path that reads in one
  // pass.
  const json all = json::parse(tasks->computeCellsJson(ids, std::nullopt));
  json few = json::object();
  for (size_t start = 0; start < ids.size(); start += 100) {
    // The end is capped, as the last window holds only a single id. Each window gets a new
    // service, so nothing kept from an earlier one can help.
    const std::vector<std::string> window(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(std::min(start + 100, ids.size())));
    few.update(json::parse(tasks::Tasks(ctx).computeCellsJson(window, std::nullopt)));
  }
  EXPECT_EQ(all.size(), 1100u);
  EXPECT_EQ(all, few);
  // One example for each kind: an empty title adds nothing, a missing one reads "null", a missing
  // price counts as 0, and an ordinary row doubles its price of 10 to 20.
  EXPECT_EQ(all[ids[1]]["label"], "/2");
  EXPECT_EQ(all[ids[2]]["label"], "null/4");
  EXPECT_EQ(all[ids[4]]["label"], "Line 4/0");
  EXPECT_EQ(all[ids[10]]["label"], "Line 10/20");
}

}  // namespace
