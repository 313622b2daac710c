// bench_explorer: the explorer's engine reads beside plain SQLite, in one run, on a
// workspace of 50,000 objects with 500,000 property rows.
//   the first window of 160 under each sort (updated_at, created_at, title, a number
//   property, status), without and with one filter (target 20 ms), the next window
//   (10 ms), the first window right after one object was written (20 ms), the count of the
//   type and of the filtered set, and the summary row (50 ms).
// Each figure: the first call in a fresh process (this program again with --child, the
// page cache dropped when the machine allows) and warm calls, min and median of --runs
// runs (default 7, at least 5). Every answer is checked against a brute-force list worked
// out from the fixture's own rule; a wrong one ends the run with exit code 2, a figure
// over its target with 1.
//   bench_explorer [--dir PATH] [--keep] [--runs N]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/common/bench_util.hpp"
#include "core/base/js_json.hpp"
#include "core/engine/engine.hpp"
#include "core/explorer/explorer.hpp"
#include "core/explorer/text_order.hpp"
#include "core/store/local_store.hpp"

using namespace quorel;
using namespace quorel::bench;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Three of the ten rows are the named properties and writeFixture makes kRowsEach - 3 text fields,
// so kRowsEach must not drop below 3. kWindow is both the page limit sent to the explorer and the
// offset at which the second window is checked.
constexpr int kObjects = 50000, kRowsEach = 10, kWindow = 160;

// The fixture's rule: object i of type "note" (every tenth a "page", every fiftieth
// trashed, every hundredth a template), with ten property rows: status, rating (a
// number), colour, and seven text fields.
std::string idOf(int i) {
  // Six padded digits make text order equal number order for every i below a million; bruteForce
  // breaks ties by comparing ids as text and depends on this.
  char b[24];
  std::snprintf(b, sizeof b, "obj%06d", i);
  return b;
}
const char* kWords[] = {"alpha", "Beta", "gamma", "Delta", "\xC3\xA9psilon", "zeta", "Eta", "theta", "iota", "Kappa"};
// 10 and 5003 share no factor, so no two of the 50,000 titles are equal. Object 1 gets word 7 and
// 7919 % 5003 = 2916, giving "theta 2916".
std::string titleOf(int i) { return std::string(kWords[(i * 7) % 10]) + " " + std::to_string((i * 7919) % 5003); }
std::string typeOf(int i) { return i % 10 == 9 ? "page" : "note"; }
bool trashed(int i) { return i % 50 == 49; }
// An index ending in 42 is always a note, so the 500 templates all come out of the 45,000 notes,
// while the trashed indexes end in 9 and are all pages.
bool templ(int i) { return i % 100 == 42; }
// Months are cut to 28 days, so every date exists, and the fixed width makes text order equal time
// order. The last created time, 4,849,903 s, is day 56 with 11,503 s left: 2025-03-01T03:11:43.
std::string stamp(long s) {
  char b[40];
  const long day = s / 86400, rest = s % 86400;
  std::snprintf(b, sizeof b, "2025-%02ld-%02ldT%02ld:%02ld:%02ld.000Z", 1 + (day / 28) % 12, 1 + day % 28, rest / 3600,
                (rest / 60) % 60, rest % 60);
  return b;
}
std::string createdOf(int i) { return stamp(static_cast<long>(i) * 97); }
// The multiplier shares no factor with the 4,850,000 s span, so every update time is distinct but
// scattered against the ids. Object 1 lands at 7,727 s, and object 628 is the first to wrap, from
// 4,852,556 to 2,556 s.
std::string updatedOf(int i) { return stamp((static_cast<long>(i) * 7727) % (kObjects * 97L)); }
const char* kStatuses[] = {"Todo", "In Progress", "Done", "Blocked", "Backlog", "Review"};
// 13 % 6 is 1, so the status simply cycles with i. Each status is shared by thousands of objects,
// which leaves most of the status order to the tie-breaks.
std::string statusOf(int i) { return kStatuses[(i * 13) % 6]; }
// Gives 0.0 to 100.0 in steps of 0.1; object 28 has 1036 % 1001 = 35, so 3.5. With 1001 values for
// 50,000 objects, each rating occurs about 50 times and ties are common.
double ratingOf(int i) { return (i * 37) % 1001 / 10.0; }
const char* kColours[] = {"red", "green", "blue", "Red", "yellow", "black", "white"};
// "red" falls to i % 7 == 0 and "Red" to i % 7 == 1, so a filter that ignores case matches two
// objects in seven and one that respects it would match fewer.
std::string colourOf(int i) { return kColours[(i * 3) % 7]; }

