// Local store figures as a user meets them, each beside a plain SQLite peer measured in
// the same run: first calls in a fresh process (this program started again with
// --child) as well as warm calls, min and median of repeated runs, every sort the paged
// query accepts, and every answer checked (a wrong one fails the run with exit code 2;
// a figure over its target gives exit code 1).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/base/base.hpp"
#include "core/bridge/bridge.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/engine/engine.hpp"
#include "core/model/object_model.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync_queue.hpp"
#include "fixture.hpp"
#include "quorel/names/model.hpp"
#include "quorel/names/store.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using json = nlohmann::ordered_json;
using Clk = std::chrono::steady_clock;

namespace {

// The steady clock does not jump when the system time is set, so a difference cannot turn
// negative. The result is in milliseconds with a fraction, because many figures here are below
// one.
double msSince(Clk::time_point t) { return std::chrono::duration<double, std::milli>(Clk::now() - t).count(); }

// Callers pass lambdas that only store their answer in an outer variable. Parsing and checking
// that answer after this returns keeps the cost of the check out of the figure.
double timeOnce(const std::function<void()>& fn) {
  const auto t = Clk::now();
  fn();
  return msSince(t);
}

// The zero defaults are what an empty sample yields, so n is the field that tells "no runs" from
// "very fast".
struct Stats {
  double min = 0, median = 0, p99 = 0;
  size_t n = 0;
};
// Takes its own copy because it sorts. The median is the upper middle element: 7 runs give v[3],
// 20 give v[10]. p99 cuts its index down to a whole number, so 1000 samples give v[990], the tenth
// largest, while 7 samples give v[6], simply the slowest run. That is why only the sections with
// 1,000 calls ask for p99.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  s.min = v.front();
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
  return s;
}

// Totals for the whole run, turned into the exit code at the end of main. figures and over count
// only figures that have a target; wrong is raised by check alone.
int over = 0, figures = 0, wrong = 0;

// One figure: ours and the peer, min / median (or p99 where stated), the target.
void report(const std::string& name, const Stats& ours, const Stats& peer, double target, bool useP99 = false) {
  // A target of 0 marks a figure printed for information, which touches neither counter. The limit
  // itself still passes, so 200.00 against 200 is ok. An empty sample has the value 0 and meets
  // its target, so a failed measurement shows up through check and not through this line.
  const double value = useP99 ? ours.p99 : ours.median;
  const bool ok = target <= 0 || value <= target;
  if (target > 0) {
    ++figures;
    over += !ok;
  }
  char tgt[32];
  if (target > 0) std::snprintf(tgt, sizeof tgt, "<= %.0f ms", target);
  else std::snprintf(tgt, sizeof tgt, "(no target)");
  if (useP99)
    std::printf("%-52s ours p99 %8.2f med %7.2f | peer p99 %7.2f med %7.2f | n=%zu %-12s %s\n", name.c_str(), ours.p99,
                ours.median, peer.p99, peer.median, ours.n, tgt, target <= 0 ? "" : ok ? "ok" : "OVER TARGET");
  else
    std::printf("%-52s ours min %8.2f med %8.2f | peer min %7.2f med %7.2f | n=%zu %-12s %s\n", name.c_str(), ours.min,
                ours.median, peer.min, peer.median, ours.n, tgt, target <= 0 ? "" : ok ? "ok" : "OVER TARGET");
  std::fflush(stdout);
}

// A wrong answer does not stop the run: it is counted and printed, and the remaining figures are
// still measured. Nothing is printed for a right one.
void check(bool ok, const std::string& what) {
  if (ok) return;
  ++wrong;
  std::printf("WRONG ANSWER: %s\n", what.c_str());
  std::fflush(stdout);
}

// ---- the page cache ----

std::string cacheState = "not tried";
// sync comes first because the kernel drops only clean pages; unwritten ones would stay cached.
// The flush pushes the "1" to the kernel before good() is read, so a refusal, as for a user who is
// not root, is seen here and returned as false.
bool dropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  f << "1" << std::flush;
  const bool ok = f.good();
  f.close();
  return ok;
}

// rfind with position 0 is a prefix test. It reads the text main sets after its first attempt, so
// the label tells what really happened and not what was asked for.
std::string cacheLabel() {
  return cacheState.rfind("dropped", 0) == 0 ? "page cache dropped" : "page cache WARM (could not drop)";
}

// ---- fresh processes ----

std::string self;

// Runs this program with --child and returns its single result line (numbers).
std::vector<double> child(const std::string& dir, const std::string& what, const std::string& arg = "", bool cold = true) {
  // The drop happens per call, right before the process starts, because any earlier run would have
  // filled the cache again. With cold requested but dropping refused, the child still runs and
  // cacheLabel marks the figure as warm.
  if (cold && cacheState.rfind("dropped", 0) == 0) dropCaches();
  // The arg of a page run holds four fields with spaces between them; the quotes keep it one shell
  // word, so it reaches the child as a single argv entry.
  const std::string cmd = self + " --child " + what + " --dir '" + dir + "'" + (arg.empty() ? "" : " --arg '" + arg + "'");
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<double> out;
  char line[4096];
  std::string last;
  while (p && std::fgets(line, sizeof line, p)) last = line;
  // pclose waits for the child and gives its exit status. Anything but zero, such as the 3 that
  // runChild returns for an unknown request, counts as a wrong answer, and the caller gets an
  // empty vector. Callers therefore test the size before they index.
  const int rc = p ? ::pclose(p) : -1;
  if (rc != 0 || last.rfind("RESULT", 0) != 0) {
    check(false, "child " + what + " failed: " + last);
    return {};
  }
  // Skips the six letters of RESULT. strtod passes over leading blanks itself and leaves end at s
  // when no number follows, which happens at the newline: "RESULT 1.5 3" becomes {1.5, 3}. The
  // numbers have no names, so their order is a contract between runChild and main.
  char* s = last.data() + 6;
  while (*s) {
    char* end;
    const double v = std::strtod(s, &end);
    if (end == s) break;
    out.push_back(v);
    s = end;
  }
  return out;
}

