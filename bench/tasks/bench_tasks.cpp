// bench_tasks: the task engine against its targets, beside plain SQLite where a peer
// makes sense, in one run.
//   listTasks over 20,000 tasks with child counts        <= 50 ms (also right after a write, and
//     right after another process's write, which owes the kept list everything)
//   a status change that advances a recurrence chain     <= 10 ms
//   one formula property over 10,000 objects             <= 100 ms
// Each figure: the first call in a fresh process (this program again with --child; with
// the page cache dropped, and again with it warm; each list after a write by this process)
// and warm calls, min and median of --runs runs (default 7, at least 5). Every answer is
// checked; a wrong one ends the run with exit code 2, a figure over target with 1.
//   bench_tasks [--dir PATH] [--keep] [--runs N]
//   bench_tasks --dir PATH --repeat status|formula|list N
//     one warm call N times in one process, answers checked, for a profiler to watch
#include <malloc.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bench/common/bench_util.hpp"
#include "core/base/base.hpp"
#include "core/engine/engine.hpp"
#include "core/model/object_model.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/sync/sync_queue.hpp"
#include "core/tasks/task_cache.hpp"
#include "core/tasks/tasks.hpp"

using namespace quorel;
using namespace quorel::bench;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr int kParents = 2000, kChildrenEach = 9, kRecurring = 200, kFormulaObjects = 10000;




struct Bench {
  ManualClock clock{1768471200000};
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<tasks::Tasks> tasks;
  explicit Bench(const std::string& dir) {
    engine::EngineOptions o;
    o.dataDir = dir;
    o.clock = &clock;
    o.settingsPollMs = 0;
    engine = std::make_unique<engine::Engine>(o);
    tasks::TasksContext ctx;
    auto* e = engine.get();
    ctx.model = [e]() -> model::ObjectModel& { return e->model(); };
    ctx.store = [e]() -> store::LocalStore& { return e->store(); };
    ctx.queue = [e]() -> sync::SyncQueue& { return e->queue(); };
    ctx.settings = &e->settings();
    ctx.bus = &e->bus();
    ctx.clock = &clock;
    tasks = std::make_unique<tasks::Tasks>(ctx);
  }
};

Json row(const char* kind, const Json& v) { return Json{{"valueType", kind}, {"value", v}}; }

void writeFixture(const std::string& dir) {
  Bench b(dir);
  auto& m = b.engine->model();
  b.engine->settings().set("quorel:timeZone", "UTC");
  // 2,000 parents with 9 children each (3 of them done), 200 of the parents recurring.
  for (int p = 0; p < kParents; p += 100) {
    m.batch([&] {
      for (int i = p; i < p + 100; ++i) {
        b.clock.advance(10);
        model::CreateObjectInput in{"ws", "task", "Parent " + std::to_string(i), std::nullopt, std::nullopt};
        const std::string parent = m.createObject(in)["id"];
        Json props = {{"status", row("select", "In Progress")}, {"priority", row("select", "High")},
                      {"due_date", row("date", "2026-01-12T09:00")}, {"tags", row("text", "work,deep")},
                      {"assignee", row("text", "u1,u2")}, {"sort_order", row("number", i * 1024)}};
        if (i < kRecurring) props["recurrence"] = row("text", "FREQ=WEEKLY;BYDAY=MO,TH");
        m.setProperties(parent, props);
        for (int c = 0; c < kChildrenEach; ++c) {
          b.clock.advance(1);
          model::CreateObjectInput ci{"ws", "task", "Child " + std::to_string(c), std::nullopt, parent};
          const std::string child = m.createObject(ci)["id"];
          m.setProperties(child, {{"status", row("select", c < 3 ? "Done" : "Todo")}, {"priority", row("select", "Low")},
                                  {"due_date", row("date", "2026-02-01")}, {"sort_order", row("number", c * 1024)}});
        }
      }
    });
  }
  // 10,000 objects of a type with a formula.
  const Json schema = Json::array({{{"key", "price"}, {"value_type", "number"}},
                                   {{"key", "qty"}, {"value_type", "number"}},
                                   {{"key", "total"}, {"value_type", "formula"}, {"formula", "prop(\"price\") * prop(\"qty\") + 1"}}});
  const std::string type = m.createObjectType("ws", "Line", Json(), schema, Json())["id"];
  for (int p = 0; p < kFormulaObjects; p += 1000)
    m.batch([&] {
      for (int i = p; i < p + 1000; ++i) {
        model::CreateObjectInput in{"ws", "custom:" + type, "Line " + std::to_string(i), std::nullopt, std::nullopt};
        const std::string id = m.createObject(in)["id"];
        m.setProperties(id, {{"price", row("number", i % 100 + 0.5)}, {"qty", row("number", i % 7)}});
      }
    });
  // The fixture's queue is not what is measured.
  b.engine->store().clear("syncQueue");
}

