/*
 * Runs the real server in-process on a free loopback port and checks it from outside, with httplib
 * for ordinary requests and raw sockets for partial, stalled or abandoned ones. The fixture packs
 * a small asset directory, registers one command and one page event on a dispatcher, and runs the
 * server on its own thread. Tests that need other limits restart it, which changes the port, so
 * clients must be created after that. Calls travel from a socket through the server to the
 * dispatcher and back; events go from the dispatcher out to open streams. Because client and
 * server share one process, its descriptor count covers both ends of a connection.
 */
#include "apps/desktop/hostcore/serving/browser_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "apps/desktop/hostcore/serving/assets.hpp"
#include "core/bridge/dispatcher.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;

namespace {
// Definitions the dispatcher is built from. host_ping declares text as an argument, and a call
// with empty args is expected to fail over that missing key.
const char* kDefs = R"({
  "commands": { "host_ping": { "args": { "text": "string" }, "result": "string" } },
  "hostEvents": { "quorel-test-event": "object" },
  "pageEvents": { "quorel-close-capture": "null" }
})";

// A raw client, for what an HTTP library would not send: partial headers, a body that
// never follows, a stream abandoned mid-way.
class Peer {
 public:
  explicit Peer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Peer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True only if the kernel took the whole string in one call. MSG_NOSIGNAL turns a write to a
  // closed connection into a false result; without it SIGPIPE would end the test process.
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads until `what` has arrived (true), the peer closed or 10 s passed.
  bool readUntil(const std::string& what) {
    // The text is searched for before each read, so an answer that came in with an earlier one is
    // found without waiting. A quiet connection costs 100 polls of 100 ms, which is the 10 s
    // limit.
    for (int i = 0; i < 100 && got.find(what) == std::string::npos; ++i)
      if (!readSome(100)) break;
    return got.find(what) != std::string::npos;
  }
  // True once the server has closed this connection (10 s at most).
  bool closedByServer() {
    // Bytes that arrive before the close still land in got, so a test can wait for the close first
    // and then inspect the complete answer.
    for (int i = 0; i < 100; ++i)
      if (!readSome(100) && open_ == false) return true;
    return false;
  }
  // Everything received so far, across answers; it is never cleared. Tests that make several calls
  // on one connection need a different text for each, or a search would match an old answer.
  std::string got;

 private:
  // One poll and at most one read. True means the connection still counts as open, including when
  // nothing came within ms; false means end of stream or a receive error, so a reset counts as a
  // close too.
  bool readSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return true;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      open_ = false;
      return false;
    }
    got.append(buf, size_t(n));
    return true;
  }
  int fd_;
  bool open_ = true;
};

// Counts this process's open descriptors. The directory iterator's own descriptor is included in
// each count, so it cancels out when two counts are compared.
size_t openDescriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("quorel-serve-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "index.html") << "<!doctype html><html><body>app</body></html>";
    std::ofstream(dir / "app.js") << "console.log(1)";
    blob_ = packAssetDirectory(dir);
    // The directory can go once it is packed: the table is built from the blob, not from the
    // files.
    fs::remove_all(dir);
    assets_ = std::make_unique<AssetTable>(AssetTable::fromBlob(blob_));
    dispatcher_ = std::make_unique<Dispatcher>(std::vector<std::string>{kDefs});
    dispatcher_->on("host_ping", [](const Json& a) { return Json("pong " + a["text"].get<std::string>()); });
    dispatcher_->onPageEvent("quorel-close-capture", [this](const Json&) { ++closes_; });
    start({});
  }
  // (Re)starts the server with other limits.
  void start(BrowserServerLimits limits) {
    // The old run() must have returned and its thread been joined before server_ and thread_ are
    // replaced: destroying or assigning over a joinable std::thread terminates the process.
    if (server_) TearDown();
    server_ = std::make_unique<BrowserServer>(*dispatcher_, *assets_, token_, limits);
    port_ = server_->bind(0);
    thread_ = std::thread([this] { server_->run(); });
  }
  // The order matters: run() blocks until stop(), so joining first would hang. It serves both as
  // the end of a test and as the first half of a restart.
  void TearDown() override {
    server_->stop();
    thread_.join();
  }
  httplib::Headers headers(const std::string& token, const std::string& host = "") const {
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    if (!host.empty()) h.emplace("Host", host);
    return h;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // auth and extra are complete header lines, each ending in \r\n, or empty. Content-Length is
  // taken from the body, so requests can be sent back to back on one connection.
  std::string post(const std::string& body, const std::string& auth, const std::string& extra = "") const {
    return "POST /__bridge/invoke HTTP/1.1\r\nHost: " + host() + "\r\n" + auth + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // text goes into the JSON unescaped, so it must not contain quotes or backslashes.
  std::string ping(const std::string& text) const {
    return post(R"({"command":"host_ping","args":{"text":")" + text + "\"}}", "Authorization: Bearer " + token_ + "\r\n");
  }

  // Made once per fixture and reused by start(), so headers built before a restart keep working
  // after it.
  std::string token_ = makeBridgeToken();
  std::string blob_;
  // Members are destroyed in reverse order, so the server, which is constructed with references to
  // the table and the dispatcher, goes before both, and the blob outlives the table.
  std::unique_ptr<AssetTable> assets_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<BrowserServer> server_;
  std::thread thread_;
  int port_ = 0;
  int closes_ = 0;
};
}  // namespace

