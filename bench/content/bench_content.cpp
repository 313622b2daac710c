// bench_content: a long page's body saved and loaded through the dispatcher as the
// bridge hands it over (the command and its arguments as JSON text, so the parse counts),
// beside plain SQLite writing and reading the same bytes in the same run.
//   saveContent of a 5,000-block page (about 1.5 MB)   <= 20 ms
//   loadContent of the same page                       the engine's share of opening it
// The page already has the 100 versions kept per object, so each save also drops one.
// Each figure: the first call in a fresh process (this program again with --child) and
// warm calls, min and median of --runs runs (default 7, at least 5). Every save is a new
// body (one paragraph typed into), read back through loadContent and compared byte for
// byte with the text that was sent; a wrong answer ends the run with exit code 2, a save
// over target with 1. After the warm saves, a search must find the text typed last (and
// no longer the text typed over); its time is shown, since the first search after saves
// brings the body's full-text index up to date.
//   bench_content [--dir PATH] [--keep] [--runs N]
//   bench_content --dir PATH --repeat save|load N
//     one warm call N times in one process, answers checked, for a profiler to watch
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/bench_util.hpp"
#include "core/base/base.hpp"
#include "core/bridge/bridge.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/engine/engine.hpp"
#include "core/model/object_model.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/sync/sync_queue.hpp"
#include "quorel/names/store.hpp"

using namespace quorel;
using namespace quorel::bench;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr int kBlocks = 5000;
constexpr double kSaveTarget = 20;
const char* kWorkspace = "bench-content-ws";

Json text(const std::string& t, Json marks = nullptr) {
  Json n = {{"type", "text"}};
  if (!marks.is_null()) n["marks"] = std::move(marks);
  n["text"] = t;
  return n;
}

Json paragraph(const std::string& blockId, Json content) {
  return {{"type", "paragraph"}, {"attrs", {{"blockId", blockId}}}, {"content", std::move(content)}};
}

// A page as the editor writes it: mostly paragraphs with marks (links, hashtags, bold,
// inline code), headings every 50 blocks, lists, task lists, quotes, code and callouts,
// accented and beyond-BMP text here and there. `typed` is what the user typed into the
// paragraph in the middle of the page: each save differs there.
Json page(const std::string& typed) {
  Json content = Json::array();
  bool typedIn = false;
  for (int k = 0; content.size() < static_cast<size_t>(kBlocks); ++k) {
    const std::string n = std::to_string(k);
    if (k % 50 == 0) {
      content.push_back({{"type", "heading"},
                         {"attrs", {{"level", 2 + k % 2}, {"blockId", "h-" + n}}},
                         {"content", {text("Section " + std::to_string(k / 50 + 1) + " \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9")}}});
    } else if (k % 17 == 0) {
      Json items = Json::array();
      for (int i = 0; i < 3; ++i)
        items.push_back({{"type", "listItem"},
                         {"attrs", {{"collapsed", false}}},
                         {"content", {paragraph("li-" + n + "-" + std::to_string(i),
                                                {text("List item " + n + " with "), text("#tag" + std::to_string(k % 7), Json::array({{{"type", "hashtag"}, {"attrs", {{"tag", "tag" + std::to_string(k % 7)}}}}}))})}}});
      content.push_back({{"type", "bulletList"}, {"attrs", {{"blockId", "l-" + n}}}, {"content", std::move(items)}});
    } else if (k % 23 == 0) {
      content.push_back({{"type", "orderedList"},
                         {"attrs", {{"start", 1}, {"blockId", "o-" + n}}},
                         {"content", {{{"type", "listItem"}, {"attrs", {{"collapsed", false}}}, {"content", {paragraph("oi-" + n, {text("Step " + n)})}}}}}});
    } else if (k % 29 == 0) {
      content.push_back({{"type", "taskList"},
                         {"content", {{{"type", "taskItem"}, {"attrs", {{"checked", k % 2 == 0}}}, {"content", {paragraph("t-" + n, {text("Task " + n + " \xF0\x9F\x93\x8C due soon")})}}}}}});
    } else if (k % 41 == 0) {
      content.push_back({{"type", "blockquote"}, {"attrs", {{"blockId", "q-" + n}}}, {"content", {paragraph("qp-" + n, {text("A quoted line, \xE2\x80\x9C" "as said" "\xE2\x80\x9D, in block " + n)})}}});
    } else if (k % 61 == 0) {
      content.push_back({{"type", "codeBlock"}, {"attrs", {{"language", "ts"}, {"blockId", "c-" + n}}}, {"content", {text("const x = " + n + ";\nconsole.log(\"x\", x);")}}});
    } else if (k % 97 == 0) {
      content.push_back({{"type", "callout"}, {"attrs", {{"type", "tip"}}}, {"content", {paragraph("cp-" + n, {text("A tip in block " + n)})}}});
    } else {
      Json runs = Json::array();
      runs.push_back(text("Paragraph " + n + ": the quick brown fox jumps over the lazy dog, "));
      if (k % 3 == 0) runs.push_back(text("boldly", Json::array({{{"type", "bold"}}})));
      if (k % 5 == 0)
        runs.push_back(text("a link", Json::array({{{"type", "link"}, {"attrs", {{"href", "https://example.org/page/" + n}, {"target", "_blank"}, {"rel", "noopener noreferrer nofollow"}, {"class", nullptr}, {"title", nullptr}}}}})));
      if (k % 7 == 0) runs.push_back(text("code()", Json::array({{{"type", "code"}}})));
      runs.push_back(text(" twice, to fill a line of text, na\xC3\xAFve caf\xC3\xA9."));
      // Into the first plain paragraph from the middle on (block 2,500 is a heading).
      if (k >= kBlocks / 2 && !typedIn) {
        runs.push_back(text(typed));
        typedIn = true;
      }
      content.push_back(paragraph("p-" + n, std::move(runs)));
    }
  }
  return {{"type", "doc"}, {"content", std::move(content)}};
}

