// The sync service's figures against their targets, each beside a peer in the same run:
//   list     500 records of a workspace in one answer      ≤ 20 ms p95   (peer: the same query on the SQLite file)
//   writes   small authenticated creates, 16 connections   ≥ 2,000 /s    (peer: one INSERT per transaction on SQLite)
//   stream   an update reaching another client's stream    ≤ 100 ms p95  (from sending the write to the event)
// Each figure is taken over --runs runs (default 5) and printed as min and median; the first
// request of a fresh process is printed on its own. Answers are checked: a wrong answer
// exits 2, a figure over its target exits 1.
//   build/bin/bench_cloud [--runs N] [--only list|writes|stream]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/cloud/testing/cloud_service_process.hpp"

using quorel::cloud::CloudServiceProcess;
using J = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs three benchmarks against real service processes and compares them with targets. Each
// benchmark starts its own CloudServiceProcess, signs up accounts, makes a workspace, collects one
// figure per run and hands the list to report. The list and writes benchmarks then do similar work
// directly on SQLite to get a peer figure. Two counters are shared by all of them: wrong() counts
// bad answers and report() counts missed targets. main turns the counters into the exit code at
// the end, so a failed check does not stop the benchmarks after it.
int wrongAnswers = 0;
int overTarget = 0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const auto idx = static_cast<std::size_t>(std::min<double>(v.size() - 1, std::ceil(p * v.size()) - 1));
  return v[idx];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

void wrong(const std::string& what) {
  std::fprintf(stderr, "WRONG ANSWER: %s\n", what.c_str());
  ++wrongAnswers;
}

// Percent-encodes a query value byte by byte: a space becomes %20 and "=" becomes %3D. The loop
// variable is unsigned because isalnum and the shift into the digit table need values from 0 to
// 255.
std::string encode(const std::string& s) {
  std::string out;
  static const char* d = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
    else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

struct Session {
  std::string token;
  std::string userId;
};

httplib::Headers auth(const Session& s) { return {{"Authorization", "Bearer " + s.token}}; }

// Registers a new account and takes the token and user id from the answer, so no separate login is
// needed. An email is used once per service process.
Session signUp(int port, const std::string& email) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/auth/register",
                  J{{"email", email}, {"password", "bench password 1"}, {"acceptTerms", true}, {"acceptPrivacy", true}}.dump(),
                  "application/json");
  const auto body = J::parse(r->body);
  return {body["accessToken"], body["user"]["id"]};
}

// Creates the workspace before the membership that names it, then makes the session's user its
// owner.
void makeWorkspace(int port, const Session& s, const std::string& ws) {
  httplib::Client c("127.0.0.1", port);
  c.Post("/api/collections/workspaces/records", auth(s), J{{"id", ws}, {"name", "bench"}}.dump(), "application/json");
  c.Post("/api/collections/workspace_members/records", auth(s),
         J{{"workspace_id", ws}, {"user_id", s.userId}, {"role", "owner"}}.dump(), "application/json");
}

// Prints one line and judges the median of ours against the target; the peer is shown for
// comparison and has no part in the verdict. With a target of 20 where lower is better, a median
// of 18 is ok; with 2000 where higher is better, 1900 is OVER. ours must hold at least one value.
// For rates, the minimum is the slowest run.
void report(const char* name, const char* unit, const std::vector<double>& ours, const std::vector<double>& peer,
            double target, bool higherIsBetter) {
  std::printf("%-38s min %9.2f  median %9.2f %-3s", name, *std::min_element(ours.begin(), ours.end()), median(ours), unit);
  if (!peer.empty()) {
    std::printf(" | peer min %9.2f  median %9.2f", *std::min_element(peer.begin(), peer.end()), median(peer));
  }
  const auto m = median(ours);
  const bool ok = higherIsBetter ? m >= target : m <= target;
  std::printf("  target %s %.0f: %s\n", higherIsBetter ? ">=" : "<=", target, ok ? "ok" : "OVER");
  if (!ok) ++overTarget;
}

// ---- list ---------------------------------------------------------------------------------