engine::EngineOptions engineOptions(const std::string& dir) { return engine::EngineOptions{dir, nullptr, nullptr, 0}; }

// Each data column already holds one record as JSON text, so the array is built by joining strings
// without any parsing. A size above 1 means that a record follows the opening bracket and a comma
// is due; no rows give "[]".
std::string joinDataPeer(store::Db& db, const std::string& ws) {
  std::string out = "[";
  store::Stmt st(db, "SELECT data FROM objects WHERE workspace_id = ?1");
  st.bind(1, ws);
  while (st.step()) {
    if (out.size() > 1) out.push_back(',');
    out.append(st.textView(0));
  }
  out += "]";
  return out;
}

// What a fresh process measures; prints "RESULT v1 v2 ...".
int runChild(const std::string& what, const std::string& dir, const std::string& arg, const std::string& ws) {
  // Each branch prints one RESULT line, whose positions main reads by index: a value added in the
  // middle shifts all those after it. Returning 3 makes child() report a failure.
  const std::string dbPath = dir + "/quorel-local.sqlite3";
  if (what == "start") {
    // The engine's start as the program makes it, step by step: settings, the store's
    // open and schema checks, the model, then the start-up checks.
    const auto t0 = Clk::now();
    EventBus bus;
    store::SettingsStore settings(dir, bus, 0);
    const double tSettings = msSince(t0);
    auto t = Clk::now();
    auto s = store::LocalStore::open({dir, &bus, &systemClock(), &settings, nullptr, nullptr, nullptr});
    const double tOpen = msSince(t);
    sync::SyncQueue queue(*s, bus, systemClock(), systemRandom());
    // The context holds plain pointers to the locals above. They are declared before the model, so
    // they are destroyed after it; moving one below would leave the model pointing at a dead
    // object during teardown.
    model::ModelContext ctx;
    ctx.store = s.get();
    ctx.settings = &settings;
    ctx.bus = &bus;
    ctx.clock = &systemClock();
    ctx.random = &systemRandom();
    ctx.queue = &queue;
    model::ObjectModel m(ctx);
    t = Clk::now();
    m.migrateIdentifiers();
    const double tIds = msSince(t);
    t = Clk::now();
    const int queued = m.enqueueUnqueuedDirty();
    const double tDirty = msSince(t);
    // Taken from t0, so it also covers building the queue and the model, and is a little more than
    // the sum of the four steps.
    const double total = msSince(t0);
    // main reads these as r[0] total, r[2] open, r[3] + r[4] checks and r[5] records queued, which
    // it expects to be 0.
    std::printf("RESULT %f %f %f %f %f %d\n", total, tSettings, tOpen, tIds, tDirty, queued);
  } else if (what == "start-peer") {
    const auto t0 = Clk::now();
    store::Db db(dbPath);
    // SQLite does not read the file when a database is opened, only when a statement needs it.
    // These statements bring the header and schema reads inside the measured open.
    db.exec("PRAGMA journal_mode=WAL");
    db.scalarInt("PRAGMA user_version");
    db.scalarInt("SELECT COUNT(*) FROM sqlite_master");
    const double open = msSince(t0);
    const auto t = Clk::now();
    // The least the checks must read: the flag, and whether any unsynced record lacks a
    // queue entry (the same index-only anti-joins, as one plain query each).
    db.scalarInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'syncQueue'");
    // LIMIT 1 saves work only when a record is missing from the queue; when none is, each query
    // has to look at every dirty row. The key strings must match those in the queue: a property
    // "status" of object o1 gives object_properties:o1:status, and one without a key uses its id
    // instead. INDEXED BY makes SQLite refuse the statement if that index is gone, so renaming the
    // index in the schema breaks this peer.
    for (const char* sql :
         {"SELECT 1 FROM objectTypes t WHERE t._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId "
          "= t.workspace_id AND q.resourceKey = 'object_types:' || t.id) LIMIT 1",
          "SELECT 1 FROM objects o WHERE o._dirty = 1 AND NOT EXISTS (SELECT 1 FROM syncQueue q WHERE q.workspaceId = "
          "o.workspace_id AND q.resourceKey = 'objects:' || o.id) LIMIT 1",
          "SELECT 1 FROM content c JOIN objects o INDEXED BY \"objects._workspace_of\" ON o.id = c.object_id WHERE "
          "c._dirty = 1 AND NOT EXISTS (SELECT 1 "
          "FROM syncQueue q WHERE q.workspaceId = o.workspace_id AND q.resourceKey = 'content:' || c.object_id) LIMIT 1",
          "SELECT 1 FROM properties p JOIN objects o INDEXED BY \"objects._workspace_of\" ON o.id = p.object_id WHERE "
          "p._dirty = 1 AND NOT EXISTS (SELECT 1 "
          "FROM syncQueue q WHERE q.workspaceId = o.workspace_id AND q.resourceKey = 'object_properties:' || "
          "p.object_id || ':' || COALESCE(p.key, p.id)) LIMIT 1"})
      db.scalarInt(sql);
    std::printf("RESULT %f %f %f\n", msSince(t0), open, msSince(t));
  } else if (what == "snapshot" || what == "snapshot-bridge") {
    // The engine is opened before the clock starts, so the figure is the first snapshot alone and
    // leaves out the start that the "start" request measures.
    engine::Engine e(engineOptions(dir));
    size_t bytes = 0;
    std::string text;
    double ms = 0;
    if (what == "snapshot") {
      ms = timeOnce([&] { text = e.model().workspaceSnapshotJson(ws); });
    } else {
      Dispatcher d(engine::engineCommandTables(), 2);
      const int forward = engine::registerEngineCommands(d, e);
      // The time includes turning the reply into text, since text is what crosses the bridge.
      ms = timeOnce([&] {
        auto r = d.call("getWorkspaceSnapshot", json{{"workspaceId", ws}});
        text = replyJson(std::move(r));
      });
      // Done while both objects live: d is declared after e and so is destroyed first, and a
      // subscription left on the bus would outlast the dispatcher it was registered with.
      e.bus().unsubscribe(forward);
    }
    bytes = text.size();
    auto parsed = json::parse(text);
    // The bridge wraps the snapshot in a reply under "value", while the direct call returns the
    // snapshot itself. The byte count above is that of the whole text, wrapper included.
    const json& snap = what == "snapshot" ? parsed : parsed["value"];
    std::printf("RESULT %f %zu %zu\n", ms, bytes, snap["objects"].size());
  } else if (what == "snapshot-peer") {
    // The clock starts before the database is opened, so this peer figure holds the open and the
    // schema read as well as the query.
    const auto t0 = Clk::now();
    store::Db db(dbPath);
    const std::string text = joinDataPeer(db, ws);
    std::printf("RESULT %f %zu\n", msSince(t0), text.size());
  } else if (what == "page") {
    // arg: sortKey dir type-or-"-" cursor-or-"-"
    char key[32], dirc[8], type[32], cursor[512];
    // Each width is one less than its buffer, which leaves room for the terminating zero. "-"
    // stands for an absent type or cursor because %s cannot read an empty field; fewer than four
    // fields would otherwise shift the rest.
    if (std::sscanf(arg.c_str(), "%31s %7s %31s %511s", key, dirc, type, cursor) != 4) return 3;
    engine::Engine e(engineOptions(dir));
    model::QueryOptions o;
    o.sortKey = key;
    o.sortDir = dirc;
    o.limit = 160;
    // strcmp gives non-zero when the texts differ, so the filter and the cursor are set only when
    // they are not "-".
    if (std::strcmp(type, "-")) o.type = type;
    if (std::strcmp(cursor, "-")) o.after = cursor;
    // What the bridge command runs: the reply's text.
    std::string text;
    auto& m = e.model();
    const double ms = timeOnce([&] { text = m.queryObjectsJson(ws, o); });
    // The same call again in the same process, with its answer dropped: the gap to the first
    // figure is what the first call pays once.
    const double again = timeOnce([&] { m.queryObjectsJson(ws, o); });
    const json page = json::parse(text);
    // RESULT carries numbers only, so the indexServed flag travels as 1 or 0. main expects 160
    // records and a 1.
    std::printf("RESULT %f %zu %d %f\n", ms, page["records"].size(), page["indexServed"] == true ? 1 : 0, again);
  } else if (what == "page-peer") {
    char key[32], dirc[8], type[32], cursor[512];
    if (std::sscanf(arg.c_str(), "%31s %7s %31s %511s", key, dirc, type, cursor) != 4) return 3;
    // The same keyset query from a program of the same shape: the engine open (so the
    // schema is read and the file mapped as ours has it), then the first query.
    engine::Engine e(engineOptions(dir));
    const bool hasType = std::strcmp(type, "-") != 0, hasCursor = std::strcmp(cursor, "-") != 0;
    const std::string k = key, ord = std::strcmp(dirc, "desc") ? " ASC" : " DESC";
    // The sort column and direction go into the text because SQL cannot bind them; values are
    // bound. The row comparison (title, id) < (?3, ?4) goes with an ORDER BY on both columns in
    // one direction, so the page resumes exactly after the cursor row even when many rows share a
    // title. The 161st row shows whether another page follows. measure in main builds the same
    // text, and the two must stay alike.
    std::string sql = "SELECT data FROM objects WHERE workspace_id = ?1";
    if (hasType) sql += " AND type = ?2";
    if (hasCursor) sql += " AND (" + k + ", id) " + (ord == " DESC" ? "<" : ">") + " (?3, ?4)";
    sql += " ORDER BY " + k + ord + ", id" + ord + " LIMIT 161";
    // Counts rows with text in them. Asking for the text of each row makes SQLite really fetch the
    // data column, which stepping alone need not do.
    size_t n = 0;
    const double ms = timeOnce([&] {
      e.store().withDb([&](store::Db& db) {
        store::Stmt st(db, sql);
        st.bind(1, ws);
        if (hasType) st.bind(2, std::string(type));
        if (hasCursor) {
          // A cursor is base64 over a JSON array of two strings, the sort value and the id of the
          // last row already delivered.
          auto c = json::parse(*base64Decode(cursor));
          st.bind(3, c[0].get<std::string>()).bind(4, c[1].get<std::string>());
        }
        while (st.step()) n += st.textView(0).size() > 0;
      });
    });
    std::printf("RESULT %f %zu\n", ms, n);
  } else {
    return 3;
  }
  return 0;
}

