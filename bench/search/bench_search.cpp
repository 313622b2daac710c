// bench_search: content and title search over 50,000 objects with ~2 KB bodies, beside
// plain SQLite reading every body (what a search without the index has to do), in one run.
//   content search, 3+ characters (p95 of the query set)     <= 30 ms
//   content search, 1-2 characters (p95)                      <= 150 ms
//   title matches (p95, also right after a rename)             <= 10 ms
//   index update on a body save (put with the index minus without, median)  <= 2 ms
// First calls run in a fresh process (this program again with --child), warm ones in this
// one; min and median of --runs runs (default 5, at least 5). Answers are checked against
// a full scan of the bodies: a wrong one ends the run with exit code 2, a figure over
// target with 1.
//   bench_search [--dir PATH] [--keep] [--runs N] [--objects N]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_util.hpp"
#include "core/base/base.hpp"
#include "core/engine/engine.hpp"
#include "core/model/object_model.hpp"
#include "core/search/search_index.hpp"
#include "core/store/local_store.hpp"

using namespace quorel;
using namespace quorel::bench;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

int objectCount = 50000;




const std::vector<std::string> kWords = {
    "plan", "meeting", "notes", "budget", "design", "review", "garden", "river", "quarter", "launch", "draft",
    "summary", "agenda", "travel", "kitchen", "recipe", "invoice", "client", "server", "window", "orange", "violet",
    "harbour", "mountain", "library", "Ærlig", "søndag", "\"quoted\"", "C:\\path", "report", "follow-up", "idea"};

