/*
 * Exercises the sign-in listener over real loopback sockets as well as through its plain
 * functions. roundTrip() plays the browser, while Received collects what the callbacks deliver on
 * the listener's thread and lets the test wait for it. Expected answers are compared byte for
 * byte, either with oauthCallbackResponse() or with a header block built by head(). Tests that
 * expect a refused connection first poll activeCount() until the listener has ended.
 */
#include "apps/desktop/hostcore/signin/oauth_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

using namespace quorel;
using namespace quorel::host;
using namespace std::chrono_literals;

namespace {

int portOf(const std::string& redirectUri) {
  auto colon = redirectUri.find(':', 7);
  return std::stoi(redirectUri.substr(colon + 1));
}

// Sends raw bytes to the listener and returns everything it answers, or "refused".
std::string roundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "refused";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  // Reads until the listener shuts down its sending side, so the result holds the full answer.
  // Closing the socket afterwards also ends the listener's drain loop.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OAuthCallback> callbacks;
  int shown = 0;
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    // The predicate is tested before waiting, so a callback that arrived earlier is not missed.
    // The result is false if five seconds pass without enough of them.
    return cv.wait_for(lk, 5s, [&] { return callbacks.size() >= n; });
  }
};

// Repeats the header block literally, so a changed header, order or line ending fails the
// comparison.
std::string head(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

TEST(OAuthListener, Providers) {
  EXPECT_EQ(normalizeOAuthProvider(" GitHub "), "github");
  EXPECT_EQ(normalizeOAuthProvider("MICROSOFT"), "microsoft");
  EXPECT_EQ(normalizeOAuthProvider("facebook"), std::nullopt);
  OAuthCallbackListeners listeners(nullptr, nullptr, nullptr);
  try {
    listeners.start("facebook");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), kErrOAuthProvider);
  }
  // This listener is still waiting when the test ends. The destructor stops it within about one
  // 100 ms poll rather than after the default ten minutes.
  std::string uri = listeners.start(" GitHub ");
  EXPECT_EQ(uri, "http://127.0.0.1:" + std::to_string(portOf(uri)) + "/auth/oauth/github/callback");
}

TEST(OAuthListener, AnswerPages) {
  std::string ok = oauthCallbackResponse(true);
  std::string bad = oauthCallbackResponse(false);
  for (const auto& [answer, title, text] :
       {std::tuple{ok, "QuorelDocs sign-in complete", "You can close this browser window and continue in QuorelDocs."},
        std::tuple{bad, "QuorelDocs sign-in needs attention",
                   "QuorelDocs could not read this sign-in callback. Return to the app and try again."}}) {
    auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string body = answer.substr(split + 4);
    // Building the expected head from the measured body also proves that Content-Length is right.
    EXPECT_EQ(answer.substr(0, split + 4), head(body.size()));
    EXPECT_EQ(body.rfind("<!doctype html>", 0), 0u);
    for (const std::string& needle :
         {std::string("<html lang=\"en\">"), std::string("<meta charset=\"utf-8\">"), std::string("name=\"viewport\""),
          "<title>" + std::string(title) + "</title>", "<h1>" + std::string(title) + "</h1>",
          "<p>" + std::string(text) + "</p>", std::string("class=\"card\""), std::string("#111"),
          std::string("#f4f1eb"), std::string("max-width: 28rem"), std::string("border-radius: 18px")})
      EXPECT_NE(body.find(needle), std::string::npos) << needle;
  }
}

