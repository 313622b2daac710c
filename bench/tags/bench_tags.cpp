// bench_tags: the tag index beside plain SQLite, in one run.
//   listTags over 50,000 objects and 500,000 property rows (target 100 ms): the first call
//   of a fresh process, warm calls, and the call right after a tag was changed
//   listTaggedObjects of the most used tag
// Each figure: the first call in a fresh process (this program again with --child) and
// warm calls, min and median of --runs runs (default 7, at least 5). Every answer is
// checked against counts worked out from the fixture's own rule; a wrong one ends the run
// with exit code 2.
//   bench_tags [--dir PATH] [--keep] [--runs N]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/common/bench_util.hpp"
#include "core/engine/engine.hpp"
#include "core/model/object_model.hpp"
#include "core/store/local_store.hpp"
#include "core/tags/tag_index.hpp"

using namespace quorel;
using namespace quorel::bench;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr int kObjects = 50000, kRowsEach = 10;
constexpr double kIndexTarget = 100;




// The fixture's rule. Two objects in three carry tags (one of 200 names, one of 7 in
// upper case, every sixth object also "shared"); every fifth object is a task whose
// labels repeat one of its tags and add the next name; one object in fifty is trashed.
bool isTask(int i) { return i % 5 == 0; }
bool tagged(int i) { return i % 3 != 2; }
bool trashed(int i) { return i % 50 == 49; }
std::string tagsOf(int i) {
  std::string s = "t" + std::to_string(i % 200) + ", T" + std::to_string(i % 7);
  if (i % 6 == 0) s += ",shared";
  return s;
}
std::string labelsOf(int i) { return "t" + std::to_string(i % 200) + ",t" + std::to_string((i + 1) % 200); }

std::map<std::string, long> expectedCounts() {
  std::map<std::string, long> out;
  for (int i = 0; i < kObjects; ++i) {
    if (trashed(i)) continue;
    std::set<std::string> mine;
    if (tagged(i))
      for (const auto& t : tags::splitTags(tagsOf(i))) mine.insert(t);
    if (isTask(i))
      for (const auto& t : tags::splitTags(labelsOf(i))) mine.insert(t);
    for (const auto& t : mine) ++out[t];
  }
  return out;
}

struct Bench {
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<tags::TagIndex> index;
  explicit Bench(const std::string& dir) {
    engine::EngineOptions o;
    o.dataDir = dir;
    o.settingsPollMs = 0;
    engine = std::make_unique<engine::Engine>(o);
    auto* e = engine.get();
    index = std::make_unique<tags::TagIndex>([e]() -> store::LocalStore& { return e->store(); });
  }
};

Json row(const char* kind, const Json& v) { return Json{{"valueType", kind}, {"value", v}}; }

void writeFixture(const std::string& dir) {
  Bench b(dir);
  auto& m = b.engine->model();
  std::vector<std::string> gone;
  for (int p = 0; p < kObjects; p += 1000)
    m.batch([&] {
      for (int i = p; i < p + 1000; ++i) {
        model::CreateObjectInput in{"ws", isTask(i) ? "task" : "page", "Object " + std::to_string(i), std::nullopt, std::nullopt};
        const std::string id = m.createObject(in)["id"];
        Json props = Json::object();
        if (tagged(i)) props["tags"] = row("text", tagsOf(i));
        if (isTask(i)) props["labels"] = row("text", labelsOf(i));
        for (int k = 0; static_cast<int>(props.size()) < kRowsEach; ++k)
          props["field_" + std::to_string(k)] = row("text", "value " + std::to_string(i * 31 + k));
        m.setProperties(id, props);
        if (trashed(i)) gone.push_back(id);
      }
    });
  for (const auto& id : gone) m.deleteObject(id);
  // The fixture's queue is not what is measured.
  b.engine->store().clear("syncQueue");
}

void checkCounts(const std::vector<tags::TagCount>& got, const std::map<std::string, long>& want) {
  check(got.size() == want.size(), "number of tags " + std::to_string(got.size()) + " != " + std::to_string(want.size()));
  for (size_t i = 0; i < got.size(); ++i) {
    auto it = want.find(got[i].tag);
    check(it != want.end() && it->second == got[i].count, "count of " + got[i].tag);
    if (i) check(got[i - 1].count >= got[i].count, "count descending");
  }
}