TEST_F(BrowserServerTest, InvokeNeedsTokenHostOriginAndPost) {
  httplib::Client c("127.0.0.1", port_);
  const std::string body = R"({"command":"host_ping","args":{"text":"a"}})";
  auto ok = c.Post("/__bridge/invoke", headers(token_), body, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true,"value":"pong a"})");
  EXPECT_FALSE(ok->has_header("Access-Control-Allow-Origin"));

  // Each case changes one thing in the request that just succeeded, so its status can be pinned to
  // that one check.
  struct Case {
    const char* what;
    httplib::Headers h;
    std::string contentType;
    int status;
  } cases[] = {
      {"no token", {}, "application/json", 401},
      {"wrong token", headers(std::string(64, '0')), "application/json", 401},
      {"foreign host", headers(token_, "evil.example:" + std::to_string(port_)), "application/json", 403},
      {"foreign origin", [&] { auto h = headers(token_); h.emplace("Origin", "http://evil.example"); return h; }(),
       "application/json", 403},
      {"cross-site fetch", [&] { auto h = headers(token_); h.emplace("Sec-Fetch-Site", "cross-site"); return h; }(),
       "application/json", 403},
      {"form post", headers(token_), "text/plain", 415},
  };
  for (const auto& k : cases) {
    auto r = c.Post("/__bridge/invoke", k.h, body, k.contentType.c_str());
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
  }
  // The server counts localhost with its own port as its own origin, although the request's Host
  // is 127.0.0.1.
  auto same = headers(token_);
  same.emplace("Origin", "http://localhost:" + std::to_string(port_));
  EXPECT_EQ(c.Post("/__bridge/invoke", same, body, "application/json")->status, 200);

  auto get = c.Get("/__bridge/invoke", headers(token_));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  auto err = c.Post("/__bridge/invoke", headers(token_), R"({"command":"host_ping","args":{}})", "application/json");
  EXPECT_NE(err->body.find("\"ok\":false"), std::string::npos);
  EXPECT_NE(err->body.find("missing required key text"), std::string::npos);
}

TEST_F(BrowserServerTest, AssetsFallBackToIndexWithThePolicy) {
  httplib::Client c("127.0.0.1", port_);
  // No packed file is called capture, so the answer is index.html, and its body contains "app". No
  // token is sent here: assets do not need one.
  auto r = c.Get("/capture?type=task");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("app"), std::string::npos);
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), contentSecurityPolicy());
  auto js = c.Get("/app.js");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(js->has_header("Content-Security-Policy"));
  // Assets need no token, but the Host check still applies to them.
  auto foreign = c.Get("/", httplib::Headers{{"Host", "attacker.example"}});
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(BrowserServerTest, EventsStreamAndPageEvents) {
  std::string received;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    // Returning false makes httplib abandon the endless response, which lets the reader thread
    // finish. Data may arrive in pieces, so the search covers everything collected so far.
    c.Get("/__bridge/events", headers(token_), [&](const char* data, size_t len) {
      received.append(data, len);
      return received.find("data: {\"n\":1}") == std::string::npos;
    });
  });
  // Emit until the stream has subscribed and delivered.
  for (int i = 0; i < 100 && received.find("data: {\"n\":1}") == std::string::npos; ++i) {
    dispatcher_->emit("quorel-test-event", Json{{"n", 1}});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  reader.join();
  EXPECT_NE(received.find("event: quorel-test-event\ndata: {\"n\":1}\n\n"), std::string::npos);

  httplib::Client c("127.0.0.1", port_);
  EXPECT_EQ(c.Get("/__bridge/events")->status, 401);
  auto emitted = c.Post("/__bridge/emit", headers(token_), R"({"event":"quorel-close-capture","payload":null})",
                        "application/json");
  EXPECT_EQ(emitted->body, R"({"ok":true})");
  // Checked right after the answer, so the handler must have run before the server replied.
  EXPECT_EQ(closes_, 1);
}