std::string pageText(const std::string& typed) { return jsStringify(page(typed)); }

// What was typed by the r-th save of a run: longer each time, as typing makes it. SQLite
// writes a record of the same length as the one it replaces over it in place, only the
// pages that differ, which a real edit seldom allows; the bench typed texts of one length.
std::string typedText(const std::string& run, int r) { return run + "-" + std::to_string(r) + std::string(r + 1, 'z'); }

// The arguments as the page's JSON.stringify makes them, around the body's text.
std::string saveArgs(const std::string& objectId, const std::string& body) {
  return "{\"objectId\":" + jsQuote(objectId) + ",\"document\":" + body + "}";
}

struct Program {
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<Dispatcher> dispatcher;
  int forward = 0;
  explicit Program(const std::string& dir) {
    engine::EngineOptions o;
    o.dataDir = dir;
    o.settingsPollMs = 0;
    o.housekeepingDelayMs = 0;
    engine = std::make_unique<engine::Engine>(o);
    dispatcher = std::make_unique<Dispatcher>(engine::engineCommandTables(), 2);
    forward = engine::registerEngineCommands(*dispatcher, *engine);
    // Events reach a page as text, as the host sends them.
    dispatcher->addSink([](const std::string&, const std::string&) {});
  }
  ~Program() { engine->bus().unsubscribe(forward); }
  // Invoked as the bridge invokes: the arguments as text; waits for the reply.
  CommandResult call(const std::string& command, const std::string& args) {
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto f = done->get_future();
    dispatcher->invoke(command, args, [done](CommandResult r) { done->set_value(std::move(r)); });
    return f.get();
  }
};

std::string objectIdIn(const std::string& dir) {
  std::ifstream f(dir + "/bench-content-object");
  std::string id;
  std::getline(f, id);
  return id;
}

void writeFixture(const std::string& dir) {
  Program p(dir);
  p.engine->settings().set(names::kSettingSyncTier, "local");
  const Json obj = p.engine->model().createObject({kWorkspace, "page", "Long page", std::nullopt, std::nullopt});
  const std::string id = obj["id"];
  const std::string body = pageText("fixture");
  auto r = p.call("saveContent", saveArgs(id, body));
  check(r.ok && r.valueJson == "true", "the fixture's body saved");
  // A page edited for a while has its 100 versions: each later save also drops the oldest.
  for (int i = 0; i < 100; ++i) p.engine->model().writeHistory(id, body);
  std::ofstream(dir + "/bench-content-object") << id << "\n";
}