// ---- the expected orders, computed apart from the store ----

struct Obj {
  std::string id, type, title, created, updated;
  // Titles are compared by UTF-16 units, which differs from byte order. U+FF5E sorts before
  // U+1F600 as UTF-8 bytes (EF against F0), but after it here, since the latter begins with the
  // surrogate D83D, which is below FF5E.
  std::u16string title16;
};

// Its own converter, not core/base's: the check must not share code with what it checks.
std::u16string toUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int n;
    // The top bits of the lead byte give the sequence length. For é, bytes C3 A9: C3 >> 5 is 6, so
    // n is 2 and cp starts as 3; the next byte adds 29, giving (3 << 6) | 29 = E9 in hex. The
    // bytes at i + k are read without a length test, so the input must be whole UTF-8; titles get
    // here through json::parse, which rejects anything else.
    if (c < 0x80) cp = c, n = 1;
    else if (c >> 5 == 6) cp = c & 0x1F, n = 2;
    else if (c >> 4 == 14) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Splits a code point above FFFF into a surrogate pair. 1F600 less 10000 is F600; its upper
      // ten bits are 3D and its lower ten 200, giving D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Sorts pointers so that no record is copied, then returns only the ids. An empty type takes all
// objects.
std::vector<std::string> expectedOrder(const std::vector<Obj>& all, const std::string& key, bool desc,
                                       const std::string& type) {
  std::vector<const Obj*> v;
  for (const auto& o : all)
    if (type.empty() || o.type == type) v.push_back(&o);
  std::sort(v.begin(), v.end(), [&](const Obj* a, const Obj* b) {
    int c;
    if (key == "title") c = a->title16 < b->title16 ? -1 : a->title16 > b->title16 ? 1 : 0;
    else {
      // Any key other than title and created_at is taken as updated_at. Timestamps are compared as
      // plain text.
      const std::string& x = key == "created_at" ? a->created : a->updated;
      const std::string& y = key == "created_at" ? b->created : b->updated;
      c = x.compare(y);
    }
    // Equal keys are ordered by id in the same direction as the key, just as the paged query's
    // ORDER BY does. Without this, rows with equal keys could come in any order and a right page
    // would look wrong.
    if (c == 0) c = a->id.compare(b->id);
    return desc ? c > 0 : c < 0;
  });
  std::vector<std::string> out;
  for (auto* o : v) out.push_back(o->id);
  return out;
}

}  // namespace