// Builds all records in memory and hands them over in two bulk writes. The engine is local, so it
// is closed before main starts any child or opens its own engine on the directory.
void writeFixture(const std::string& dir) {
  engine::EngineOptions o;
  o.dataDir = dir;
  o.settingsPollMs = 0;
  o.housekeepingDelayMs = 0;
  engine::Engine e(o);
  auto& s = e.store();
  std::vector<Json> objects, rows;
  for (int i = 0; i < kObjects; ++i) {
    Json rec = {{"id", idOf(i)}, {"workspace_id", "ws"}, {"type", typeOf(i)}, {"title", titleOf(i)}, {"icon", nullptr},
                {"parent_id", nullptr}, {"created_at", createdOf(i)}, {"updated_at", updatedOf(i)},
                {"is_deleted", trashed(i)}, {"is_template", templ(i)}, {"_dirty", false}};
    objects.push_back(std::move(rec));
    // The row id is the object id, a colon and the key, as in "obj000028:rating"; measure rebuilds
    // the same id to fetch a sort-key row, so the two must stay alike.
    auto row = [&](const std::string& key, const char* kind, const Json& text, const Json& num) {
      rows.push_back(Json{{"id", idOf(i) + ":" + key}, {"object_id", idOf(i)}, {"key", key}, {"value_type", kind},
                          {"value_text", text}, {"value_num", num}, {"value_date", nullptr}, {"value_bool", nullptr},
                          {"value_ref", nullptr}, {"updated_at", updatedOf(i)}, {"_dirty", false}});
    };
    row("status", "select", statusOf(i), nullptr);
    row("rating", "number", nullptr, ratingOf(i));
    row("colour", "text", colourOf(i), nullptr);
    // Filler rows that none of the queries here name; they give the property table its bulk.
    for (int k = 0; k < kRowsEach - 3; ++k) row("field_" + std::to_string(k), "text", "value " + std::to_string(i * 31 + k), nullptr);
  }
  s.putMany("objects", objects);
  s.putMany("properties", rows);
}

// ---- the brute force ----

struct Query {
  // The name is the printed label and also the tail of a measurement name, by which measure finds
  // the query again, so names must be unique.
  std::string name, sortKey;
  bool desc;
  bool filtered;
};

// Ratings become text here, so bruteForce relies on compareText to put 9.5 before 10. An unknown
// key gives an empty cell for every object and leaves the order to the ids alone.
std::string cellOf(int i, const std::string& key) {
  if (key == "title") return titleOf(i);
  if (key == "created_at") return createdOf(i);
  if (key == "updated_at") return updatedOf(i);
  if (key == "status") return statusOf(i);
  if (key == "rating") return jsNumberToString(ratingOf(i));
  if (key == "colour") return colourOf(i);
  return "";
}
// The one definition of the expected set: 44,500 objects without the filter and 12,715 with it.
// The WHERE clauses of the peer SQL must select the same objects.
bool inSet(int i, bool filtered) {
  if (typeOf(i) != "note" || trashed(i) || templ(i)) return false;
  return !filtered || explorer::lowerText(colourOf(i)) == "red";
}
// Ascending order starts with "Review", which falls through to 0, and ends with "Done". The CASE
// in peerSql repeats this ladder and has to change with it.
int statusRank(const std::string& s) {
  return s == "Done" ? 5 : s == "Blocked" ? 4 : s == "In Progress" ? 3 : s == "Todo" ? 2 : s == "Backlog" ? 1 : 0;
}
// Cells are worked out again at every comparison, which is slow, so callers run this outside the
// timed part.
std::vector<std::string> bruteForce(const Query& q) {
  std::vector<int> keep;
  for (int i = 0; i < kObjects; ++i)
    if (inSet(i, q.filtered)) keep.push_back(i);
  std::sort(keep.begin(), keep.end(), [&](int a, int b) {
    const std::string va = cellOf(a, q.sortKey), vb = cellOf(b, q.sortKey);
    int c;
    if (q.sortKey == "updated_at" || q.sortKey == "created_at") c = va.compare(vb);
    else if (q.sortKey == "status" && statusRank(va) != statusRank(vb)) c = statusRank(va) < statusRank(vb) ? -1 : 1;
    else c = explorer::compareText(va, vb);
    // Ids are unique, so two different objects never compare equal and the expected list has
    // exactly one valid order.
    if (!c) c = idOf(a).compare(idOf(b));
    // Descending turns the tie-break round as well: of two objects rated 100, the one with the
    // higher id comes first.
    return q.desc ? c > 0 : c < 0;
  });
  std::vector<std::string> out;
  for (int i : keep) out.push_back(idOf(i));
  return out;
}