std::vector<std::string> formulaIds(Bench& b) {
  std::vector<std::string> ids;
  for (const auto& o : b.engine->model().listObjectsLocal("ws"))
    if (o["type"].get<std::string>().rfind("custom:", 0) == 0) ids.push_back(o["id"]);
  return ids;
}

// The formula objects' ids, written by the parent for its fresh processes: a child that
// listed the workspace through the engine first would have read the objects table into
// its page cache before the timed call.
std::string idsFile(const std::string& dir) { return dir + "/formula-ids.txt"; }

void writeFormulaIds(const std::string& dir) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/quorel-local.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM objects WHERE workspace_id = 'ws' AND type LIKE 'custom:%' ORDER BY rowid", -1, &st, nullptr);
  std::ofstream out(idsFile(dir));
  while (sqlite3_step(st) == SQLITE_ROW) out << reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) << "\n";
  sqlite3_finalize(st);
  sqlite3_close(db);
}

std::vector<std::string> readFormulaIds(const std::string& dir) {
  std::vector<std::string> ids;
  std::ifstream in(idsFile(dir));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

// The checks parse whole lists into millions of small JSON nodes, which the engine never
// does. glibc sorts freed chunks into its bins lazily, in the first allocations that miss
// its per-thread caches afterwards, so the next timed call would pay for this program's
// checking (about 1.5 ms of a status change). The chunks are returned and sorted here,
// outside the timed calls, by asking once for every small size.
void dropCheckGarbage() {
  ::malloc_trim(0);
  std::vector<void*> blocks;
  for (size_t n = 16; n < 8192; n += 16) blocks.push_back(std::malloc(n));
  for (void* b : blocks) std::free(b);
}

void checkList(const std::string& text) {
  {
    const Json list = parseJson(text);
    check(list.is_array() && list.size() >= static_cast<size_t>(kParents * (1 + kChildrenEach)), "listTasks count");
    int parents = 0;
    std::string last = "9999";
    for (const auto& t : list) {
      check(t["created_at"].get<std::string>() <= last, "listTasks newest first");
      last = t["created_at"];
      if (t["title"].get<std::string>().rfind("Parent", 0) == 0 && t["child_count"] == kChildrenEach) {
        ++parents;
        check(t["completed_child_count"] == 3 && t["derived_progress"] == 33, "child counts of " + t["id"].get<std::string>());
      }
    }
    check(parents == kParents, "every parent has its children counted");
  }
  dropCheckGarbage();
}

std::vector<std::string> recurringIds(Bench& b) {
  std::vector<std::string> ids;
  for (const auto& t : parseJson(b.tasks->listTasksJson("ws")))
    if (t["recurrence"].is_string() && t["status"] != "Done") ids.push_back(t["id"]);
  dropCheckGarbage();
  return ids;
}

double completeOne(Bench& b, const std::string& id) {
  std::optional<Json> v;
  const double ms = timed([&] { v = b.tasks->updateTask(id, Json{{"status", "Done"}}); });
  check(v && (*v)["status"] == "Done" && (*v)["recurrence"].is_null(), "completed task stops recurring");
  return ms;
}

void checkCells(const std::string& text, size_t n) {
  {
    const Json cells = parseJson(text);
    check(cells.size() == n, "one cell row per object");
    size_t ok = 0;
    for (auto it = cells.begin(); it != cells.end(); ++it) ok += it.value().contains("total");
    check(ok == n, "every object has its total");
  }
  dropCheckGarbage();
}

// The plain-SQLite peers: the same rows read by hand-written queries on a connection of
// their own.
double peerList(const std::string& dir, size_t& rows) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/quorel-local.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const double ms = timed([&] {
    rows = 0;
    for (const char* sql :
         {"SELECT id, json_extract(data, '$.title'), json_extract(data, '$.icon'), created_at, updated_at, parent_id FROM "
          "objects WHERE workspace_id = 'ws' AND type = 'task' AND COALESCE(is_deleted, 0) = 0 ORDER BY created_at DESC, id DESC",
          "SELECT p.object_id, p.key, p.value_text, p.value_num FROM objects o JOIN properties p ON p.object_id = o.id WHERE "
          "o.workspace_id = 'ws' AND o.type = 'task' AND COALESCE(o.is_deleted, 0) = 0"}) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
        ++rows;
      }
      sqlite3_finalize(st);
    }
  });
  sqlite3_close(db);
  return ms;
}

