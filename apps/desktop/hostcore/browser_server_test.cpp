/*
 * Tests the HTTP bridge end to end, with a real server on a free loopback port and httplib clients
 * talking to it. The fixture packs two small assets, registers one command and one page event, and
 * waits until the server answers before a test body runs. Test and server share the dispatcher, so
 * a test can emit events directly and see the effect of events posted by a client.
 */
#include "browser_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "assets.hpp"
#include "dispatcher.hpp"

namespace fs = std::filesystem;
using namespace quorel::host;

namespace {
const char* kDefs = R"({
  "commands": { "host_ping": { "args": { "text": "string" }, "result": "string" } },
  "pageEvents": { "quorel-close-capture": "null" }
})";

class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("quorel-serve-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "index.html") << "<!doctype html><html><body>app</body></html>";
    std::ofstream(dir / "app.js") << "console.log(1)";
    blob_ = packAssetDirectory(dir);
    // The directory can go at once, since the table is built from the packed blob.
    fs::remove_all(dir);
    assets_ = std::make_unique<AssetTable>(AssetTable::fromBlob(blob_));
    dispatcher_ = std::make_unique<Dispatcher>(std::vector<std::string>{kDefs});
    dispatcher_->on("host_ping", [](const Json& a) { return Json("pong " + a["text"].get<std::string>()); });
    dispatcher_->onPageEvent("quorel-close-capture", [this](const Json&) { ++closes_; });
    server_ = std::make_unique<BrowserServer>(*dispatcher_, *assets_, token_);
    // Binding on this thread makes port_ known before the server thread starts.
    port_ = server_->bind(0);
    thread_ = std::thread([this] { server_->run(); });
    // run() gives no ready signal, so this polls up to 100 times with 20 ms pauses, about two
    // seconds of waiting. Any HTTP response ends the loop, whatever its status.
    for (int i = 0; i < 100; ++i) {
      httplib::Client probe("127.0.0.1", port_);
      if (probe.Get("/")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    // Must come before join(): run() blocks until the server is stopped.
    server_->stop();
    thread_.join();
  }
  httplib::Headers headers(const std::string& token, const std::string& host = "") const {
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    // A Host given here replaces the one the client would add itself.
    if (!host.empty()) h.emplace("Host", host);
    return h;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string token_ = makeBridgeToken();
  std::string blob_;
  // Members are destroyed in reverse order, so the server goes before the dispatcher and the
  // assets it refers to.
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
  // Compares the exact text, so key order and spacing count too.
  EXPECT_EQ(ok->body, R"({"ok":true,"value":"pong a"})");
  EXPECT_FALSE(ok->has_header("Access-Control-Allow-Origin"));

  // Each case changes one aspect of the request that has just succeeded, so its status points to a
  // single check.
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
  auto same = headers(token_);
  same.emplace("Origin", "http://localhost:" + std::to_string(port_));
  EXPECT_EQ(c.Post("/__bridge/invoke", same, body, "application/json")->status, 200);

  // Even with a valid token, GET does not run a command.
  auto get = c.Get("/__bridge/invoke", headers(token_));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // Leaves out the text argument that kDefs declares. The failure is reported in the body, so that
  // is what the test examines.
  auto err = c.Post("/__bridge/invoke", headers(token_), R"({"command":"host_ping","args":{}})", "application/json");
  EXPECT_NE(err->body.find("\"ok\":false"), std::string::npos);
  EXPECT_NE(err->body.find("missing required key text"), std::string::npos);
}

TEST_F(BrowserServerTest, AssetsFallBackToIndexWithThePolicy) {
  httplib::Client c("127.0.0.1", port_);
  // No packed file has this path, so the index page is served, with the policy header that goes
  // with HTML.
  auto r = c.Get("/capture?type=task");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("app"), std::string::npos);
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), contentSecurityPolicy());
  auto js = c.Get("/app.js");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(js->has_header("Content-Security-Policy"));
  // The Host check also covers plain assets, which need no token.
  auto foreign = c.Get("/", httplib::Headers{{"Host", "attacker.example"}});
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(BrowserServerTest, EventsStreamAndPageEvents) {
  std::string received;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    // Shorter than the server's 15-second keep-alive, so a stream that stays silent ends the read
    // and join() below can return.
    c.set_read_timeout(5, 0);
    c.Get("/__bridge/events", headers(token_), [&](const char* data, size_t len) {
      received.append(data, len);
      // Returning false cancels the request, which is how the reader leaves an otherwise endless
      // stream. The search covers all text so far, because an event may arrive split over several
      // chunks.
      return received.find("data: {\"n\":1}") == std::string::npos;
    });
  });
  // Emit until the stream has subscribed and delivered.
  for (int i = 0; i < 100 && received.find("data: {\"n\":1}") == std::string::npos; ++i) {
    // An event emitted before the stream has registered its sink is not kept for it, hence the
    // repetition.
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
  // Read straight after the reply, so this relies on the page-event handler having run before the
  // server answers.
  EXPECT_EQ(closes_, 1);
}