void benchList(int runs) {
  CloudServiceProcess svc;
  const auto s = signUp(svc.port(), "list@bench.test");
  const std::string ws = "benchlist000001";
  makeWorkspace(svc.port(), s, ws);
  httplib::Client c("127.0.0.1", svc.port());
  c.set_tcp_nodelay(true);
  std::set<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    const J rec{{"workspace_id", ws}, {"type", "page"}, {"title", "Object number " + std::to_string(i)},
                {"icon", ""}, {"cover", ""}, {"parent_id", ""}, {"created_by", s.userId}, {"updated_by", s.userId},
                {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-01T00:00:00.000Z"},
                {"is_deleted", false}, {"deleted_at", ""}, {"is_template", false}, {"format_version", 1}};
    auto r = c.Post("/api/collections/objects/records", auth(s), rec.dump(), "application/json");
    // The ids are kept so that check can tell these records from any others.
    ids.insert(J::parse(r->body)["id"].get<std::string>());
  }
  const std::string path = "/api/collections/objects/records?page=1&perPage=500&sort=-updated&filter=" +
                           encode("workspace_id = \"" + ws + "\" && is_deleted = false");
  auto check = [&](const std::string& body) {
    // With exceptions turned off, a body that is not JSON becomes a discarded value, which the
    // is_object test below rejects.
    const auto j = J::parse(body, nullptr, false);
    if (!j.is_object() || j["items"].size() != 500 || j["totalItems"] != 500) return wrong("list did not answer 500 records");
    std::set<std::string> got;
    // Sorts after any timestamp of the form 2026-01-01T..., so the first item passes. Comparing
    // text works because such timestamps order the same way as text; equal neighbours are allowed.
    std::string prev = "9999";
    for (const auto& item : j["items"]) {
      got.insert(item["id"].get<std::string>());
      if (item["updated"].get<std::string>() > prev) return wrong("list is not sorted by -updated");
      prev = item["updated"];
    }
    // Both sides are sets, so a repeated record shows too: 500 items with one id twice leave 499
    // ids.
    if (got != ids) wrong("list answered other records");
  };

  // First request on a fresh process (and a fresh connection).
  svc.restart();
  {
    httplib::Client fresh("127.0.0.1", svc.port());
    fresh.set_tcp_nodelay(true);
    // httplib connects when the first request is sent, so the connection setup is part of this
    // figure.
    const auto t0 = Clock::now();
    auto r = fresh.Get(path, auth(s));
    std::printf("%-34s %9.2f ms (fresh process)\n", "list 500: first request", ms(Clock::now() - t0));
    check(r->body);
  }
  httplib::Client warm("127.0.0.1", svc.port());
  warm.set_tcp_nodelay(true);
  std::vector<double> p95s, peerP95;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> lat;
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Clock::now();
      auto r = warm.Get(path, auth(s));
      lat.push_back(ms(Clock::now() - t0));
      // The status is tested on each answer, the full content on the first of a run. Both happen
      // after the time has been taken.
      if (!r || r->status != 200) wrong("list failed");
      else if (i == 0) check(r->body);
    }
    p95s.push_back(percentile(lat, 0.95));
  }
  // Peer: the same rows straight from the SQLite file, joined into one JSON text.
  sqlite3* db = nullptr;
  // Opened read-only because the service is still running on this file.
  sqlite3_open_v2((svc.dataDir() + "/quorel-cloud.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT data FROM objects WHERE workspace_id = ? AND is_deleted = 0 ORDER BY updated DESC, id ASC "
                     "LIMIT 500",
                     -1, &st, nullptr);
  for (int run = 0; run < runs; ++run) {
    std::vector<double> lat;
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Clock::now();
      // The statement is prepared once and reset for each pass, so the peer figure leaves out
      // parsing the SQL.
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, ws.c_str(), -1, SQLITE_TRANSIENT);
      std::string out = "{\"items\":[";
      int n = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        // n is still 0 at the first row, so commas go between rows only, while n also counts them.
        if (n++) out += ",";
        out.append(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
      }
      out += "]}";
      lat.push_back(ms(Clock::now() - t0));
      if (n != 500) wrong("peer query did not find 500 rows");
    }
    peerP95.push_back(percentile(lat, 0.95));
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  report("list 500 (p95 per run)", "ms", p95s, peerP95, 20, false);
}

// ---- writes -------------------------------------------------------------------------------

void benchWrites(int runs) {
  CloudServiceProcess svc;
  const auto s = signUp(svc.port(), "writes@bench.test");
  const std::string ws = "benchwrites0001";
  makeWorkspace(svc.port(), s, ws);
  constexpr int kClients = 16;
  constexpr int kPerClient = 250;
  std::vector<double> rates;
  int total = 0;
  for (int run = 0; run < runs; ++run) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int t = 0; t < kClients; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        httplib::Client c("127.0.0.1", svc.port());
        c.set_tcp_nodelay(true);
        c.set_keep_alive(true);
        auto h = auth(s);
        for (int i = 0; i < kPerClient; ++i) {
          // httplib's headers are a multimap: without the erase, emplace would add a second key
          // beside the old one.
          h.erase("Idempotency-Key");
          // Run, thread and request number make the key unique, for example r0-3-17, so no create
          // can pass for a repeat of another.
          h.emplace("Idempotency-Key", "r" + std::to_string(run) + "-" + std::to_string(t) + "-" + std::to_string(i));
          auto r = c.Post("/api/collections/objects/records", h,
                          J{{"workspace_id", ws}, {"title", "w"}, {"type", "page"}}.dump(), "application/json");
          if (r && r->status == 200) ++ok;
        }
      });
    }
    for (auto& th : threads) th.join();
    // Read after the joins, so the time covers the slowest thread, and also starting the threads
    // and connecting.
    const auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rates.push_back(ok / secs);
    total += ok;
    if (ok != kClients * kPerClient) wrong("writes failed: " + std::to_string(kClients * kPerClient - ok));
  }
  httplib::Client c("127.0.0.1", svc.port());
  auto r = c.Get("/api/collections/objects/records?perPage=1&filter=" + encode("workspace_id = \"" + ws + "\""), auth(s));
  // total adds up all runs, five full ones giving 20000. This catches writes that were answered
  // with 200 but not stored, or stored twice.
  if (J::parse(r->body)["totalItems"] != total) wrong("the service holds another number of records than were written");

  // Peer: one INSERT with its JSON per transaction, same journal settings.
  const auto dir = svc.dataDir() + "/peer.sqlite3";
  sqlite3* db = nullptr;
  sqlite3_open(dir.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t(id TEXT PRIMARY KEY, data TEXT, workspace_id TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr);
  std::vector<double> peer;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kClients * kPerClient; ++i) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      // The run number is part of the id because the table is kept across runs and id is its
      // primary key.
      const auto id = "p" + std::to_string(run) + "-" + std::to_string(i);
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      sqlite3_reset(st);
      // id dies at the end of this pass, so SQLite is told to copy it; the literals below outlive
      // the statement and need no copy.
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, R"({"workspace_id":"w","title":"w","type":"page"})", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, "w", -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    peer.push_back(kClients * kPerClient / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  report("authenticated writes (16 conns)", "/s", rates, peer, 2000, true);
}