double peerFormula(const std::string& dir, size_t& rows) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/quorel-local.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const double ms = timed([&] {
    rows = 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT o.id, COALESCE(pr.value_num, 0) * COALESCE(q.value_num, 0) + 1 FROM objects o LEFT JOIN properties "
                       "pr ON pr.object_id = o.id AND pr.key = 'price' LEFT JOIN properties q ON q.object_id = o.id AND q.key = "
                       "'qty' WHERE o.workspace_id = 'ws' AND o.type LIKE 'custom:%'",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      (void)sqlite3_column_text(st, 0);
      (void)sqlite3_column_double(st, 1);
      ++rows;
    }
    sqlite3_finalize(st);
  });
  sqlite3_close(db);
  return ms;
}


// A fresh process: open the engine, make the first call, print its time.
int runChild(const std::string& what, const std::string& dir) {
  Bench b(dir);
  double ms = 0;
  if (what == "list") {
    std::string text;
    ms = timed([&] { text = b.tasks->listTasksJson("ws"); });
    // Read from the stored views: byte for byte what the records give.
    check(text == tasks::TaskCache::listFromRecords(b.engine->store(), "ws"), "the fresh list equals the records' list");
    checkList(text);
  } else if (what == "status") {
    const auto ids = recurringIds(b);
    check(!ids.empty(), "a recurring task is left to complete");
    if (!ids.empty()) ms = completeOne(b, ids.front());
  } else if (what == "formula") {
    const auto ids = readFormulaIds(dir);
    check(ids.size() == static_cast<size_t>(kFormulaObjects), "formula ids from the parent");
    std::string text;
    ms = timed([&] { text = b.tasks->computeCellsJson(ids, std::vector<std::string>{"total"}); });
    checkCells(text, ids.size());
  }
  std::printf("%.3f\n", ms);
  return wrong ? 2 : 0;
}


double child(const std::string& what, const std::string& dir) { return childMs("--child " + what + " --dir '" + dir + "'", what); }

void report(const char* what, const Stats& s, double target, const char* peer = nullptr, const Stats* ps = nullptr) {
  std::printf("  %-34s min %8.2f  median %8.2f ms", what, s.min, s.median);
  if (target > 0) std::printf("   target %5.0f  %s", target, s.median <= target ? "ok" : "OVER");
  if (peer && ps) std::printf("   | %s min %.2f median %.2f", peer, ps->min, ps->median);
  std::printf("\n");
}