// Prepares the fixture, sets the sync tier and tries the page cache once, then runs the sections
// that --only selects. The sections share one database, so their order matters: "start" works on a
// store with nothing unsynced and restores that state, while the later ones leave edits, queue
// entries and extra workspaces behind.
int main(int argc, char** argv) {
  std::string dir, only, childWhat, childArg;
  bool keep = false;
  int runs = 7;
  // An unknown option, or one that lacks its value, is skipped without a message. --runs has a
  // floor of 5, which also catches text that atoi reads as 0.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--keep")) keep = true;
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(5, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--child") && i + 1 < argc) childWhat = argv[++i];
    else if (!std::strcmp(argv[i], "--arg") && i + 1 < argc) childArg = argv[++i];
  }
  // The default spec supplies the workspace id, so parent and child agree on it without passing it
  // on the command line.
  FixtureSpec spec;
  const std::string ws = spec.workspaceId;
  // Must come before the fixture and cache steps below; a child that ran those would measure a
  // process that is not fresh, and would touch the store the parent is testing.
  if (!childWhat.empty()) return runChild(childWhat, dir, childArg, ws);
  // The link names the running binary whatever the working directory or argv[0] was, so child()
  // starts exactly this program.
  self = fs::read_symlink("/proc/self/exe").string();
  if (dir.empty()) {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/quorel-bench-store-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  fs::create_directories(dir);
  const std::string dbPath = dir + "/quorel-local.sqlite3";
  auto want = [&](const char* name) { return only.empty() || only == name; };

  // Filled in both cases below, by writing the fixture or by reading a kept one. The later
  // sections pick their objects by position in this list, and "enqueue" needs at least 10,000 of
  // them.
  std::vector<std::string> ids;
  {
    { engine::Engine schema(engineOptions(dir)); }  // creates the current schema
    store::Db db(dbPath);
    // Only an empty objects table gets the fixture, so a directory kept from an earlier run is
    // reused with whatever that run left in it.
    if (db.scalarInt("SELECT COUNT(*) FROM objects") == 0) {
      const auto t = Clk::now();
      ids = writeFixture(dir, spec);
      std::printf("fixture: %d objects, %d property rows, %d bodies of ~%d bytes written in %.0f ms\n", spec.objects,
                  spec.objects * spec.propertiesPerObject, spec.objects, spec.bodyBytes, msSince(t));
    } else {
      store::Stmt st(db, "SELECT id FROM objects WHERE workspace_id = ?1 ORDER BY created_at, id");
      st.bind(1, ws);
      while (st.step()) ids.push_back(st.text(0));
      std::printf("fixture: reusing %zu objects in %s\n", ids.size(), dir.c_str());
    }
  }
  {
    // The program's own start settings: the cloud tier (so the safety net runs) and the
    // identifier migration already done on this device.
    EventBus bus;
    store::SettingsStore settings(dir, bus, 0);
    settings.set(names::kSettingSyncTier, "cloud");
  }
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string line, before;
    // The prefix test at position 0 picks "Cached:" and passes over "SwapCached:". The two
    // readings are printed as evidence that the drop took effect.
    while (std::getline(meminfo, line))
      if (line.rfind("Cached:", 0) == 0) before = line;
    if (dropCaches()) {
      std::ifstream again("/proc/meminfo");
      std::string after;
      while (std::getline(again, line))
        if (line.rfind("Cached:", 0) == 0) after = line;
      // The text has to begin with "dropped": child() and cacheLabel() test for that word, so new
      // wording here would silently turn the cold runs into warm ones.
      cacheState = "dropped before every fresh-process run (" + before + " -> " + after + ")";
    } else {
      cacheState = std::string("WARM: /proc/sys/vm/drop_caches refused (") + std::strerror(errno) + ")";
    }
    std::printf("page cache: %s\n", cacheState.c_str());
  }
  std::printf("%d runs per figure; times in ms; peer = plain SQLite doing the same reads\n\n", runs);

  // ---- start: a fresh process opening the 50k fixture with settings, model and checks ----
  if (want("start")) {
    // The first start after the identifier flag is gone: the one full check a device
    // ever makes (it sets the flag).
    {
      EventBus bus;
      store::SettingsStore settings(dir, bus, 0);
      settings.remove(names::kSettingId15migratedV3);
    }
    // The inner block above has closed the settings by now, so the child reads them with the flag
    // removed. Its check sets the flag again, and the children after it measure the normal start.
    auto first = child(dir, "start");
    if (first.size() >= 5)
      std::printf("first start on this device (identifier check not yet done): total %.2f, of which identifier check "
                  "%.2f ms (once per device)\n",
                  first[0], first[3]);
    // A clean store, then the same store with 1,000 objects and their bodies edited and
    // waiting to be sent (each edit queued by the write path, scattered through the
    // file): the safety net must find that nothing is missing without reading each one.
    auto unsynced = [&] {
      store::Db db(dbPath);
      return std::array<long long, 3>{db.scalarInt("SELECT COUNT(*) FROM objects WHERE _dirty = 1"),
                                      db.scalarInt("SELECT COUNT(*) FROM content WHERE _dirty = 1"),
                                      db.scalarInt("SELECT COUNT(*) FROM syncQueue")};
    };
    // The untouched store has to come first, because the edited pass leaves unsynced records that
    // are cleared only at its end.
    for (const bool edited : {false, true}) {
      if (edited) {
        engine::Engine e(engineOptions(dir));
        auto& m = e.model();
        for (size_t i = 0; i < 1000 && i < ids.size(); ++i) {
          // Steps through the ids with a stride of 7919 so that neighbours in the list are not
          // edited together. With 50,000 ids, i = 1 takes 7919 and i = 7 takes 55433 - 50000 =
          // 5433. The stride is prime, so the 1,000 picks are distinct unless the list length is a
          // multiple of it, and the count of at least 1,000 checked below relies on that.
          const std::string& id = ids[(i * 7919) % ids.size()];
          m.updateObject(id, json{{"icon", "bench"}});
          m.saveContent(id, json{{"type", "doc"},
                                 {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "edited"}}}}}}}});
        }
      }
      const auto [dirtyObjects, dirtyBodies, entries] = unsynced();
      std::printf("unsynced records at start: %lld objects, %lld bodies, %lld queue entries\n", dirtyObjects, dirtyBodies,
                  entries);
      if (edited) check(dirtyObjects >= 1000 && dirtyBodies >= 1000, "the edits left unsynced records");
      const std::string what = edited ? ", 1,000 objects and bodies unsynced" : ", nothing unsynced";
      for (const bool cold : {true, false}) {
        std::vector<double> total, open, checks, peerTotal, peerOpen, peerChecks;
        for (int i = 0; i < runs; ++i) {
          // Ours and the peer take turns within each run, so a slow spell of the machine touches
          // both. If either fails, the pair is left out of the samples; child() has already
          // counted the failure.
          auto r = child(dir, "start", "", cold);
          auto p = child(dir, "start-peer", "", cold);
          if (r.size() < 6 || p.size() < 3) continue;
          // r[5] is what enqueueUnqueuedDirty returned. Each edit was queued when it was made, so
          // any other number than 0 means that the start-up check took a queued record for a
          // missing one.
          check(r[5] == 0, "the safety net queued records that were queued already");
          total.push_back(r[0]);
          open.push_back(r[2]);
          checks.push_back(r[3] + r[4]);
          peerTotal.push_back(p[0]);
          peerOpen.push_back(p[1]);
          peerChecks.push_back(p[2]);
        }
        const std::string cache = cold ? cacheLabel() : "page cache warm";
        report("start, fresh process, " + cache + what + " (settings+store+model+checks)", stats(total), stats(peerTotal),
               200);
        report("  of which LocalStore::open (schema checks)", stats(open), stats(peerOpen), 0);
        report("  of which start-up checks (ids, safety net)", stats(checks), stats(peerChecks), 20);
      }
      if (edited) {
        // Sent, as far as the rest of the run is concerned: the other figures use the
        // fixture as written.
        store::Db db(dbPath);
        db.exec("UPDATE objects SET _dirty = 0 WHERE _dirty = 1");
        db.exec("UPDATE content SET _dirty = 0 WHERE _dirty = 1");
        db.exec("DELETE FROM syncQueue");
      }
    }
  }

  // ---- start-up snapshot ----
  if (want("snapshot")) {
    // Keeps the size of the last bridge reply that succeeded, for the KiB line below.
    size_t bytes = 0;
    for (const bool cold : {true, false}) {
      std::vector<double> inproc, bridge, peer;
      for (int i = 0; i < runs; ++i) {
        auto a = child(dir, "snapshot", "", cold);
        auto b = child(dir, "snapshot-bridge", "", cold);
        auto p = child(dir, "snapshot-peer", "", cold);
        if (a.size() < 3 || b.size() < 3 || p.size() < 2) continue;
        check(a[2] == spec.objects && b[2] == spec.objects, "snapshot object count");
        inproc.push_back(a[0]);
        bridge.push_back(b[0]);
        peer.push_back(p[0]);
        bytes = static_cast<size_t>(b[1]);
      }
      const std::string cache = cold ? cacheLabel() : "page cache warm";
      report("snapshot, first call in a fresh process, " + cache, stats(inproc), stats(peer), 300);
      report("snapshot, first call, through the bridge, " + cache, stats(bridge), stats(peer), 300);
    }
    std::printf("snapshot of %d objects: %zu KiB of JSON\n", spec.objects, bytes / 1024);
    engine::Engine e(engineOptions(dir));
    Dispatcher d(engine::engineCommandTables(), 2);
    const int forward = engine::registerEngineCommands(d, e);
    std::vector<double> warm, warmBridge, warmPeer, records;
    for (int i = 0; i < runs; ++i) {
      // The three timed calls write to the same string in turn, so the count has to be checked
      // before the bridge call replaces the text.
      std::string text;
      warm.push_back(timeOnce([&] { text = e.model().workspaceSnapshotJson(ws); }));
      check(json::parse(text)["objects"].size() == static_cast<size_t>(spec.objects), "warm snapshot object count");
      warmBridge.push_back(timeOnce([&] { text = replyJson(d.call("getWorkspaceSnapshot", json{{"workspaceId", ws}})); }));
      warmPeer.push_back(timeOnce([&] { e.store().withDb([&](store::Db& db) { text = joinDataPeer(db, ws); }); }));
      std::vector<json> list;
      records.push_back(timeOnce([&] { list = e.model().listObjectsLocal(ws); }));
      check(list.size() == static_cast<size_t>(spec.objects), "listObjectsLocal count");
    }
    report("snapshot, warm", stats(warm), stats(warmPeer), 300);
    report("snapshot, warm, through the bridge", stats(warmBridge), stats(warmPeer), 300);
    report("  the same objects as C++ records (listObjectsLocal)", stats(records), stats(warmPeer), 0);
    e.bus().unsubscribe(forward);
  }

  // ---- paged query: every sort, with and without a type, page 1 and deep ----
  if (want("paged")) {
    // Read straight from the data column through a separate connection, without the model, so that
    // a mistake in the model's query cannot also shape the expected order.
    std::vector<Obj> all;
    {
      store::Db db(dbPath);
      store::Stmt st(db, "SELECT data FROM objects WHERE workspace_id = ?1");
      st.bind(1, ws);
      while (st.step()) {
        auto r = json::parse(st.textView(0));
        // The initialisers follow the field order of Obj: id, type, title, created, updated,
        // title16. A title that is not a string counts as empty; the UTF-16 form is filled in
        // right after.
        Obj o{r["id"], r["type"], r["title"].is_string() ? r["title"].get<std::string>() : "", r["created_at"],
              r["updated_at"], {}};
        o.title16 = toUtf16(o.title);
        all.push_back(std::move(o));
      }
    }
    engine::Engine e(engineOptions(dir));
    auto& m = e.model();
    // Three keys, two directions and two type filters make twelve combinations. Each is walked in
    // full once and then measured at two depths.
    for (const std::string key : {"updated_at", "created_at", "title"})
      for (const std::string dirn : {"desc", "asc"})
        for (const std::string type : {"", "page"}) {
          const auto expected = expectedOrder(all, key, dirn == "desc", type);
          // Walk every page, checking each against the expected order, and keep the
          // cursor of the deepest full page.
          model::QueryOptions o;
          o.sortKey = key;
          o.sortDir = dirn;
          o.limit = 160;
          if (!type.empty()) o.type = type;
          std::optional<std::string> cursor, deepCursor;
          size_t at = 0, deepAt = 0;
          bool served = true, ok = true;
          do {
            o.after = cursor;
            const json page = json::parse(m.queryObjectsJson(ws, o));
            served = served && page["indexServed"] == true;
            // The range test comes before the index, so surplus records make ok false and do not
            // read past the expected list. at moves on by one for each record compared and ends as
            // the number of rows seen.
            for (const auto& r : page["records"]) ok = ok && at < expected.size() && r["id"] == expected[at++];
            cursor.reset();
            if (page["nextCursor"].is_string()) cursor = page["nextCursor"].get<std::string>();
            // Keeps the cursor only while a whole page still follows it, since measure compares
            // record startAt + 159. With 50,000 matching rows the last one kept is at 49,760: 160
            // more make 49,920, which fits, while the next step would need 50,080.
            if (cursor && at + 160 <= expected.size()) {
              deepCursor = cursor;
              deepAt = at;
            }
          } while (cursor && ok);
          const std::string label = key + " " + dirn + (type.empty() ? "" : ", type " + type);
          // ok alone would miss a walk that ends too early, with every row right but some not
          // delivered; comparing at with the full length catches that.
          check(ok && at == expected.size(), "pages of " + label + " differ from the expected order");
          check(served, "indexServed false for " + label);
          auto measure = [&](const std::optional<std::string>& after, size_t startAt, const std::string& depth) {
            std::vector<double> ours, peer, cold;
            model::QueryOptions q = o;
            q.after = after;
            // At least 20 warm runs even when fewer are asked for, as a single call costs little
            // next to starting a process.
            for (int i = 0; i < std::max(runs, 20); ++i) {
              std::string text;
              ours.push_back(timeOnce([&] { text = m.queryObjectsJson(ws, q); }));
              const json page = json::parse(text);
              const json& records = page["records"];
              // The count and the two end records are enough here, because the walk above has
              // already compared every row in between.
              check(records.size() == 160 && records.front()["id"] == expected[startAt] &&
                        records.back()["id"] == expected[startAt + 159],
                    "page " + label + " " + depth);
            }
            // The keyset query a plain SQLite program would run for the same page.
            std::string cval, cid;
            if (after) {
              auto c = json::parse(*base64Decode(*after));
              cval = c[0];
              cid = c[1];
            }
            const char* op = dirn == "desc" ? "<" : ">";
            const std::string ord = dirn == "desc" ? " DESC" : " ASC";
            std::string sql = "SELECT data FROM objects WHERE workspace_id = ?1";
            if (!type.empty()) sql += " AND type = ?2";
            if (after) sql += " AND (" + key + ", id) " + op + " (?3, ?4)";
            sql += " ORDER BY " + key + ord + ", id" + ord + " LIMIT 161";
            for (int i = 0; i < std::max(runs, 20); ++i)
              peer.push_back(timeOnce([&] {
                e.store().withDb([&](store::Db& db) {
                  store::Stmt st(db, sql);
                  st.bind(1, ws);
                  if (!type.empty()) st.bind(2, type);
                  if (after) st.bind(3, cval).bind(4, cid);
                  size_t n = 0;
                  while (st.step()) n += st.textView(0).size() > 0;
                  // 161 rows mean that the page has a successor. The second condition allows for a
                  // page that ends exactly with the list, where only 160 rows remain.
                  check(n == 161 || startAt + 160 == expected.size(), "peer page size");
                });
              }));
            // The fields and their order are what sscanf in runChild expects, with "-" for an
            // absent one.
            const std::string arg = key + " " + dirn + " " + (type.empty() ? "-" : type) + " " + (after ? *after : "-");
            std::vector<double> dropped, again, coldPeer, droppedPeer;
            // Runs on a dropped cache are limited to the deep page without a type, and only if
            // dropping works at all.
            const bool alsoDropped = type.empty() && after && cacheState.rfind("dropped", 0) == 0;
            for (int i = 0; i < runs; ++i) {
              auto r = child(dir, "page", arg, false);
              check(r.size() == 4 && r[1] == 160 && r[2] == 1, "fresh-process page " + label + " " + depth);
              // The first call is later set against the peer's first call in a process of its own,
              // the second call against the warm peer measured in this process.
              if (r.size() == 4) cold.push_back(r[0]), again.push_back(r[3]);
              auto pr = child(dir, "page-peer", arg, false);
              if (pr.size() == 2) coldPeer.push_back(pr[0]);
              if (!alsoDropped) continue;
              pr = child(dir, "page-peer", arg, true);
              if (pr.size() == 2) droppedPeer.push_back(pr[0]);
              r = child(dir, "page", arg, true);
              check(r.size() == 4 && r[1] == 160 && r[2] == 1, "fresh-process page " + label + " " + depth);
              if (r.size() == 4) dropped.push_back(r[0]);
            }
            report("page of 160, " + label + ", " + depth + ", warm", stats(ours), stats(peer), 5);
            report("  first call in a fresh process, page cache warm", stats(cold), stats(coldPeer), 5);
            report("  second call in that process", stats(again), stats(peer), 5);
            if (alsoDropped)
              report("  first call in a fresh process, " + cacheLabel(), stats(dropped), stats(droppedPeer), 0);
          };
          measure(std::nullopt, 0, "page 1");
          // The page number comes from the row offset: 49,760 / 160 + 1 is page 312. If no second
          // full page exists, deepCursor is empty and deepAt is 0, so this measures page 1 once
          // more.
          measure(deepCursor, deepAt, "page " + std::to_string(deepAt / 160 + 1));
        }
  }

  // Opened only now, after the child processes have finished and after "start" has edited the
  // database through connections of its own. The sections below share this one engine, and the
  // changes they make add up.
  engine::Engine e(engineOptions(dir));

  // ---- properties of 1,000 objects ----
  if (want("properties")) {
    // Needs at least 2,000 ids; the iterators are not checked against the end of the list.
    std::vector<std::string> some(ids.begin() + 1000, ids.begin() + 2000);
    std::vector<double> ours, peer, records;
    for (int i = 0; i < std::max(runs, 10); ++i) {
      std::string text;
      ours.push_back(timeOnce([&] { text = e.model().getPropertiesJson(some); }));
      check(json::parse(text).size() == some.size() * static_cast<size_t>(spec.propertiesPerObject), "property rows");
      peer.push_back(timeOnce([&] {
        e.store().withDb([&](store::Db& db) {
          // Prepared once and reset after each object, so the peer pays for parsing the SQL a
          // single time per run and not a thousand times.
          store::Stmt st(db, "SELECT data FROM properties WHERE object_id = ?1");
          for (const auto& id : some) {
            st.bind(1, id);
            while (st.step()) st.textView(0);
            st.reset();
          }
        });
      }));
      records.push_back(timeOnce([&] { e.model().getProperties(some); }));
    }
    report("properties of 1,000 objects", stats(ours), stats(peer), 20);
    report("  the same rows as C++ records", stats(records), stats(peer), 0);
  }

  // ---- body save (object touch, history and queue entries) ----
  if (want("body")) {
    // The phrase has 30 characters, so the loop stops at 69 repeats, 2,070 characters.
    std::string text;
    while (text.size() < 2048) text += "edited text for the benchmark ";
    std::vector<double> ours, peer;
    std::string lastId, lastText;
    for (int i = 0; i < 1000; ++i) {
      // The running number appended to the text makes every body different from the ones before
      // it, even if a short id list brings the same object round again. It also lets the read-back
      // after the loop tell the last save from any earlier one.
      const std::string& id = ids[static_cast<size_t>(i * 97) % ids.size()];
      json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text + std::to_string(i)}}}}}}}};
      ours.push_back(timeOnce([&] { e.model().saveContent(id, doc); }));
      lastId = id;
      lastText = text + std::to_string(i);
      // Built outside the timer. The "peer" prefix on the id keeps the plain insert from replacing
      // the body just saved by the model, and is what the DELETE after the loop looks for.
      const std::string rec = json{{"object_id", "peer" + id}, {"content", doc.dump()}, {"updated_at", "x"}, {"_dirty", true}}.dump();
      peer.push_back(timeOnce([&] {
        e.store().withDb([&](store::Db& db) {
          store::Stmt st(db, "INSERT OR REPLACE INTO content (object_id, _dirty, data) VALUES (?1, 1, ?2)");
          st.bind(1, "peer" + id).bind(2, rec);
          st.run();
        });
      }));
    }
    check(e.model().loadContent(lastId)["content"][0]["content"][0]["text"] == lastText, "saved body read back");
    e.store().withDb([&](store::Db& db) { db.exec("DELETE FROM content WHERE object_id LIKE 'peer%'"); });
    report("body save, 1,000 saves", stats(ours), stats(peer), 40, true);
  }

  // ---- enqueue with 10,000 entries pending ----
  if (want("enqueue")) {
    // One transaction around all the rows; committing each of the 10,000 by itself would make the
    // preparation take far longer. This part is not timed.
    e.store().transaction([&] {
      for (int i = 0; i < 10000; ++i)
        e.store().put("syncQueue", {{"collection", "objects"}, {"recordId", ids[static_cast<size_t>(i)]}, {"operation", "update"},
                                    {"payload", "{}"}, {"workspaceId", ws}, {"status", "pending"},
                                    {"resourceKey", "objects:" + ids[static_cast<size_t>(i)]}, {"retryCount", 0}});
    });
    std::vector<double> ours, peer;
    for (int i = 0; i < 1000; ++i) {
      // The stride of 13 mixes two cases. With more than 12,987 ids, i up to 769 lands on one of
      // the 10,000 objects that have a pending entry (769 * 13 = 9,997), and from 770 on (10,010)
      // on objects the loop above did not queue.
      const std::string& id = ids[static_cast<size_t>(i * 13) % ids.size()];
      json payload = {{"id", id}, {"title", "t" + std::to_string(i)}, {"workspace_id", ws}};
      ours.push_back(timeOnce([&] { e.queue().enqueue("objects", id, "update", payload, ws); }));
      peer.push_back(timeOnce([&] {
        e.store().withDb([&](store::Db& db) {
          store::Stmt st(db, "INSERT INTO syncQueue (workspaceId, status, resourceKey, data) VALUES (?1, 'pending', ?2, ?3)");
          // The peer's rows go under a workspace of their own, which keeps them apart from the
          // entries that belong to ws.
          st.bind(1, "peerws").bind(2, "objects:" + id).bind(3, payload.dump());
          st.run();
        });
      }));
    }
    report("enqueue, 1,000 calls, 10,000 pending", stats(ours), stats(peer), 2, true);
  }

  // ---- bulk write of 10,000 pulled objects, into a workspace of their own ----
  if (want("bulk")) {
    std::vector<double> ours, peer;
    for (int run = 0; run < runs; ++run) {
      const std::string bulkWs = "bulkws" + newId();  // new on every run, also in a kept fixture
      std::vector<json> remote;
      for (int i = 0; i < 10000; ++i)
        remote.push_back({{"id", newId()}, {"workspace_id", bulkWs}, {"type", "page"}, {"title", "Pulled " + std::to_string(i)},
                          {"icon", ""}, {"cover", ""}, {"parent_id", ""}, {"created_by", "u"}, {"updated_by", "u"},
                          {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-02T00:00:00.000Z"},
                          {"is_deleted", false}, {"deleted_at", ""}, {"is_template", false}, {"format_version", 1}});
      // The records are built before the clock starts, so only the store's work is measured.
      ours.push_back(timeOnce([&] { e.model().storeCloudObjects(remote); }));
      check(e.model().listObjectsLocal(bulkWs).size() == remote.size(), "bulk write count");
      peer.push_back(timeOnce([&] {
        e.store().withDb([&](store::Db& db) {
          db.exec("BEGIN");
          store::Stmt st(db,
                         "INSERT OR REPLACE INTO objects (id, workspace_id, type, updated_at, created_at, parent_id, "
                         "is_deleted, _dirty, title, data) VALUES (?1, ?2, 'page', ?3, ?4, NULL, 0, 0, ?5, ?6)");
          for (const auto& r : remote) {
            // A new id goes into the id column while the record text keeps its old one, so INSERT
            // OR REPLACE adds rows and does not replace those just stored by the model.
            st.bind(1, newId()).bind(2, "peer" + bulkWs).bind(3, "2026-01-02T00:00:00.000Z").bind(4, "2026-01-01T00:00:00.000Z");
            st.bind(5, r["title"].get<std::string>()).bind(6, r.dump());
            st.run();
          }
          db.exec("COMMIT");
        });
      }));
    }
    report("bulk write of 10,000 pulled objects", stats(ours), stats(peer), 1000);
  }

  // ---- the same 10,000 pulled again unchanged (a workspace's cloud read at every start) ----
  if (want("bulk")) {
    std::vector<double> ours, peer;
    for (int run = 0; run < runs; ++run) {
      const std::string bulkWs = "repullws" + newId();
      std::vector<json> remote;
      for (int i = 0; i < 10000; ++i)
        remote.push_back({{"id", newId()}, {"workspace_id", bulkWs}, {"type", "page"}, {"title", "Pulled " + std::to_string(i)},
                          {"icon", ""}, {"cover", ""}, {"parent_id", ""}, {"created_by", "u"}, {"updated_by", "u"},
                          {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-02T00:00:00.000Z"},
                          {"is_deleted", false}, {"deleted_at", ""}, {"is_template", false}, {"format_version", 1}});
      // This first store is not timed; it puts the records in place so that the next call meets
      // the same content.
      e.model().storeCloudObjects(remote);
      model::CloudStoreResult again;
      ours.push_back(timeOnce([&] { again = e.model().storeCloudObjects(remote); }));
      // Has to be checked before the peer runs, since the peer then overwrites the data of these
      // very rows.
      check(again.written.empty(), "an unchanged pull writes nothing");
      // Peer: the same records written again in one transaction, as a pull that does not
      // compare would.
      peer.push_back(timeOnce([&] {
        e.store().withDb([&](store::Db& db) {
          db.exec("BEGIN");
          store::Stmt st(db, "UPDATE objects SET data = ?2 WHERE id = ?1");
          for (const auto& r : remote) {
            st.bind(1, r["id"].get<std::string>()).bind(2, r.dump());
            st.run();
          }
          db.exec("COMMIT");
        });
      }));
    }
    report("re-pull of 10,000 unchanged objects", stats(ours), stats(peer), 1000);
  }

  // Printed so that a reader can judge slow figures against other work on the machine. Where the
  // file cannot be opened, the line is left out.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("\nmachine load average: %s", load);
    std::fclose(f);
  }
  std::printf("page cache: %s\n", cacheState.c_str());
  std::printf("%d of %d figures within target; %d wrong answers\n", figures - over, figures, wrong);
  if (!keep) fs::remove_all(dir);
  // A wrong answer outranks a missed target: a run with both returns 2.
  return wrong ? 2 : over ? 1 : 0;
}