Json bodyOf(std::mt19937& rng, int i) {
  Json blocks = Json::array();
  std::size_t size = 0;
  while (size < 1900) {
    std::string text;
    for (int w = 0; w < 24; ++w) text += (w ? " " : "") + kWords[rng() % kWords.size()];
    if (i % 1000 == 7 && blocks.empty()) text += " zyzzyva";  // a rare word: 50 bodies
    size += text.size() + 60;
    blocks.push_back(Json{{"type", "paragraph"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
  }
  return Json{{"type", "doc"}, {"content", blocks}};
}

std::unique_ptr<engine::Engine> openEngine(const std::string& dir) {
  engine::EngineOptions o;
  o.dataDir = dir;
  o.settingsPollMs = 0;
  return std::make_unique<engine::Engine>(o);
}

void writeFixture(const std::string& dir) {
  auto e = openEngine(dir);
  std::mt19937 rng(42);
  std::vector<Json> objects, bodies;
  for (int i = 0; i < objectCount; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "obj%012d", i);
    const std::string at = isoFromMs(1767225600000 + static_cast<std::int64_t>(i) * 1000);
    std::string title;
    for (int w = 0; w < 3; ++w) title += (w ? " " : "") + kWords[rng() % kWords.size()];
    objects.push_back(Json{{"id", id}, {"workspace_id", "ws"}, {"type", "page"}, {"title", title}, {"icon", nullptr},
                           {"created_at", at}, {"updated_at", at}, {"is_deleted", i % 97 == 0},
                           {"deleted_at", nullptr}, {"is_template", i % 211 == 0}, {"_dirty", false}});
    bodies.push_back(Json{{"object_id", id}, {"content", jsStringify(bodyOf(rng, i))}, {"updated_at", at}, {"_dirty", false}});
  }
  e->store().putMany("objects", objects);
  e->store().putMany("content", bodies);
  e->search().rebuild();
}

// The answer computed apart from the index: every live body parsed and searched.
Json fullScan(store::LocalStore& st, const std::string& query, std::size_t limit) {
  Json ids = Json::array();
  auto objects = st.getAllByIndex("objects", "_index_ws", "ws");
  std::erase_if(objects, [](const Json& o) { return o.value("is_deleted", false) || o.value("is_template", false); });
  std::sort(objects.begin(), objects.end(), [](const Json& a, const Json& b) {
    const std::string ua = a["updated_at"], ub = b["updated_at"];
    return ua != ub ? ua > ub : a["id"].get<std::string>() > b["id"].get<std::string>();
  });
  for (const auto& o : objects) {
    if (ids.size() == limit) break;
    auto body = st.get("content", o["id"]);
    if (!body) continue;
    const std::string text = search::bodyTextOfStored((*body)["content"].get<std::string>());
    if (auto s = search::contentSnippet(text, query)) ids.push_back(Json{{"id", o["id"]}, {"snippet", *s}});
  }
  return ids;
}

Json contentOf(const Json& r) {
  Json out = Json::array();
  for (const auto& h : r["content"]) out.push_back(Json{{"id", h["id"]}, {"snippet", h["snippet"]}});
  return out;
}

search::SearchOptions contentOnly() {
  search::SearchOptions o;
  o.titleLimit = 0;
  return o;
}
search::SearchOptions titlesOnly() {
  search::SearchOptions o;
  o.contentLimit = 0;
  return o;
}

const std::vector<std::string> kLong = {"zyzzyva", "harbour mountain", "\"quoted\" C:\\p", "nothing-like-this", "ecipe"};
const std::vector<std::string> kShort = {"zy", "q", "\"q", "Æ"};
const std::vector<std::string> kTitles = {"pmn", "garden", "zz", "hrb lib"};

// The peer: plain SQLite reading every body of the workspace for a substring, as a
// search without an index must.
double peerScan(const std::string& dir, const std::string& query) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/quorel-local.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT c.object_id FROM content c JOIN objects o ON o.id = c.object_id WHERE o.workspace_id = 'ws' "
                     "AND instr(lower(c.data), lower(?1)) > 0 ORDER BY o.updated_at DESC LIMIT 5",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, query.c_str(), -1, SQLITE_TRANSIENT);
  const double ms = timed([&] {
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

// The peer for titles: the titles read from SQLite in update order and matched as they
// come, until eight are found (the search read them so before it kept them in memory).
double peerTitles(const std::string& dir, const std::string& query) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/quorel-local.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, title FROM objects WHERE workspace_id = 'ws' AND is_deleted = 0 ORDER BY updated_at "
                     "DESC, id DESC",
                     -1, &st, nullptr);
  const double ms = timed([&] {
    int found = 0;
    while (found < 8 && sqlite3_step(st) == SQLITE_ROW) {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      if (search::subsequenceMatch(query, t ? t : "")) ++found;
    }
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

// The title hits computed apart from the search: every live object's title matched.
Json titleScan(store::LocalStore& st, const std::string& query) {
  auto objects = st.getAllByIndex("objects", "_index_ws", "ws");
  std::erase_if(objects, [](const Json& o) { return o.value("is_deleted", false) || o.value("is_template", false); });
  std::sort(objects.begin(), objects.end(), [](const Json& a, const Json& b) {
    const std::string ua = a["updated_at"], ub = b["updated_at"];
    return ua != ub ? ua > ub : a["id"].get<std::string>() > b["id"].get<std::string>();
  });
  Json ids = Json::array();
  for (const auto& o : objects) {
    if (ids.size() == 8) break;
    if (search::subsequenceMatch(query, o.value("title", ""))) ids.push_back(o["id"]);
  }
  return ids;
}

Json titleIds(const Json& r) {
  Json out = Json::array();
  for (const auto& h : r["titles"]) out.push_back(h["id"]);
  return out;
}

int runChild(const std::string& query, const std::string& dir, bool titles) {
  auto e = openEngine(dir);
  auto& index = e->search();
  Json r;
  const double ms = timed([&] { r = index.search("ws", query, titles ? titlesOnly() : contentOnly()); });
  check(r["cancelled"] == false, "fresh process answered: " + query);
  std::printf("%.3f\n", ms);
  return wrong ? 2 : 0;
}

double child(const std::string& query, const std::string& dir, bool titles = false) {
  std::string quoted;
  for (char c : query) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return childMs(std::string(titles ? "--titles " : "") + "--child '" + quoted + "' --dir '" + dir + "' --objects " +
                     std::to_string(objectCount),
                 query);
}

bool over = false;
// Judged by p95, or by the median where the target is for a typical call.
void report(const char* what, const Stats& s, double target, const Stats* peer = nullptr, bool byMedian = false) {
  std::printf("  %-40s min %8.2f  median %8.2f  p95 %8.2f ms", what, s.min, s.median, s.p95);
  if (target > 0) {
    const bool ok = (byMedian ? s.median : s.p95) <= target;
    over = over || !ok;
    std::printf("   target %5.0f %s", target, ok ? "ok" : "OVER");
  }
  if (peer) std::printf("   | plain SQLite scan min %.2f median %.2f", peer->min, peer->median);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  self = fs::canonical("/proc/self/exe").string();
  std::string dir, childQuery;
  bool keep = false, haveChild = false, childTitles = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--keep")) keep = true;
    else if (!std::strcmp(argv[i], "--titles")) childTitles = true;
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(5, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--objects") && i + 1 < argc) objectCount = std::max(1000, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--child") && i + 1 < argc) {
      childQuery = argv[++i];
      haveChild = true;
    }
  }
  if (haveChild) return runChild(childQuery, dir, childTitles);
  const bool temporary = dir.empty();
  if (temporary) {
    char tmpl[] = "/tmp/quorel-bench-search-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  if (!fs::exists(fs::path(dir) / "quorel-local.sqlite3")) {
    std::printf("writing %d objects with bodies…\n", objectCount);
    std::printf("  fixture written in %.1f s\n", timed([&] { writeFixture(dir); }) / 1000);
  }

  std::printf("first call in a fresh process:\n");
  {
    std::vector<double> longFirst, shortFirst, titleFirst;
    for (int r = 0; r < runs; ++r) {
      for (const auto& q : kLong) longFirst.push_back(child(q, dir));
      for (const auto& q : kShort) shortFirst.push_back(child(q, dir));
      for (const auto& q : kTitles) titleFirst.push_back(child(q, dir, true));
    }
    report("content search, 3+ characters", stats(longFirst), 0);
    report("content search, 1-2 characters", stats(shortFirst), 0);
    // Includes reading the workspace's titles into memory, once per process.
    report("title matches", stats(titleFirst), 0);
  }

  auto e = openEngine(dir);
  auto& index = e->search();
  auto& st = e->store();
  // Answers against the full scan (a few queries: the scan parses every body).
  for (const auto& q : {std::string("zyzzyva"), std::string("\"quoted\" C:\\p"), std::string("zy"), std::string("Æ")})
    check(contentOf(index.search("ws", q, contentOnly())) == fullScan(st, q, 5), "content hits for " + q);
  for (const auto& q : kTitles) check(titleIds(index.search("ws", q, titlesOnly())) == titleScan(st, q), "title hits for " + q);
  const Json rare = index.search("ws", "zyzzyva", contentOnly());
  check(!rare["content"].empty() && rare["indexServed"] == true, "the rare word is found through the index");

  std::printf("warm:\n");
  std::vector<double> longWarm, shortWarm, titleWarm, titleAfterWrite, peer, titlePeer;
  std::mt19937 titleRng(11);
  for (int r = 0; r < runs; ++r) {
    for (const auto& q : kLong) {
      longWarm.push_back(timed([&] { index.search("ws", q, contentOnly()); }));
      peer.push_back(peerScan(dir, q));
    }
    for (const auto& q : kShort) shortWarm.push_back(timed([&] { index.search("ws", q, contentOnly()); }));
    for (const auto& q : kTitles) {
      titleWarm.push_back(timed([&] { index.search("ws", q, titlesOnly()); }));
      titlePeer.push_back(peerTitles(dir, q));
      // A page renamed just before: the search re-reads what was written since.
      char id[16];
      std::snprintf(id, sizeof id, "obj%012d", static_cast<int>(titleRng() % objectCount));
      e->model().updateObject(id, {{"title", "renamed " + kTitles[titleRng() % kTitles.size()]}});
      Json hits;
      titleAfterWrite.push_back(timed([&] { hits = index.search("ws", q, titlesOnly()); }));
      check(titleIds(hits) == titleScan(st, q), "title hits after a rename for " + q);
    }
  }
  const Stats peerStats = stats(peer), titlePeerStats = stats(titlePeer);
  report("content search, 3+ characters", stats(longWarm), 30, &peerStats);
  report("content search, 1-2 characters", stats(shortWarm), 150);
  report("title matches", stats(titleWarm), 10, &titlePeerStats);
  report("title matches right after a rename", stats(titleAfterWrite), 10);

  // Index update on a body save: the same put with the index and without it.
  std::mt19937 rng(7);
  std::vector<double> with, without;
  for (int r = 0; r < 200; ++r) {
    char id[16];
    std::snprintf(id, sizeof id, "obj%012d", static_cast<int>(rng() % objectCount));
    const Json rec{{"object_id", id}, {"content", jsStringify(bodyOf(rng, 1))}, {"updated_at", "2027-01-01T00:00:00.000Z"}, {"_dirty", true}};
    with.push_back(timed([&] { st.put("content", rec); }));
  }
  st.removeWriteObserver(index.observerHandle());
  for (int r = 0; r < 200; ++r) {
    char id[16];
    std::snprintf(id, sizeof id, "obj%012d", static_cast<int>(rng() % objectCount));
    const Json rec{{"object_id", id}, {"content", jsStringify(bodyOf(rng, 1))}, {"updated_at", "2027-01-01T00:00:00.000Z"}, {"_dirty", true}};
    without.push_back(timed([&] { st.put("content", rec); }));
  }
  const Stats w = stats(with), wo = stats(without);
  const Stats update{w.min - wo.min, w.median - wo.median, w.p95 - wo.p95};
  std::printf("  body put with the index: median %.3f ms, without: median %.3f ms\n", w.median, wo.median);
  report("index update on a body save (median)", update, 2, nullptr, true);
  // The puts made without the index must not leave a kept fixture's index behind.
  index.attach(st);
  index.rebuild();
  e.reset();

  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = 0;
    std::fclose(f);
  }
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (temporary && !keep) fs::remove_all(dir);
  else std::printf("fixture kept in %s\n", dir.c_str());
  if (wrong) return 2;
  return over ? 1 : 0;
}