// What was sent must be what is stored and what a load answers, byte for byte.
void checkStored(Program& p, const std::string& id, const std::string& body) {
  auto rec = p.engine->store().get("content", id);
  check(rec && (*rec)["content"] == body, "the stored body is the text that was sent");
  auto loaded = p.call("loadContent", "{\"objectId\":" + jsQuote(id) + "}");
  check(loaded.ok && loaded.valueJson == body, "loadContent answers the text that was sent");
}

double timedSave(Program& p, const std::string& id, const std::string& args) {
  CommandResult r;
  const double ms = timed([&] { r = p.call("saveContent", args); });
  check(r.ok && r.valueJson == "true", "saveContent answered true: " + r.error);
  return ms;
}

double timedLoad(Program& p, const std::string& id, const std::string& expected) {
  CommandResult r;
  const double ms = timed([&] { r = p.call("loadContent", "{\"objectId\":" + jsQuote(id) + "}"); });
  check(r.ok && r.valueJson == expected, "loadContent answered the body last saved");
  return ms;
}

// The peers: the same bytes written in one transaction, and read back, on a plain SQLite
// connection set up as the store's (WAL, synchronous NORMAL).
struct Peer {
  sqlite3* db = nullptr;
  explicit Peer(const std::string& dir) {
    sqlite3_open((dir + "/peer.sqlite3").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS bodies (id TEXT PRIMARY KEY, body TEXT)",
                 nullptr, nullptr, nullptr);
  }
  ~Peer() { sqlite3_close(db); }
  double write(const std::string& id, const std::string& body) {
    return timed([&] {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO bodies (id, body) VALUES (?1, ?2)", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      check(sqlite3_step(st) == SQLITE_DONE, "peer write");
      sqlite3_finalize(st);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
  }
  double read(const std::string& id, const std::string& expected) {
    std::string got;
    const double ms = timed([&] {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT body FROM bodies WHERE id = ?1", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW)
        got.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      sqlite3_finalize(st);
    });
    check(got == expected, "peer read");
    return ms;
  }
};

std::string argValue(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], name)) return argv[i + 1];
  return {};
}

// A fresh process: open the engine, make the first call, check it, print its time.
int runChild(const std::string& what, const std::string& dir, const std::string& typed) {
  Program p(dir);
  const std::string id = objectIdIn(dir);
  double ms = 0;
  const std::string body = pageText(typed);
  if (what == "save") {
    ms = timedSave(p, id, saveArgs(id, body));
    checkStored(p, id, body);
  } else if (what == "load") {
    ms = timedLoad(p, id, body);
  }
  std::printf("%.3f\n", ms);
  return wrong ? 2 : 0;
}

void report(const char* what, const Stats& s, double target, const char* peer = nullptr, const Stats* ps = nullptr) {
  std::printf("  %-36s min %8.2f  median %8.2f ms", what, s.min, s.median);
  if (target > 0) std::printf("   target %3.0f  %s", target, s.median <= target ? "ok" : "OVER");
  if (peer && ps) std::printf("   | %s min %.2f median %.2f", peer, ps->min, ps->median);
  std::printf("\n");
}