// Five sorts, each without and then with the filter, make ten queries. The list is built on the
// first call and lives as long as the process, so the returned reference stays valid.
const std::vector<Query>& queries() {
  static const std::vector<Query> q = [] {
    std::vector<Query> out;
    for (const auto& [key, desc] : std::vector<std::pair<std::string, bool>>{
             {"updated_at", true}, {"created_at", false}, {"title", false}, {"rating", true}, {"status", false}})
      for (bool f : {false, true}) out.push_back({key + (f ? " + filter" : ""), key, desc, f});
    return out;
  }();
  return q;
}

Json argsOf(const Query& q) {
  Json a = {{"workspaceId", "ws"}, {"type", "note"}, {"sort", {{"key", q.sortKey}, {"dir", q.desc ? "desc" : "asc"}}},
            {"limit", kWindow}};
  // The value is in capitals while the data holds "red" and "Red", so the engine must ignore case
  // to match the set that inSet builds with lowerText.
  if (q.filtered) a["filters"] = Json::array({{{"key", "colour"}, {"op", "eq"}, {"value", "RED"}}});
  return a;
}

// The explorer keeps a raw engine pointer and the address of its settings. Members are destroyed
// in reverse order, so x must stay declared after engine to go first.
struct Bench {
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<explorer::Explorer> x;
  explicit Bench(const std::string& dir) {
    engine::EngineOptions o;
    o.dataDir = dir;
    o.settingsPollMs = 0;
    o.housekeepingDelayMs = 0;
    engine = std::make_unique<engine::Engine>(o);
    auto* e = engine.get();
    x = std::make_unique<explorer::Explorer>([e]() -> store::LocalStore& { return e->store(); }, &e->settings());
  }
  // Building the query and parsing the answer happen inside this call, so both count in the
  // measured time.
  Json page(const Json& args) { return Json::parse(x->queryJson(explorer::WindowQuery::fromArgs(args))); }
};

// Compares ids position by position from want[from]. The offset must not exceed the list size, or
// the unsigned subtraction would wrap round.
void checkPage(const Json& page, const std::vector<std::string>& want, size_t from, const std::string& what) {
  bool ok = page["records"].size() == std::min<size_t>(kWindow, want.size() - from);
  for (size_t k = 0; ok && k < page["records"].size(); ++k) ok = page["records"][k]["id"] == want[from + k];
  check(ok, what + ": window from " + std::to_string(from) + " differs from the brute-force list");
  // The cursor must be null exactly when this window reaches the end of the list, and present
  // otherwise.
  check(page["nextCursor"].is_null() == (from + kWindow >= want.size()), what + ": next cursor");
}

// Key order matters: checkSummary reads the cells by position, and ordered_json keeps the keys as
// written.
const char* kSummaries = R"({"title":"count","rating":"sum","colour":"unique","status":"max"})";

void checkSummary(const Json& cells, bool filtered) {
  double sum = 0;
  long n = 0;
  std::map<std::string, int> colours;
  for (int i = 0; i < kObjects; ++i)
    if (inSet(i, filtered)) sum += ratingOf(i), ++n, ++colours[colourOf(i)];
  // The sum is compared with a relative tolerance because adding doubles in another order can
  // change the last digits. Colours are counted by exact spelling, so the filtered set has two,
  // "red" and "Red", and the whole set seven.
  const bool ok = cells.size() == 4 && cells[0]["text"] == std::to_string(n) &&
                  std::fabs(cells[1]["value"].get<double>() - sum) < 1e-6 * std::max(1.0, sum) &&
                  cells[2]["text"] == std::to_string(colours.size()) && cells[3]["text"] == "\xE2\x80\x94";
  check(ok, std::string("summary row ") + (filtered ? "with" : "without") + " the filter: " + cells.dump());
}
long expectedCount(bool filtered) {
  long n = 0;
  for (int i = 0; i < kObjects; ++i) n += inSet(i, filtered);
  return n;
}