// Peers without the token hold sockets open, drip header bytes or announce a huge body;
// the page's kept-alive connection and its new connections still get every answer.
TEST_F(BrowserServerTest, PeersWithoutTheTokenCannotStarveThePage) {
  BrowserServerLimits l;  // only the connection cap may drop anyone here
  l.headerTime = l.idleUnproven = std::chrono::minutes(1);
  start(l);
  Peer page(port_);
  // The page shows its token before the crowd arrives. Otherwise it would be the oldest unproven
  // connection and the first to be dropped at the cap.
  ASSERT_TRUE(page.send(ping("before")));
  ASSERT_TRUE(page.readUntil("pong before"));

  std::vector<std::unique_ptr<Peer>> idle, slow;
  // Together with the slow ones below this makes 160 peers without a token against the default cap
  // of 64, so the oldest must be dropped.
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Peer>(port_));
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<Peer>(port_));
    slow.back()->send("POST /__bridge/invoke HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: ");
  }
  // 300 MiB announced without a token: refused from the headers, before any body byte.
  Peer huge(port_);
  // 314572800 bytes is also above the default 64 MiB body limit, yet 401 is expected and not 413:
  // the token is checked before the size.
  ASSERT_TRUE(huge.send("POST /__bridge/invoke HTTP/1.1\r\nHost: " + host() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 314572800\r\n\r\n"));
  ASSERT_TRUE(huge.readUntil("\r\n\r\n"));
  EXPECT_TRUE(huge.got.starts_with("HTTP/1.1 401")) << huge.got;
  EXPECT_NE(huge.got.find("Connection: close"), std::string::npos);
  // It sends the body anyway, as fast as it can, while the page calls.
  std::atomic<bool> pageDone{false};
  std::thread pump([&] {
    const std::string chunk(65536, 'x');
    while (!pageDone && huge.send(chunk)) {
    }
  });

  // One connection carries many calls (no per-connection cap), answered while the crowd waits.
  for (int i = 0; i < 50; ++i) {
    // The result is ignored because some of these peers have already been dropped at the cap.
    for (auto& s : slow) s->send("a");
    if (!page.send(ping(std::to_string(i))) || !page.readUntil("pong " + std::to_string(i) + "\"")) {
      // Records the failure and leaves the loop instead of using ASSERT, which would return while
      // pump is still joinable and terminate the process.
      ADD_FAILURE() << "the page's call " << i << " went unanswered";
      break;
    }
  }
  httplib::Client fresh("127.0.0.1", port_);
  auto r = fresh.Post("/__bridge/invoke", headers(token_), R"({"command":"host_ping","args":{"text":"new"}})",
                      "application/json");
  // Set and joined before the next ASSERT for the same reason: that check may return from the
  // test.
  pageDone = true;
  pump.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true,"value":"pong new"})");
  // The cap on token-less connections let the oldest go first.
  EXPECT_TRUE(idle.front()->closedByServer());
}