// ---- stream -------------------------------------------------------------------------------

void benchStream(int runs) {
  CloudServiceProcess svc;
  const auto writer = signUp(svc.port(), "writer@bench.test");
  const auto reader = signUp(svc.port(), "reader@bench.test");
  const std::string ws = "benchstream0001";
  makeWorkspace(svc.port(), writer, ws);
  httplib::Client c("127.0.0.1", svc.port());
  c.set_tcp_nodelay(true);
  c.Post("/api/collections/workspace_members/records", auth(writer),
         J{{"workspace_id", ws}, {"user_id", reader.userId}, {"role", "editor"}}.dump(), "application/json");
  auto created = c.Post("/api/collections/objects/records", auth(writer), J{{"workspace_id", ws}, {"title", "0"}}.dump(),
                        "application/json");
  const auto id = J::parse(created->body)["id"].get<std::string>();

  // A plain socket is used because the stream's answer does not end; its bytes can be searched as
  // they arrive.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(svc.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string req = "GET /api/realtime/collection-changes?workspace_id=" + ws +
                          "&collections=objects HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + reader.token + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string buf;
  // Waits for `needle` in what the stream sent; returns false on timeout.
  auto waitForText = [&](const std::string& needle) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      const auto at = buf.find(needle);
      if (at != std::string::npos) {
        buf.erase(0, at + needle.size());
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      // The short poll brings the loop back to its 5 s deadline even when nothing arrives.
      if (::poll(&p, 1, 100) > 0) {
        char b[8192];
        const auto n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        buf.append(b, static_cast<std::size_t>(n));
      }
    }
    return false;
  };
  // The closing quote is part of the text searched for, so waiting for t1 does not stop at t12.
  auto waitFor = [&](const std::string& title) { return waitForText("\"title\":\"" + title + "\""); };
  // The service greets a stream once it is registered; an update sent before that would
  // not be the stream's to deliver.
  if (!waitForText(": connected")) wrong("the stream did not open");
  std::vector<double> p95s;
  // Counts on across the runs, the second starting at t101, so that no title is used twice.
  int seq = 0;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> lat;
    for (int i = 0; i < 100; ++i) {
      const auto title = "t" + std::to_string(++seq);
      // Started before the write is sent. The stream is looked at after the PATCH has been
      // answered, so the figure is at least the write's full round trip.
      const auto t0 = Clock::now();
      c.Patch("/api/collections/objects/records/" + id, auth(writer), J{{"title", title}}.dump(), "application/json");
      // A missed update ends this run's series, so that later updates do not each wait for the
      // timeout. wrong() has already settled the exit code.
      if (!waitFor(title)) {
        wrong("the stream did not deliver update " + title);
        break;
      }
      lat.push_back(ms(Clock::now() - t0));
    }
    p95s.push_back(percentile(lat, 0.95));
  }
  ::close(fd);
  report("stream update to another client (p95)", "ms", p95s, {}, 100, false);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    // Five runs is the lower limit as well as the default: --runs 3 still gives 5.
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(5, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
  }
  std::printf("quorel-cloud: %s, %d runs each\n", quorel::cloud::cloudBinaryPath(), runs);
  if (only.empty() || only == "list") benchList(runs);
  if (only.empty() || only == "writes") benchWrites(runs);
  if (only.empty() || only == "stream") benchStream(runs);
  // Wrong answers come before missed targets, because a time or rate means little if the answers
  // behind it were wrong.
  if (wrongAnswers) return 2;
  return overTarget ? 1 : 0;
}