// ---- the plain-SQLite peers: the same windows by hand-written SQL on a connection of its own ----

struct Peer {
  sqlite3* db = nullptr;
  explicit Peer(const std::string& dir) { sqlite3_open_v2((dir + "/quorel-local.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr); }
  ~Peer() { sqlite3_close(db); }
  // Steps through the whole result and returns the number of rows, or -1 when the statement does
  // not compile.
  long rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      check(false, std::string("peer SQL: ") + sqlite3_errmsg(db));
      return -1;
    }
    long n = 0;
    std::string sink;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++n;
      // Fetching and copying the first column makes the peer pay for reading the record, not just
      // for finding it. The null test covers an SQL NULL.
      if (const auto* t = sqlite3_column_text(st, 0)) sink.assign(reinterpret_cast<const char*>(t));
    }
    sqlite3_finalize(st);
    return n;
  }
};

// The peer's first window: the same set, ordered in SQL (NOCASE for texts: SQLite has no
// numeric-aware, accent-blind order; the figure is what the query costs, its rows counted).
std::string peerSql(const Query& q) {
  std::string from = "FROM objects o";
  // IS NOT 1 also keeps records where is_template is missing, since json_extract then gives NULL
  // and a plain <> would drop the row.
  std::string where = " WHERE o.workspace_id = 'ws' AND o.type = 'note' AND COALESCE(o.is_deleted, 0) = 0 "
                      "AND json_extract(o.data, '$.is_template') IS NOT 1";
  // Each object has one colour row, so the join filters without repeating objects.
  if (q.filtered) from += " JOIN properties f ON f.object_id = o.id AND f.key = 'colour' AND lower(f.value_text) = 'red'";
  std::string order;
  const std::string dir = q.desc ? " DESC" : " ASC";
  if (q.sortKey == "updated_at" || q.sortKey == "created_at") order = "o." + q.sortKey + dir + ", o.id" + dir;
  else if (q.sortKey == "title") order = "o.title COLLATE NOCASE" + dir + ", o.id" + dir;
  else if (q.sortKey == "rating") {
    from += " LEFT JOIN properties s ON s.object_id = o.id AND s.key = 'rating'";
    order = "s.value_num" + dir + ", o.id" + dir;
  } else {
    from += " LEFT JOIN properties s ON s.object_id = o.id AND s.key = 'status'";
    order = "CASE s.value_text WHEN 'Done' THEN 5 WHEN 'Blocked' THEN 4 WHEN 'In Progress' THEN 3 WHEN 'Todo' THEN 2 "
            "WHEN 'Backlog' THEN 1 ELSE 0 END" + dir + ", o.id" + dir;
  }
  // Asks for 161 rows, one beyond the window; main expects that number, or the size of the set if
  // smaller.
  return "SELECT o.data " + from + where + " ORDER BY " + order + " LIMIT " + std::to_string(kWindow + 1);
}
std::string peerCountSql(bool filtered) {
  return std::string("SELECT count(*) FROM objects o") +
         (filtered ? " JOIN properties f ON f.object_id = o.id AND f.key = 'colour' AND lower(f.value_text) = 'red'" : "") +
         " WHERE o.workspace_id = 'ws' AND o.type = 'note' AND COALESCE(o.is_deleted, 0) = 0 AND json_extract(o.data, "
         "'$.is_template') IS NOT 1";
}
// Always one row, as there is no GROUP BY. Colour is joined twice, f to filter and c to count.
// Each join finds at most one row per object; more would inflate the count and the sum. The CAST
// turns a status word into 0.
std::string peerSummarySql() {
  return "SELECT count(*), sum(r.value_num), count(DISTINCT c.value_text), max(CAST(s.value_text AS REAL)) FROM objects o "
         "JOIN properties f ON f.object_id = o.id AND f.key = 'colour' AND lower(f.value_text) = 'red' "
         "LEFT JOIN properties r ON r.object_id = o.id AND r.key = 'rating' LEFT JOIN properties c ON c.object_id = o.id AND "
         "c.key = 'colour' LEFT JOIN properties s ON s.object_id = o.id AND s.key = 'status' WHERE o.workspace_id = 'ws' AND "
         "o.type = 'note' AND COALESCE(o.is_deleted, 0) = 0 AND json_extract(o.data, '$.is_template') IS NOT 1";
}

