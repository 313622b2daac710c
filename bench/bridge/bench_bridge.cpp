// Browser-mode bridge latency as the page meets it: the real server and dispatcher in
// this process, a `getSetting`-shaped asynchronous command (it hops to a dispatcher
// worker like the engine's), called over one kept-alive connection, on a fresh
// connection, with a new connection per call (the peer figure), and again while idle
// and slow peers without a token hold sockets open. Every reply is checked; a wrong or
// missing answer fails the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/hostcore/serving/assets.hpp"
#include "apps/desktop/hostcore/serving/browser_server.hpp"
#include "core/bridge/dispatcher.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;
using Clk = std::chrono::steady_clock;

namespace {

// Measures round trips to a BrowserServer running on a thread of this process. main calls runOnce
// for each run; that builds a new Bench, which owns the server and dispatcher, and sends requests
// through Conn, a small socket client. Crowd holds further connections open for the last series.
// The figures of a run come back as one RunFigures, and main prints the minimum and median over
// the runs. A transport error or an unexpected answer goes to fail, which ends the process at
// once.
const char* kDefs = R"({
  "commands": { "getSetting": { "args": { "key": "string" }, "result": "string | null", "async": true } }
})";

double msSince(Clk::time_point t) { return std::chrono::duration<double, std::milli>(Clk::now() - t).count(); }

// Sorts its own copy and takes the element at floor(n * q), capped at the last. With 2000 samples
// p50 is index 1000 and p99 index 1980; with 5 runs the median is index 2. The list must not be
// empty, which the lower limits in main and runOnce ensure.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * q))];
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_bridge: FAILED: %s\n", why.c_str());
  std::exit(1);
}

// A plain blocking HTTP/1.1 client, the way a browser talks: the whole request in one
// write, Nagle off, the reply read by Content-Length.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // send may take just part of the text, so the loop goes on from what was accepted. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of a SIGPIPE that would kill the process
  // without a message.
  void sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) fail("send");
      off += static_cast<size_t>(n);
    }
  }
  // Returns the body of one 200 answer; a slow answer (20 s) counts as none.
  std::string readReply() {
    // Looks at the buffered bytes first and waits on the socket only if they do not hold a whole
    // answer. With the blank line at offset 80 and a length of 50, the answer is complete at 80 +
    // 4 + 50 = 134 bytes.
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end);
        if (head.rfind("HTTP/1.1 200", 0) != 0) fail("status: " + head.substr(0, head.find('\r')));
        size_t cl = head.find("Content-Length: ");
        if (cl == std::string::npos) cl = head.find("content-length: ");
        if (cl == std::string::npos) fail("no Content-Length");
        // 16 is the length of "Content-Length: ", the same in both spellings searched for.
        size_t len = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        if (buf_.size() >= end + 4 + len) {
          std::string body = buf_.substr(end + 4, len);
          // Removes just this answer, so bytes that arrived after it stay for the next call on the
          // connection.
          buf_.erase(0, end + 4 + len);
          return body;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) fail("no answer within 20 s");
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) fail("connection closed before the answer");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// The server, its dispatcher and its assets for one run. Members are destroyed in reverse order,
// so the server goes before the dispatcher and the asset table it was built with.
struct Bench {
  std::string blob;
  std::unique_ptr<AssetTable> assets;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<BrowserServer> server;
  std::thread thread;
  std::string token = makeBridgeToken();
  int port = 0;

  Bench() {
    fs::path dir = fs::temp_directory_path() / ("quorel-bench-bridge-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The stream is a temporary that closes at the end of this statement, so the page is fully
    // written before the directory is packed.
    std::ofstream(dir / "index.html") << "<!doctype html><html><body>app</body></html>";
    blob = packAssetDirectory(dir);
    fs::remove_all(dir);
    assets = std::make_unique<AssetTable>(AssetTable::fromBlob(blob));
    dispatcher = std::make_unique<Dispatcher>(std::vector<std::string>{kDefs});
    dispatcher->on("getSetting", [](const Json& a) { return Json("value of " + a["key"].get<std::string>()); });
    server = std::make_unique<BrowserServer>(*dispatcher, *assets, token);
    // The port is stored before the server thread starts, because both the connections and the
    // Host header are built from it.
    port = server->bind(0);
    thread = std::thread([this] { server->run(); });
  }
  // run() has to return before the join can finish, hence stop first. Destroying a thread that is
  // still joinable would terminate the program.
  ~Bench() {
    server->stop();
    thread.join();
  }

  // The number goes into the key so that an answer can be matched to its request. For i = 7 the
  // body is {"command":"getSetting","args":{"key":"quorel:k7"}}, sent with Content-Length: 51.
  std::string request(int i) const {
    std::string body = R"({"command":"getSetting","args":{"key":"quorel:k)" + std::to_string(i) + "\"}}";
    return "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Compares the whole text, so a change in the reply's field order or spacing fails the run as
  // well as a wrong value.
  static void check(const std::string& reply, int i) {
    std::string want = R"({"ok":true,"value":"value of quorel:k)" + std::to_string(i) + "\"}";
    if (reply != want) fail("wrong answer " + reply + ", expected " + want);
  }
  double call(Conn& c, int i) const {
    auto t = Clk::now();
    c.sendAll(request(i));
    std::string r = c.readReply();
    // The clock is read before check, which keeps the comparison out of the figure.
    double ms = msSince(t);
    check(r, i);
    return ms;
  }
  // Connect, call, close: what a page pays without keep-alive.
  double freshCall(int i) const {
    // Started before the Conn is made, so setting up the connection counts.
    auto t = Clk::now();
    Conn c(port);
    c.sendAll(request(i));
    std::string r = c.readReply();
    double ms = msSince(t);
    check(r, i);
    return ms;
  }
};

