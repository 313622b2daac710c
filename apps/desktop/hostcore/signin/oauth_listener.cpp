/*
 * Opens a loopback HTTP socket for a sign-in, waits for the browser's redirect and passes its
 * query parameters to the owner. start() checks the provider, binds a port, hands a Listener to a
 * new thread running serve() and returns the redirect URI without waiting. serve() takes
 * connections one after another, lets parseOAuthCallbackRequest() judge the request line, and
 * answers with a page either way. The mutex mu_ guards the list of listeners, while the atomics
 * stopping_ and done carry signals between the owner and the threads. An ended listener stays in
 * the list until the next start() or the destructor joins it.
 */
#include "apps/desktop/hostcore/signin/oauth_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "apps/desktop/hostcore/log/native_log.hpp"
#include "apps/desktop/hostcore/files/rooted_fs.hpp"

namespace quorel::host {

namespace {
using Clock = std::chrono::steady_clock;

// Both arguments go into the markup unescaped, so callers must pass text that is already valid
// HTML.
std::string page(const char* title, const char* paragraph) {
  std::string t(title);
  return "<!doctype html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" + t + "</title>\n"
         "<style>\n"
         ":root { color-scheme: dark; }\n"
         "body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #111; "
         "color: #f4f1eb; font: 15px system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; }\n"
         ".card { max-width: 28rem; padding: 1.25rem 1.5rem; border: 1px solid rgba(255, 255, 255, 0.12); "
         "border-radius: 18px; background: rgba(255, 255, 255, 0.04); }\n"
         "h1 { margin: 0 0 0.5rem; font-size: 1rem; }\n"
         "p { margin: 0; color: rgba(244, 241, 235, 0.76); }\n"
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<div class=\"card\"><h1>" + t + "</h1><p>" + paragraph + "</p></div>\n"
         "</body>\n"
         "</html>\n";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding; malformed escapes stay as written.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // An escape becomes one byte: "%2F" gives 2 * 16 + 15 = 47, which is '/'. Advancing by two
      // keeps its hex digits out of the output.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // This waits for the whole string, because a multibyte character is spread over several escapes
  // and is incomplete after the first.
  return lossyUtf8(out);
}

}  // namespace

std::string oauthCallbackResponse(bool accepted) {
  std::string body = accepted ? page("QuorelDocs sign-in complete", "You can close this browser window and continue in QuorelDocs.")
                              : page("QuorelDocs sign-in needs attention",
                                     "QuorelDocs could not read this sign-in callback. Return to the app and try again.");
  // The status is 200 for a rejected callback too; only the page differs. The length is counted in
  // bytes, as Content-Length requires.
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Cache-Control: no-store\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Connection: close\r\n"
         "\r\n" +
         body;
}

std::optional<std::string> normalizeOAuthProvider(std::string_view provider) {
  size_t b = provider.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = provider.find_last_not_of(" \t\r\n\f\v");
  // For " GitHub ", b is 1 and e is 6, so six characters remain. The loop below lowers ASCII
  // letters only, which keeps the result independent of the locale.
  std::string p(provider.substr(b, e - b + 1));
  for (auto& c : p)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (p == "apple" || p == "github" || p == "google" || p == "microsoft") return p;
  return std::nullopt;
}

std::optional<OAuthCallback> parseOAuthCallbackRequest(std::string_view line, const std::string& provider) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < line.size() && parts.size() < 3) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) parts.emplace_back(line.substr(start, i - start));
  }
  if (parts.size() < 3 || parts[0] != "GET" || parts[2].rfind("HTTP/", 0) != 0) return std::nullopt;
  GError* err = nullptr;
  // The base exists only to resolve a target such as "/auth/...". G_URI_FLAGS_ENCODED keeps the
  // escapes in place, so a "%26" inside a value is not mistaken for a separator when the query is
  // split below.
  GUri* uri = g_uri_parse("http://127.0.0.1", G_URI_FLAGS_ENCODED, nullptr);
  GUri* resolved = uri ? g_uri_parse_relative(uri, parts[1].c_str(), G_URI_FLAGS_ENCODED, &err) : nullptr;
  if (uri) g_uri_unref(uri);
  if (resolved == nullptr) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  std::string path = g_uri_get_path(resolved) ? g_uri_get_path(resolved) : "";
  std::string query = g_uri_get_query(resolved) ? g_uri_get_query(resolved) : "";
  g_uri_unref(resolved);
  // The comparison is exact, so provider must already be normalized. A matching path without a
  // query is still accepted, with the optional fields left unset.
  if (path != "/auth/oauth/" + provider + "/callback") return std::nullopt;
  OAuthCallback cb;
  cb.provider = provider;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string_view pair(query.data() + pos, (amp == std::string::npos ? query.size() : amp) - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = formDecode(pair.substr(0, eq));
      // A name without '=' yields an empty string, which the receiver can tell apart from an
      // absent parameter. A repeated name overwrites the earlier value.
      std::string value = eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
      if (name == "code") cb.code = value;
      if (name == "state") cb.state = value;
      if (name == "error") cb.error = value;
      if (name == "error_description") cb.errorDescription = value;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return cb;
}