// ---- one measurement, in this process or a fresh one ----

// Runs measurement `what` once on `b` and returns its time; answers checked.
double measure(Bench& b, const std::string& what) {
  const auto& qs = queries();
  for (const auto& q : qs) {
    if (what == "first:" + q.name) {
      Json page;
      const double ms = timed([&] { page = b.page(argsOf(q)); });
      checkPage(page, bruteForce(q), 0, q.name);
      return ms;
    }
    if (what == "after a write:" + q.name) {
      // One object's record and sort-key row written again as they are: the answer stays
      // the brute-force list, and the kept order takes the written object in anew.
      b.page(argsOf(q));
      auto& st = b.engine->store();
      // Object 12345 is a note and no template, so it belongs to the unfiltered set and the write
      // touches an object that the answer ranks.
      const std::string id = idOf(12345);
      st.put("objects", st.get("objects", id).value());
      // Status and rating have a property row to write again; title lives on the object itself, so
      // for that sort nothing is found and only the record is written.
      if (auto row = st.get("properties", id + ":" + q.sortKey)) st.put("properties", *row);
      Json page;
      const double ms = timed([&] { page = b.page(argsOf(q)); });
      checkPage(page, bruteForce(q), 0, q.name + " after a write");
      return ms;
    }
    if (what == "next:" + q.name) {
      Json args = argsOf(q);
      const Json first = b.page(args);
      // The first window is fetched untimed to get its cursor, so even in a fresh process the
      // figure covers only the second window, positions 160 to 319.
      args["cursor"] = first["nextCursor"];
      Json page;
      const double ms = timed([&] { page = b.page(args); });
      checkPage(page, bruteForce(q), kWindow, q.name);
      return ms;
    }
  }
  if (what == "count" || what == "count+filter") {
    const bool filtered = what != "count";
    // argsOf needs a whole Query, but the name is unused there and the sort is only a filler for a
    // count.
    explorer::ObjectSet set = explorer::ObjectSet::fromArgs(argsOf({"", "updated_at", true, filtered}));
    Json got;
    const double ms = timed([&] { got = b.x->count(set, filtered); });
    // The plain count ignores the filter, so 44,500 is expected in both variants; the filtered
    // figure arrives in a field of its own.
    check(got["count"] == expectedCount(false), "count of the type");
    if (filtered) check(got["filteredCount"] == expectedCount(true), "count of the filtered set");
    return ms;
  }
  if (what == "summary" || what == "summary+filter") {
    const bool filtered = what != "summary";
    explorer::ObjectSet set = explorer::ObjectSet::fromArgs(argsOf({"", "updated_at", true, filtered}));
    Json got;
    const Json summaries = Json::parse(kSummaries);
    const double ms = timed([&] { got = b.x->summarize(set, summaries); });
    checkSummary(got, filtered);
    return ms;
  }
  check(false, "unknown measurement " + what);
  return 0;
}

// Makes 27 names: ten first windows, ten next windows, three after a write (title, rating, status)
// and four totals. With the default 7 runs that means 189 child processes.
std::vector<std::string> measurements() {
  std::vector<std::string> out;
  for (const auto& q : queries()) out.push_back("first:" + q.name);
  for (const auto& q : queries()) out.push_back("next:" + q.name);
  for (const auto& q : queries())
    if (!q.filtered && q.sortKey != "updated_at" && q.sortKey != "created_at") out.push_back("after a write:" + q.name);
  for (const char* m : {"count", "count+filter", "summary", "summary+filter"}) out.push_back(m);
  return out;
}
// rfind with position 0 tests for a prefix. Names without a known prefix, the counts and
// summaries, fall to 50.
double targetOf(const std::string& m) {
  if (m.rfind("first:", 0) == 0 || m.rfind("after a write:", 0) == 0) return 20;
  if (m.rfind("next:", 0) == 0) return 10;
  return 50;
}