// The plain-SQLite peer: the same rows by a hand-written join from the objects side, on
// a connection of its own, split and counted with the same rule.
double peerIndex(const std::string& dir, std::map<std::string, long>& counts) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/quorel-local.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const double ms = timed([&] {
    counts.clear();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT o.id, group_concat(p.value_text, ',') FROM objects o JOIN properties p ON p.object_id = o.id AND "
                       "(p.key = 'tags' OR (p.key = 'labels' AND o.type = 'task')) WHERE o.workspace_id = 'ws' AND "
                       "COALESCE(o.is_deleted, 0) = 0 AND p.value_text IS NOT NULL GROUP BY o.id",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      for (const auto& t : tags::splitTags(text ? text : "")) ++counts[t];
    }
    sqlite3_finalize(st);
  });
  sqlite3_close(db);
  return ms;
}


double child(const std::string& what, const std::string& dir) { return childMs("--child " + what + " --dir '" + dir + "'", what); }

int runChild(const std::string& what, const std::string& dir) {
  Bench b(dir);
  double ms = 0;
  if (what == "index") {
    std::vector<tags::TagCount> got;
    ms = timed([&] { got = b.index->tagCounts("ws"); });
    checkCounts(got, expectedCounts());
  } else if (what == "objects") {
    Json got;
    ms = timed([&] { got = b.index->taggedObjects("ws", "shared"); });
    check(static_cast<long>(got.size()) == expectedCounts()["shared"], "objects tagged shared");
  }
  std::printf("%.3f\n", ms);
  return wrong ? 2 : 0;
}


void report(const char* what, const Stats& s, double target, const char* peer = nullptr, const Stats* ps = nullptr) {
  std::printf("  %-40s min %8.2f  median %8.2f ms", what, s.min, s.median);
  if (target > 0) std::printf("   target %5.0f  %s", target, s.median <= target ? "ok" : "OVER");
  if (peer && ps) std::printf("   | %s min %.2f median %.2f", peer, ps->min, ps->median);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseOptions(argc, argv);
  if (!opts.child.empty()) return runChild(opts.child, opts.dir);
  prepareParent(opts, "tags");
  const std::string& dir = opts.dir;
  const bool keep = opts.keep, ownDir = opts.ownDir;
  const int runs = opts.runs;
  if (!fs::exists(fs::path(dir) / "quorel-local.sqlite3")) {
    std::printf("writing the fixture (%d objects, %d property rows)...\n", kObjects, kObjects * kRowsEach);
    const double ms = timed([&] { writeFixture(dir); });
    std::printf("  fixture written in %.0f ms\n", ms);
  }
  const auto want = expectedCounts();
  bool cold = true;
  std::vector<double> index, objects;
  for (int r = 0; r < runs; ++r) {
    cold = dropCaches() && cold;
    index.push_back(child("index", dir));
    cold = dropCaches() && cold;
    objects.push_back(child("objects", dir));
  }
  std::printf("first call in a fresh process (%s):\n", cold ? "page cache dropped" : "page cache warm: dropping it was refused");
  report("listTags (50,000 objects, 500,000 rows)", stats(index), kIndexTarget);
  report("listTaggedObjects (most used tag)", stats(objects), 0);

  Bench b(dir);
  std::vector<double> wi, wp, wo;
  for (int r = 0; r < runs; ++r) {
    std::vector<tags::TagCount> got;
    wi.push_back(timed([&] { got = b.index->tagCounts("ws"); }));
    if (r == 0) checkCounts(got, want);
    std::map<std::string, long> peer;
    wp.push_back(peerIndex(dir, peer));
    if (r == 0) check(peer == want, "peer counts");
    Json hits;
    wo.push_back(timed([&] { hits = b.index->taggedObjects("ws", "shared"); }));
    if (r == 0) check(static_cast<long>(hits.size()) == want.at("shared"), "objects tagged shared");
  }
  // A tag changed on one object, then the index asked again: the kept tags are brought up
  // to date from the write.
  auto& m = b.engine->model();
  model::CreateObjectInput in{"ws", "page", "Bench change", std::nullopt, std::nullopt};
  const std::string changed = m.createObject(in)["id"];
  std::vector<double> wc;
  for (int r = 0; r < runs; ++r) {
    const std::string tag = "bench-change-" + std::to_string(r);
    Json props = Json::object();
    props["tags"] = row("text", tag);
    m.setProperties(changed, props);
    std::vector<tags::TagCount> got;
    wc.push_back(timed([&] { got = b.index->tagCounts("ws"); }));
    auto now = want;
    now[tag] = 1;
    checkCounts(got, now);
  }
  m.deleteObject(changed);
  std::printf("warm, in one process:\n");
  const auto ps = stats(wp);
  report("listTags (50,000 objects, 500,000 rows)", stats(wi), kIndexTarget, "plain SQLite join from the objects", &ps);
  report("listTags right after a tag change", stats(wc), kIndexTarget);
  report("listTaggedObjects (most used tag)", stats(wo), 0);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (ownDir && !keep) fs::remove_all(dir);
  return wrong ? 2 : 0;
}