// Peers without a token: some connect and say nothing, some drip header bytes.
class Crowd {
 public:
  Crowd(int port, int idle, int slow) {
    for (int i = 0; i < idle; ++i) idle_.push_back(std::make_unique<Conn>(port));
    for (int i = 0; i < slow; ++i) {
      slow_.push_back(std::make_unique<Conn>(port));
      // The header block has no closing blank line, so the server sees a request that stays
      // unfinished while the dripper adds to X-Pad.
      std::string start = "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: ";
      ::send(slow_.back()->fd(), start.data(), start.size(), MSG_NOSIGNAL);
    }
    dripper_ = std::thread([this] {
      while (!stop_) {
        // The result is ignored on purpose: the server may drop such a peer, and that must not
        // fail the run.
        for (auto& c : slow_) ::send(c->fd(), "a", 1, MSG_NOSIGNAL);
        // Ten naps of 50 ms put about half a second between bytes, yet the destructor waits for
        // little more than one nap.
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // The thread walks slow_, so it must be joined before the members, and with them the sockets,
  // are destroyed.
  ~Crowd() {
    stop_ = true;
    dripper_.join();
  }

 private:
  std::vector<std::unique_ptr<Conn>> idle_, slow_;
  std::atomic<bool> stop_{false};
  std::thread dripper_;
};

struct RunFigures {
  double first, keptP50, keptP99, freshP50, freshP99, crowdP50, crowdP99, crowdFresh;
};

// Takes the series in a fixed order on one new server: first call, kept-alive, new connection per
// call, crowded. The first call has to come before the others or it would no longer be the
// server's first.
RunFigures runOnce(int samples, int idle, int slow) {
  Bench b;
  RunFigures f{};
  // The first call this server ever answers, on a fresh connection.
  f.first = b.freshCall(0);
  {
    Conn c(b.port);
    std::vector<double> t;
    for (int i = 0; i < samples; ++i) t.push_back(b.call(c, i));
    f.keptP50 = quantile(t, 0.5);
    f.keptP99 = quantile(t, 0.99);
  }
  {
    std::vector<double> t;
    // A tenth of the samples, but at least 50: 2000 gives 200 calls, 100 gives 50.
    for (int i = 0; i < std::max(50, samples / 10); ++i) t.push_back(b.freshCall(i));
    f.freshP50 = quantile(t, 0.5);
    f.freshP99 = quantile(t, 0.99);
  }
  {
    Conn page(b.port);
    b.call(page, 0);  // the page's connection predates the crowd
    Crowd crowd(b.port, idle, slow);
    // Gives the server time to take in the crowd before the timing starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> t;
    for (int i = 0; i < samples; ++i) t.push_back(b.call(page, i));
    f.crowdP50 = quantile(t, 0.5);
    f.crowdP99 = quantile(t, 0.99);
    // Still inside the block, so the crowd is connected while this new connection is made.
    f.crowdFresh = b.freshCall(1);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, samples = 2000, idle = 64, slow = 64;
  // Options are read as name and value pairs. atoi gives 0 for text that is not a number, and the
  // limits below then apply: "--samples x" means 10.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::max(1, v);
    else if (a == "--samples") samples = std::max(10, v);
    else if (a == "--idle") idle = std::max(0, v);
    else if (a == "--slow") slow = std::max(0, v);
    else {
      std::fprintf(stderr, "usage: bench_bridge [--runs N] [--samples N] [--idle N] [--slow N]\n");
      return 2;
    }
  }
  std::printf("getSetting over browser mode: %d runs, %d calls per kept-alive series, %d idle + %d slow peers "
              "without a token in the crowded series\n",
              runs, samples, idle, slow);
  std::vector<RunFigures> all;
  for (int r = 0; r < runs; ++r) {
    RunFigures f = runOnce(samples, idle, slow);
    std::printf("run %d: first %.3f ms | kept-alive p50 %.3f p99 %.3f ms | new connection per call p50 %.3f p99 "
                "%.3f ms | crowded kept-alive p50 %.3f p99 %.3f ms, fresh %.3f ms\n",
                r + 1, f.first, f.keptP50, f.keptP99, f.freshP50, f.freshP99, f.crowdP50, f.crowdP99, f.crowdFresh);
    std::fflush(stdout);
    all.push_back(f);
  }
  // Reduces one field of the runs to its minimum and median; the member pointer picks the field. A
  // budget of 0 prints the figure without a verdict. The verdict compares the median and does not
  // change the exit code.
  auto line = [&](const char* name, double RunFigures::*m, double budget) {
    std::vector<double> v;
    for (const auto& f : all) v.push_back(f.*m);
    double mn = *std::min_element(v.begin(), v.end()), med = quantile(v, 0.5);
    std::printf("%-48s min %8.3f ms  median %8.3f ms", name, mn, med);
    if (budget > 0) std::printf("  budget %.0f ms  %s", budget, med <= budget ? "ok" : "OVER BUDGET");
    std::printf("\n");
  };
  std::printf("\n");
  line("kept-alive p50", &RunFigures::keptP50, 1);
  line("kept-alive p99", &RunFigures::keptP99, 5);
  line("first call, fresh connection", &RunFigures::first, 0);
  line("peer: new connection per call p50", &RunFigures::freshP50, 0);
  line("peer: new connection per call p99", &RunFigures::freshP99, 0);
  line("kept-alive p50 among idle/slow peers", &RunFigures::crowdP50, 1);
  line("kept-alive p99 among idle/slow peers", &RunFigures::crowdP99, 5);
  line("fresh connection among idle/slow peers", &RunFigures::crowdFresh, 0);
  return 0;
}