struct OAuthCallbackListeners::Listener {
  int fd = -1;
  std::string provider;
  std::thread thread;
  // Set by the listener's thread as its very last step, so whoever sees it true can join with
  // hardly any wait.
  std::atomic<bool> done{false};
};

OAuthCallbackListeners::OAuthCallbackListeners(const NativeLog* log, OnCallback onCallback,
                                               std::function<void()> showMain, Options options)
    : log_(log), onCallback_(std::move(onCallback)), showMain_(std::move(showMain)), options_(options) {}

OAuthCallbackListeners::~OAuthCallbackListeners() {
  stopping_ = true;
  std::list<std::unique_ptr<Listener>> all;
  {
    std::lock_guard lk(mu_);
    // The list is emptied under the lock but joined outside it, so a callback still running can
    // call activeCount() without a deadlock.
    all.swap(listeners_);
  }
  for (auto& l : all)
    if (l->thread.joinable()) l->thread.join();
}

size_t OAuthCallbackListeners::activeCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : listeners_) n += l->done ? 0 : 1;
  return n;
}

std::string OAuthCallbackListeners::start(const std::string& rawProvider) {
  auto provider = normalizeOAuthProvider(rawProvider);
  if (!provider) throw std::runtime_error(kErrOAuthProvider);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname() then writes the chosen one back into
  // addr for the redirect URI.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::strerror(e));
  }
  std::string redirectUri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/auth/oauth/" + *provider +
                            "/callback";
  auto l = std::make_unique<Listener>();
  l->fd = fd;
  l->provider = *provider;
  Listener* raw = l.get();
  {
    std::lock_guard lk(mu_);
    // Finished listeners are collected here; their threads have ended or are ending.
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if ((*it)->done) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
    listeners_.push_back(std::move(l));
    // The thread is started under the lock because a quick listener could set done before this
    // assignment finishes, and another start() would then erase an entry whose thread is not yet
    // stored. The raw pointer stays valid because the list owns the object through a unique_ptr.
    raw->thread = std::thread([this, raw] { serve(*raw); });
  }
  if (log_) log_->append("info", "auth", "Started desktop OAuth loopback callback listener");
  return redirectUri;
}

void OAuthCallbackListeners::serve(Listener& l) {
  // Fixed once, so rejected requests do not extend the wait.
  const auto deadline = Clock::now() + options_.waitLimit;
  for (;;) {
    if (stopping_) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{l.fd, POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop notice stopping_ soon, even with minutes left
    // before the deadline.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    // The listening socket is non-blocking, so a connection that vanished after poll() gives
    // EAGAIN here instead of blocking. The accepted socket does block, bounded by the timeouts set
    // next.
    int conn = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
    // applies to a single recv() or send(), not to the whole request.
    tv.tv_sec = options_.receiveTimeout.count() / 1000;
    tv.tv_usec = (options_.receiveTimeout.count() % 1000) * 1000;
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // The request line only, and never more than 8 KiB of it.
    std::string line;
    bool complete = false;
    char buf[1024];
    while (line.size() <= kMaxRequestLine) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      if (auto lf = line.find('\n'); lf != std::string::npos) {
        line.resize(lf);
        // The length is checked again because the last read can pass the limit: with 8192 bytes
        // held, another 1024 are still read, and the line feed may lie among them.
        complete = line.size() <= kMaxRequestLine;
        break;
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<OAuthCallback> cb;
    if (complete) cb = parseOAuthCallbackRequest(line, l.provider);

    std::string answer = oauthCallbackResponse(cb.has_value());
    size_t sent = 0;
    while (sent < answer.size()) {
      // MSG_NOSIGNAL turns a connection closed by the browser into an error return instead of a
      // SIGPIPE. A failed send does not hold back an accepted callback.
      ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Read what is left of the request before closing, so the browser gets the page
    // rather than a connection reset.
    ::shutdown(conn, SHUT_WR);
    timeval drain{0, 200'000};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &drain, sizeof drain);
    // Ends when the peer closes, after 200 ms of silence, or once 64 KiB are read.
    for (size_t drained = 0; drained < 65536;) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    ::close(conn);

    if (cb) {
      try {
        if (showMain_) showMain_();
        if (onCallback_) onCallback_(*cb);
      } catch (...) {
        // The browser has its answer; a failing receiver must not take the process down.
      }
      break;
    }
  }
  ::close(l.fd);
  l.fd = -1;
  // Must follow the close: the tests take an activeCount() of zero to mean that the port refuses
  // connections.
  l.done = true;
}

}  // namespace quorel::host