TEST(OAuthListener, StraysGetTheRejectedPageAndTheListenerKeepsWaiting) {
  Received got;
  OAuthCallbackListeners listeners(
      nullptr,
      [&](const OAuthCallback& cb) {
        std::lock_guard lk(got.mu);
        got.callbacks.push_back(cb);
        got.cv.notify_all();
      },
      [&] { ++got.shown; });
  int port = portOf(listeners.start("apple"));
  const std::string rejected = oauthCallbackResponse(false);
  // The requests down to the favicon fail for different reasons: another provider's path, a method
  // other than GET, a missing HTTP version, a line beyond 8192 bytes, and an unrelated path. They
  // share one port, which shows that a rejection does not end the listener.
  EXPECT_EQ(roundTrip(port, "GET /auth/oauth/google/callback?code=x&state=y HTTP/1.1\r\nHost: a\r\n\r\n"), rejected);
  EXPECT_EQ(roundTrip(port, "POST /auth/oauth/apple/callback?code=x&state=y HTTP/1.1\r\n\r\n"), rejected);
  EXPECT_EQ(roundTrip(port, "GET /auth/oauth/apple/callback?code=x\r\n\r\n"), rejected);
  EXPECT_EQ(roundTrip(port, "GET /auth/oauth/apple/callback?code=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"),
            rejected);
  EXPECT_EQ(roundTrip(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), rejected);
  EXPECT_TRUE(got.callbacks.empty());

  // The real callback still arrives: percent-decoding, "+" as space, the last of a repeated key.
  EXPECT_EQ(roundTrip(port,
                     "GET /auth/oauth/apple/callback?state=first&error=access_denied&error_description=User+said+%22no%22"
                     "&state=second&other=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            oauthCallbackResponse(true));
  ASSERT_TRUE(got.waitFor(1));
  // Read without the lock, which is fine because a listener delivers at most one callback before
  // it ends.
  const auto& cb = got.callbacks[0];
  EXPECT_EQ(cb.provider, "apple");
  EXPECT_EQ(cb.state, "second");
  EXPECT_EQ(cb.code, std::nullopt);
  EXPECT_EQ(cb.error, "access_denied");
  EXPECT_EQ(cb.errorDescription, "User said \"no\"");
  // The window is shown before the callback is delivered, so the count is already final once
  // waitFor() has returned.
  EXPECT_EQ(got.shown, 1);
  // One accepted callback closes the listener.
  for (int i = 0; i < 50 && listeners.activeCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  // The listener closes its socket before it counts as done, so a zero activeCount() makes the
  // refusal certain rather than a matter of timing.
  EXPECT_EQ(roundTrip(port, "GET /auth/oauth/apple/callback?code=c&state=s HTTP/1.1\r\n\r\n"), "refused");
}

TEST(OAuthListener, ExactAnswerAndEventForACode) {
  Received got;
  OAuthCallbackListeners listeners(nullptr, [&](const OAuthCallback& cb) {
    std::lock_guard lk(got.mu);
    got.callbacks.push_back(cb);
    got.cv.notify_all();
  }, nullptr);
  int port = portOf(listeners.start("google"));
  // The escape "%2F" in the code must arrive as '/', giving "4/0Ab". This listener has no function
  // for showing the window, so the test also covers an empty showMain.
  std::string answer = roundTrip(port, "GET /auth/oauth/google/callback?code=4%2F0Ab&state=st HTTP/1.1\r\n\r\n");
  std::string page = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_EQ(answer, head(page.size()) + page);
  EXPECT_NE(page.find("QuorelDocs sign-in complete"), std::string::npos);
  ASSERT_TRUE(got.waitFor(1));
  EXPECT_EQ(got.callbacks[0].code, "4/0Ab");
  EXPECT_EQ(got.callbacks[0].state, "st");
  EXPECT_EQ(got.callbacks[0].error, std::nullopt);
}

TEST(OAuthListener, EndsAtTheTimeLimit) {
  // The limits are 500 ms for the whole wait and 1000 ms for a single receive. No request is sent
  // before the deadline, so only the time limit can end this listener.
  OAuthCallbackListeners listeners(nullptr, nullptr, nullptr, OAuthCallbackListeners::Options{500ms, 1000ms});
  int port = portOf(listeners.start("microsoft"));
  EXPECT_EQ(listeners.activeCount(), 1u);
  // Allows up to 150 * 20 ms = 3 s, well above the 500 ms limit, so a slow machine does not fail
  // the test.
  for (int i = 0; i < 150 && listeners.activeCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(listeners.activeCount(), 0u);
  EXPECT_EQ(roundTrip(port, "GET /auth/oauth/microsoft/callback?code=c&state=s HTTP/1.1\r\n\r\n"), "refused");
}