int runRepeat(const std::string& what, int n, const std::string& dir) {
  Program p(dir);
  const std::string id = objectIdIn(dir);
  std::vector<double> ms;
  std::string last = pageText(typedText("repeat", 0));
  check(p.call("saveContent", saveArgs(id, last)).ok, "first save");
  for (int i = 1; i <= n; ++i) {
    if (what == "save") {
      const std::string body = pageText(typedText("repeat", i));
      const std::string args = saveArgs(id, body);
      ms.push_back(timedSave(p, id, args));
      if (i == 1) checkStored(p, id, body);
    } else if (what == "load") {
      ms.push_back(timedLoad(p, id, last));
    } else {
      std::fprintf(stderr, "--repeat takes save or load\n");
      return 2;
    }
  }
  report((what + ", warm").c_str(), stats(ms), what == "save" ? kSaveTarget : 0);
  return wrong ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseOptions(argc, argv);
  if (!opts.child.empty()) return runChild(opts.child, opts.dir, argValue(argc, argv, "--typed"));
  for (int i = 1; i + 2 < argc; ++i)
    if (!std::strcmp(argv[i], "--repeat")) {
      if (opts.dir.empty() || objectIdIn(opts.dir).empty()) {
        std::fprintf(stderr, "--repeat needs --dir with a fixture written by a full run\n");
        return 2;
      }
      return runRepeat(argv[i + 1], std::max(1, std::atoi(argv[i + 2])), opts.dir);
    }
  prepareParent(opts, "content");
  const std::string& dir = opts.dir;
  const int runs = opts.runs;
  if (objectIdIn(dir).empty()) writeFixture(dir);
  const std::string id = objectIdIn(dir);
  const std::string sample = pageText("fixture");
  std::printf("a page of %d blocks, %zu bytes of JSON\n", kBlocks, sample.size());

  // Fresh processes: a save, then a load of what it saved.
  bool cold = true;
  std::vector<double> freshSave, freshLoad;
  for (int r = 0; r < runs; ++r) {
    const std::string typed = typedText("fresh", r);
    cold = dropCaches() && cold;
    freshSave.push_back(childMs("--child save --typed " + typed + " --dir '" + dir + "'", "save"));
    cold = dropCaches() && cold;
    freshLoad.push_back(childMs("--child load --typed " + typed + " --dir '" + dir + "'", "load"));
  }

  // Warm, in one process, each call beside its peer.
  Program p(dir);
  Peer peer(dir);
  std::vector<double> save, load, peerSave, peerLoad, parse, search;
  std::string body;
  for (int r = 0; r < runs; ++r) {
    const std::string previous = body;
    body = pageText(typedText("warm", r));
    check(body != previous, "every save is a new body");
    const std::string args = saveArgs(id, body);
    save.push_back(timedSave(p, id, args));
    peerSave.push_back(peer.write(id, body));
    parse.push_back(timed([&] { (void)parseJson(args); }));
    checkStored(p, id, body);
    load.push_back(timedLoad(p, id, body));
    peerLoad.push_back(peer.read(id, body));
  }
  // The search index follows the saves: the last typed text is found in the body (the
  // first search after saves pays for the index work they left to it).
  {
    const std::string typed = "warm-" + std::to_string(runs - 1);
    CommandResult r;
    search.push_back(timed([&] {
      r = p.call("searchObjects", "{\"workspaceId\":" + jsQuote(kWorkspace) + ",\"query\":" + jsQuote(typed) + "}");
    }));
    const Json found = r.ok ? parseJson(r.valueJson) : Json();
    check(found.is_object() && found["content"].size() == 1 && found["content"][0]["id"] == id &&
              found["content"][0]["snippet"].get<std::string>().find(typed) != std::string::npos,
          "a search finds the text typed last");
    search.push_back(timed([&] {
      r = p.call("searchObjects", "{\"workspaceId\":" + jsQuote(kWorkspace) + ",\"query\":\"warm-0\"}");
    }));
    check(r.ok && parseJson(r.valueJson)["content"].empty(), "a search no longer finds text typed over");
  }
  // Every save queued the body it stored.
  int queued = 0;
  for (const auto& e : p.engine->queue().entries(kWorkspace))
    if (e["collection"] == "content" && e["recordId"] == id) {
      ++queued;
      check(parseJson(e["payload"].get<std::string>())["content_json"] == parseJson(body), "the queue holds the last body");
    }
  check(queued == 1, "one queue entry for the body");

  std::printf("first call in a fresh process (%s):\n", cold ? "page cache dropped" : "page cache warm: dropping it was refused");
  report("saveContent", stats(freshSave), kSaveTarget);
  report("loadContent", stats(freshLoad), 0);
  std::printf("warm, in one process:\n");
  const Stats ps = stats(peerSave), pl = stats(peerLoad), pp = stats(parse);
  report("saveContent", stats(save), kSaveTarget, "plain SQLite write", &ps);
  report("loadContent", stats(load), 0, "plain SQLite read", &pl);
  std::printf("  %-36s min %8.2f  median %8.2f ms\n", "(a parse of the arguments alone)", pp.min, pp.median);
  std::printf("  %-36s %8.2f ms, the next %.2f ms\n", "first search after the saves", search[0], search[1]);
  const bool over = stats(save).median > kSaveTarget || stats(freshSave).median > kSaveTarget;
  double avg[3] = {0, 0, 0};
  if (getloadavg(avg, 3) > 0) std::printf("machine load: %.2f %.2f %.2f\n", avg[0], avg[1], avg[2]);
  if (opts.ownDir && !opts.keep) fs::remove_all(dir);
  if (wrong) return 2;
  return over ? 1 : 0;
}