// --repeat: the warm call alone, many times, so that a profiler sees mostly it. Each call's
// processor time on this thread is shown beside its wall time: on a busy machine it tells
// the call's own cost from time spent waiting for a core.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int runRepeat(const std::string& what, int n, const std::string& dir) {
  Bench b(dir);
  std::vector<double> ms, cpu;
  auto measure = [&](const std::function<void()>& f) {
    const double c = threadCpuMs();
    ms.push_back(timed(f));
    cpu.push_back(threadCpuMs() - c);
  };
  if (what == "list") {
    (void)b.tasks->listTasksJson("ws");
    for (int i = 0; i < n; ++i) {
      std::string text;
      measure([&] { text = b.tasks->listTasksJson("ws"); });
      if (i == 0) checkList(text);
    }
  } else if (what == "status") {
    // Each completion leaves a follow-up that recurs: the supply does not run out.
    for (int i = 0; i < n; ++i) {
      const auto ids = recurringIds(b);
      check(!ids.empty(), "a recurring task is left to complete");
      if (ids.empty()) break;
      std::optional<Json> v;
      measure([&] { v = b.tasks->updateTask(ids.front(), Json{{"status", "Done"}}); });
      check(v && (*v)["status"] == "Done" && (*v)["recurrence"].is_null(), "completed task stops recurring");
    }
  } else if (what == "formula") {
    const auto ids = formulaIds(b);
    for (int i = 0; i < n; ++i) {
      std::string text;
      measure([&] { text = b.tasks->computeCellsJson(ids, std::vector<std::string>{"total"}); });
      if (i == 0) checkCells(text, ids.size());
    }
  } else {
    std::fprintf(stderr, "--repeat takes status, formula or list\n");
    return 2;
  }
  if (!ms.empty()) {
    report((what + ", wall").c_str(), stats(ms), 0);
    report((what + ", this thread's processor time").c_str(), stats(cpu), 0);
  }
  return wrong ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseOptions(argc, argv);
  if (!opts.child.empty()) return runChild(opts.child, opts.dir);
  for (int i = 1; i + 2 < argc; ++i)
    if (!std::strcmp(argv[i], "--repeat")) {
      if (opts.dir.empty() || !fs::exists(fs::path(opts.dir) / "quorel-local.sqlite3")) {
        std::fprintf(stderr, "--repeat needs --dir with a fixture written by a full run\n");
        return 2;
      }
      return runRepeat(argv[i + 1], std::max(1, std::atoi(argv[i + 2])), opts.dir);
    }
  prepareParent(opts, "tasks");
  const std::string& dir = opts.dir;
  const bool keep = opts.keep, ownDir = opts.ownDir;
  const int runs = opts.runs;
  if (!fs::exists(fs::path(dir) / "quorel-local.sqlite3")) {
    std::printf("writing the fixture (%d tasks, %d formula objects)...\n", kParents * (1 + kChildrenEach), kFormulaObjects);
    const double ms = timed([&] { writeFixture(dir); });
    std::printf("  fixture written in %.0f ms\n", ms);
  }
  writeFormulaIds(dir);
  bool over = false;
  bool cold = true;
  // Fresh processes. Before each list this process changes a task (and keeps its engine
  // open, as a running program would): the fresh list follows a write made elsewhere.
  std::vector<double> list, status, formula;
  auto writer = std::make_unique<Bench>(dir);
  const std::string touched = [&] {
    for (const auto& t : parseJson(writer->tasks->listTasksJson("ws")))
      if (t["child_count"] == 0) return t["id"].get<std::string>();
    return std::string();
  }();
  dropCheckGarbage();
  auto touch = [&](int r) {
    check(writer->tasks->updateTask(touched, Json{{"priority", r % 2 ? "High" : "Low"}}).has_value(), "the parent's write");
  };
  for (int r = 0; r < runs; ++r) {
    touch(r);
    cold = dropCaches() && cold;
    list.push_back(child("list", dir));
    cold = dropCaches() && cold;
    status.push_back(child("status", dir));
    cold = dropCaches() && cold;
    formula.push_back(child("formula", dir));
  }
  std::printf("first call in a fresh process (%s):\n", cold ? "page cache dropped" : "page cache warm: dropping it was refused");
  report("listTasks (20,000, child counts)", stats(list), 50);
  report("status change + recurrence", stats(status), 10);
  report("formula over 10,000 objects", stats(formula), 100);
  over = over || stats(list).median > 50 || stats(status).median > 10 || stats(formula).median > 100;
  if (cold) {
    // The same with the files in the page cache (a restart soon after a run): what is
    // left is the process's own work, without the disk.
    std::vector<double> wlist, wformula;
    for (int r = 0; r < runs; ++r) {
      touch(r);
      wlist.push_back(child("list", dir));
      wformula.push_back(child("formula", dir));
    }
    std::printf("first call in a fresh process (page cache warm):\n");
    report("listTasks (20,000, child counts)", stats(wlist), 50);
    report("formula over 10,000 objects", stats(wformula), 100);
    over = over || stats(wlist).median > 50 || stats(wformula).median > 100;
  }

  writer.reset();

  // Warm, in this process.
  Bench b(dir);
  std::vector<double> wl, wp, ws, wf, wpf;
  // The first list of a process reads every task; later ones only what was written since.
  double firstInProcess = 0;
  {
    std::string text;
    firstInProcess = timed([&] { text = b.tasks->listTasksJson("ws"); });
    checkList(text);
  }
  for (int r = 0; r < runs; ++r) {
    std::string text;
    wl.push_back(timed([&] { text = b.tasks->listTasksJson("ws"); }));
    if (r == 0) checkList(text);
    size_t rows = 0;
    wp.push_back(peerList(dir, rows));
    check(rows > static_cast<size_t>(kParents * (1 + kChildrenEach)), "peer list rows");
  }
  const auto recurring = recurringIds(b);
  check(recurring.size() >= static_cast<size_t>(runs + 1), "recurring tasks left to complete");
  std::vector<double> wla;  // the list right after a write: what a screen re-reading on the change event pays
  for (int r = 0; r < runs && r + 1 < static_cast<int>(recurring.size()); ++r) {
    ws.push_back(completeOne(b, recurring[r + 1]));
    std::string text;
    wla.push_back(timed([&] { text = b.tasks->listTasksJson("ws"); }));
    bool seen = false;
    for (const auto& t : parseJson(text))
      if (t["id"] == recurring[r + 1]) seen = t["status"] == "Done";
    check(seen, "the list after a status change shows it");
    dropCheckGarbage();
  }
  // Right after another process completed a task: this process's kept list owes
  // everything (it cannot tell what that process wrote) and reads the stored views again.
  std::vector<double> wlo;
  for (int r = 0; r < runs; ++r) {
    (void)child("status", dir);
    std::string text;
    wlo.push_back(timed([&] { text = b.tasks->listTasksJson("ws"); }));
    check(text == tasks::TaskCache::listFromRecords(b.engine->store(), "ws"), "the list after another process's write equals the records' list");
    dropCheckGarbage();
  }
  const auto ids = formulaIds(b);
  for (int r = 0; r < runs; ++r) {
    std::string text;
    wf.push_back(timed([&] { text = b.tasks->computeCellsJson(ids, std::vector<std::string>{"total"}); }));
    if (r == 0) {
      checkCells(text, ids.size());
      {
        // Spot values against the peer's arithmetic.
        const Json cells = parseJson(text);
        for (size_t i = 0; i < std::min<size_t>(ids.size(), 50); ++i) {
          Json rowsOf = Json::object();
          for (const auto& p : b.engine->model().getProperties({ids[i]})) rowsOf[p["key"].get<std::string>()] = p["value_num"];
          const double want = rowsOf["price"].get<double>() * rowsOf["qty"].get<double>() + 1;
          check(cells[ids[i]]["total"] == jsNumberToString(std::round(want * 10000) / 10000), "total of " + ids[i]);
        }
      }
      dropCheckGarbage();
    }
    size_t rows = 0;
    wpf.push_back(peerFormula(dir, rows));
    check(rows == ids.size(), "peer formula rows");
  }
  std::printf("warm, in one process:\n");
  auto pl = stats(wp), pf = stats(wpf);
  std::printf("  %-34s %8.2f ms (page cache warm; the fresh-process figure above is the cold one)\n", "listTasks, first in this process", firstInProcess);
  report("listTasks (20,000, child counts)", stats(wl), 50, "plain SQLite rows only", &pl);
  report("listTasks after a status change", stats(wla), 50);
  report("listTasks after another process's", stats(wlo), 50);
  report("status change + recurrence", stats(ws), 10);
  report("formula over 10,000 objects", stats(wf), 100, "plain SQLite arithmetic", &pf);
  over = over || stats(wla).median > 50 || stats(wlo).median > 50 || stats(wl).median > 50 || stats(ws).median > 10 || stats(wf).median > 100;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (ownDir && !keep) fs::remove_all(dir);
  if (wrong) return 2;
  return over ? 1 : 0;
}