TEST_F(BrowserServerTest, SlowHeadersAndIdlePeersAreDropped) {
  BrowserServerLimits l;
  l.headerTime = std::chrono::milliseconds(300);
  l.idleUnproven = std::chrono::milliseconds(300);
  start(l);
  Peer idle(port_), slow(port_);
  slow.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: ");
  // Dripping a byte at a time does not buy more time: the close comes while it still drips.
  std::atomic<bool> dripping{true}, closed{false};
  // Sends from this thread while the test reads the same peer. That works because send() uses just
  // the descriptor, while got and open_ belong to the reading side.
  std::thread drip([&] {
    for (int i = 0; i < 100 && !closed; ++i) {
      slow.send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    dripping = false;
  });
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(slow.closedByServer());
  // Dripping could go on for about 5 s (100 steps of 50 ms) against a limit of 300 ms. If it is
  // still running here, the close came from the limit and not from the peer falling silent.
  EXPECT_TRUE(dripping);
  closed = true;
  drip.join();
  EXPECT_EQ(slow.got, "");  // no answer, just the close
}

// Refusals come from the headers alone: none of these sends a body.
TEST_F(BrowserServerTest, RefusesOversizedAndMalformedRequestsFromTheHeaders) {
  BrowserServerLimits l;
  l.maxBody = 4096;
  l.maxHeader = 1024;
  start(l);
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string bridge = "POST /__bridge/invoke HTTP/1.1\r\nHost: " + host() + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    const char* text;
  } cases[] = {
      {"body over the cap", bridge + auth + "Content-Type: application/json\r\nContent-Length: 4097\r\n\r\n", "413",
       "at most"},
      {"huge body without token", bridge + "Content-Type: application/json\r\nContent-Length: 99999999999\r\n\r\n",
       "401", "bridge token"},
      {"chunked body", bridge + auth + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", "411",
       "Content-Length"},
      {"headers too large", bridge + "X-Pad: " + std::string(2000, 'a') + "\r\n\r\n", "431", "too large"},
      {"two lengths", bridge + auth + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", "400", "Malformed"},
      {"not HTTP/1.x", "GET / HTTP/2.0\r\nHost: " + host() + "\r\n\r\n", "400", "Malformed"},
  };
  // A new connection per case, since each refusal must close its own. Waiting for the close also
  // ensures that the whole answer is in got before it is compared.
  for (const auto& k : cases) {
    Peer p(port_);
    ASSERT_TRUE(p.send(k.request)) << k.what;
    EXPECT_TRUE(p.closedByServer()) << k.what;
    EXPECT_TRUE(p.got.starts_with(std::string("HTTP/1.1 ") + k.status)) << k.what << ": " << p.got;
    EXPECT_NE(p.got.find(k.text), std::string::npos) << k.what << ": " << p.got;
  }
  // A body right at the cap is read and answered, and the connection stays usable.
  std::string body = R"({"command":"host_ping","args":{"text":"full"}})";
  // Trailing spaces are valid JSON whitespace, so the body reaches exactly 4096 bytes and still
  // parses; the 4097 case above is one byte over.
  body += std::string(4096 - body.size(), ' ');
  Peer p(port_);
  // Both requests go out in one write. The second is understood only if the server takes exactly
  // 4096 bytes as the first body and treats the rest as the next request.
  ASSERT_TRUE(p.send(post(body, auth) + ping("again")));
  EXPECT_TRUE(p.readUntil("pong again"));
  EXPECT_NE(p.got.find("pong full"), std::string::npos);
}

// Streams take no thread each, and a stream whose reader leaves is closed at once, not at
// its next keep-alive.
TEST_F(BrowserServerTest, EventStreamsHoldNoThreadAndGoWithTheirReader) {
  // Taken while the server is running but before any client connects, so its own descriptors are
  // part of the baseline.
  const size_t before = openDescriptors();
  std::vector<std::unique_ptr<Peer>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<Peer>(port_));
    streams.back()->send("GET /__bridge/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ +
                         "\r\n\r\n");
  }
  // The greeting shows that the stream is open on the server. An event emitted before that could
  // miss the stream.
  for (auto& s : streams) ASSERT_TRUE(s->readUntil(": connected"));
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/__bridge/invoke", headers(token_), R"({"command":"host_ping","args":{"text":"x"}})",
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true,"value":"pong x"})");
  dispatcher_->emit("quorel-test-event", Json{{"n", 2}});
  for (auto& s : streams) EXPECT_TRUE(s->readUntil("event: quorel-test-event\ndata: {\"n\":2}\n\n"));

  // This frees the 40 client ends at once; the 40 server ends stay open until the server notices.
  // The loop below waits about 5 s, well short of the default 15 s keep-alive, so a server that
  // noticed only at the next keep-alive would fail.
  for (auto& s : streams) s->close();
  size_t now = openDescriptors();
  for (int i = 0; i < 100 && now > before + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = openDescriptors();
  }
  EXPECT_LE(now, before + 1);  // httplib's kept-alive connection may still be open
}