int runChild(const std::string& what, const std::string& dir) {
  Bench b(dir);
  const double ms = measure(b, what);
  std::printf("%.3f\n", ms);
  return wrong ? 2 : 0;
}

// Once set it stays set, so a single late figure in either the fresh or the warm part decides the
// exit code.
bool over = false;
// The median is judged against the target and min is only shown. A null peer leaves out the SQLite
// columns.
void report(const std::string& what, const Stats& s, double target, const Stats* peer = nullptr) {
  std::printf("  %-32s min %8.2f  median %8.2f ms   target %3.0f %-4s", what.c_str(), s.min, s.median, target,
              s.median <= target ? "ok" : "OVER");
  if (peer) std::printf("  | plain SQLite min %8.2f median %8.2f", peer->min, peer->median);
  std::printf("\n");
  over = over || s.median > target;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseOptions(argc, argv);
  if (!opts.child.empty()) return runChild(opts.child, opts.dir);
  prepareParent(opts, "explorer");
  const std::string& dir = opts.dir;
  const bool keep = opts.keep, ownDir = opts.ownDir;
  const int runs = opts.runs;
  // A database already in the directory is used as it stands. After a change to the fixture's rule
  // an old --dir must be emptied, or the answers no longer match the brute force.
  if (!fs::exists(fs::path(dir) / "quorel-local.sqlite3")) {
    std::printf("writing the fixture (%d objects, %d property rows)...\n", kObjects, kObjects * kRowsEach);
    const double ms = timed([&] { writeFixture(dir); });
    std::printf("  fixture written in %.0f ms\n", ms);
  }
  const auto ms = measurements();
  // First calls, each in a fresh process.
  bool cold = true;
  std::map<std::string, std::vector<double>> fresh;
  // The rounds are the outer loop, so the runs of one measurement are spread over time and a short
  // burst of load does not hit all of them.
  for (int r = 0; r < runs; ++r)
    for (const auto& m : ms) {
      // The call stands on the left so that it runs before every child, even after a refusal; one
      // refusal marks the whole part as warm.
      cold = dropCaches() && cold;
      // The quotes keep names with spaces, such as "next:rating + filter", together as one shell
      // argument.
      fresh[m].push_back(childMs("--child '" + m + "' --dir '" + dir + "'", m));
    }
  std::printf("first call in a fresh process (%s):\n", cold ? "page cache dropped" : "page cache warm: dropping it was refused");
  for (const auto& m : ms) report(m, stats(fresh[m]), targetOf(m));

  // Warm, in one process, beside the plain-SQLite peers.
  Bench b(dir);
  Peer peer(dir);
  for (const auto& m : ms) measure(b, m);  // the tables are built once, as in a session
  std::printf("warm, in one process:\n");
  for (const auto& m : ms) {
    std::vector<double> ours, theirs;
    // Stays empty for measurements with no peer, such as the next windows, the writes and the
    // unfiltered summary; the SQLite runs are then skipped.
    std::string sql;
    long wantRows = -1;
    for (const auto& q : queries())
      if (m == "first:" + q.name) sql = peerSql(q), wantRows = std::min<long>(kWindow + 1, static_cast<long>(bruteForce(q).size()));
    if (m == "count" || m == "count+filter") sql = peerCountSql(m != "count"), wantRows = 1;
    if (m == "summary+filter") sql = peerSummarySql(), wantRows = 1;
    for (int r = 0; r < runs; ++r) {
      // The engine and the peer take turns within each run, so both meet much the same machine
      // load.
      ours.push_back(measure(b, m));
      if (!sql.empty()) {
        long got = 0;
        theirs.push_back(timed([&] { got = peer.rows(sql); }));
        check(got == wantRows, "peer rows of " + m);
      }
    }
    // Held in a local because report takes a pointer to it; stats is not called on an empty list.
    const Stats ps = sql.empty() ? Stats{} : stats(theirs);
    report(m, stats(ours), targetOf(m), sql.empty() ? nullptr : &ps);
  }
  std::printf("table builds in the warm process: %ld\n", b.x->tableBuilds());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (ownDir && !keep) fs::remove_all(dir);
  // A wrong answer outranks a late one, so 1 means that every answer matched and only a target was
  // missed.
  return wrong ? 2 : over ? 1 : 0;
}
