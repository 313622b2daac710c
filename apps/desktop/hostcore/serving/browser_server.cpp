/*
 * Serves the interface and its command bridge over HTTP/1.1 on the loopback address. One thread
 * runs an epoll loop that owns the connections; a request is collected, checked and then answered
 * from the asset table or handed to the dispatcher. Command answers and event frames may come from
 * other threads, so they go through a locked mailbox that wakes the loop, and they name their
 * connection by id because it may be gone by then. bind() has to come before run(), and stop()
 * ends the loop from outside.
 */
#include "apps/desktop/hostcore/serving/browser_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apps/desktop/hostcore/serving/assets.hpp"
#include "core/base/js_json.hpp"
#include "core/base/json.hpp"
#include "core/bridge/dispatcher.hpp"

namespace quorel::host {

// Makes 64 hexadecimal digits out of 32 random bytes; the byte 0xA7 becomes "a7". getrandom may be
// interrupted or deliver less than asked, hence the loop. Any other error throws, so no token is
// made from a partly filled buffer.
std::string makeBridgeToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no system randomness for the bridge token");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
// Epoll events carry these two ids or a connection's id. Connection ids start at 2 and are not
// reused, unlike descriptors, so a late answer cannot reach a newer connection.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
// How long a connection being closed still swallows what its peer sends, so that the
// peer reads our answer instead of a reset.
constexpr auto kLinger = std::chrono::seconds(2);

// Looks at every byte even after a difference, so the time taken does not show how much of a guess
// was right. Only a different length returns early.
bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Finds a word in a comma-separated header value, ignoring case and surrounding spaces: "Upgrade,
// Keep-Alive" contains "keep-alive", while "keep-alive-x" does not. An empty list is one empty
// item and matches no real word.
bool containsToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// One answer with its headers, in one buffer so it leaves in one write.
std::string response(int status, const Headers& headers, std::string_view type, std::string_view body,
                     bool keepAlive, bool headOnly = false) {
  // Content-Length gives the size of the body even when headOnly leaves it out, so HEAD reports
  // what GET would send. The keepAlive flag here just writes the header; the same value must go to
  // reply() or send(), which do the closing.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!type.empty()) out.append("Content-Type: ").append(type).append("\r\n");
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out.append(body);
  return out;
}

std::string jsonReply(int status, const std::string& json, bool keepAlive, Headers extra = {}) {
  extra.emplace_back("Cache-Control", "no-store");
  return response(status, extra, "application/json", json, keepAlive);
}

std::string errorJson(const std::string& text) { return errorReplyJson(text); }

// Whole mebibytes are shown as such: 8388608 gives "8 MiB", 1500000 gives "1500000 bytes".
std::string sizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string sseFrame(const std::string& name, const std::string& payload) {
  // Payloads are single-line JSON; names come from our own event table.
  return "event: " + name + "\ndata: " + payload + "\n\n";
}

struct Request {
  std::string method, path;
  bool http10 = false;
  Headers headers;
  size_t contentLength = 0;
  bool keepAlive = true;

  // Gives the first field of that name, ignoring case, or null. The pointer leads into headers and
  // is good until the request is changed or replaced.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequals(k, name)) return &v;
    return nullptr;
  }
  size_t count(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
  }
};

// Parses the request line and headers (without the blank line). Empty on malformed input.
std::optional<Request> parseHead(std::string_view head) {
  Request r;
  // The last header line arrives without its line end, so an eol of npos marks the end of the head
  // here and in the loop below.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The first and last space frame the target. A line such as "GET /" has a single space, so both
  // positions agree and it is refused.
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  r.method = std::string(line.substr(0, s1));
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view version = line.substr(s2 + 1);
  if (version == "HTTP/1.0") {
    r.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }
  if (target.empty() || target.front() != '/' || r.method.empty()) return std::nullopt;
  r.path = std::string(target.substr(0, target.find_first_of("?#")));
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = h.find(':');
    // Folded continuation lines and nameless fields are refused, never guessed at.
    if (colon == std::string_view::npos || colon == 0 || h.front() == ' ' || h.front() == '\t') return std::nullopt;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
  }
  // HTTP/1.1 connections stay open unless the peer says "close"; HTTP/1.0 ones close unless it
  // says "keep-alive".
  const std::string* connection = r.header("Connection");
  r.keepAlive = r.http10 ? connection && containsToken(*connection, "keep-alive")
                         : !(connection && containsToken(*connection, "close"));
  // Two lengths would leave it open where the body ends, and two hosts which one was checked, so
  // repeats are refused even when they are equal.
  if (r.count("Content-Length") > 1 || r.count("Host") > 1) return std::nullopt;
  if (const std::string* cl = r.header("Content-Length")) {
    // Eighteen digits stay below 10^18 and fit in 64 bits, so stoull cannot overflow. Signs and
    // spaces inside the number are refused too.
    if (cl->empty() || cl->size() > 18 || cl->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    r.contentLength = std::stoull(*cl);
  }
  return r;
}

// What other threads hand to the loop: command answers and event frames. Shared with
// their callbacks, so a late answer after the server is gone lands here harmlessly.
struct Mailbox {
  std::mutex mu;
  int wakeFd = -1;
  // True from the first wake-up until the loop collects the mail, so a burst of frames costs one
  // write to the eventfd.
  bool signalled = false;
  std::vector<std::pair<uint64_t, std::string>> answers;
  std::unordered_map<uint64_t, std::string> streams;  // pending frames per open stream
  // Streams that missed a frame. The loop closes them, because the client could not notice the
  // gap.
  std::unordered_set<uint64_t> overflowed;
  size_t maxBacklog = 0;

  Mailbox() : wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd < 0) throw std::runtime_error("browser mode: no eventfd");
  }
  // Callbacks hold the mailbox through a shared_ptr, so the descriptor stays open until the last
  // of them is gone and a late signal() still has a valid target.
  ~Mailbox() { ::close(wakeFd); }
  // Called with mu held.
  void signal() {
    if (signalled) return;
    signalled = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }
  void answer(uint64_t conn, std::string bytes) {
    std::lock_guard lk(mu);
    answers.emplace_back(conn, std::move(bytes));
    signal();
  }
  // Frames for a stream that is no longer registered are dropped. With a backlog limit of 100 and
  // 80 bytes pending, a frame of 30 is not added and marks the stream as overflowed.
  void frame(uint64_t conn, const std::string& text) {
    std::lock_guard lk(mu);
    auto it = streams.find(conn);
    if (it == streams.end()) return;
    if (it->second.size() + text.size() > maxBacklog) {
      overflowed.insert(conn);
    } else {
      it->second += text;
    }
    signal();
  }
};

enum class State {
  Head,    // waiting for (the rest of) a request's headers
  Body,    // receiving an authorised request's body
  Busy,    // the dispatcher has the call
  Stream,  // an event stream
  Linger,  // answered and closing: output flushed, then input swallowed until the peer closes
};

// One client connection, touched by the loop thread alone. out is emptied as soon as its last byte
// is sent, so an empty out means nothing is pending.
struct Conn {
  int fd = -1;
  uint64_t id = 0;
  State state = State::Head;
  bool proven = false;      // has shown the token
  bool closing = false;     // close (lingering) once the output is out
  std::string in;
  size_t scanned = 0;       // bytes of `in` already searched for the end of the headers
  std::string out;
  size_t outOff = 0;
  Request req;
  Clock::time_point since;       // entered its current wait; the oldest waiting one is dropped first
  Clock::time_point deadline;    // what happens then depends on the state
  Clock::time_point lastWrite;   // progress of a pending answer
  // 0 while no event sink is registered; close() relies on this to know whether there is one to
  // remove.
  int sinkId = 0;
};

}  // namespace

// The dispatcher and the asset table are held by reference and must outlive the server. While the
// loop runs, other threads reach it through mail and stopping; the remaining members have no lock.
struct BrowserServer::Impl {
  Dispatcher& dispatcher;
  const AssetTable& assets;
  std::string token;
  BrowserServerLimits limits;
  std::shared_ptr<Mailbox> mail = std::make_shared<Mailbox>();
  std::atomic<bool> stopping{false};
  int listenFd = -1;
  int epfd = -1;
  int port = 0;
  uint64_t nextId = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  // Connections whose last read used up its share. The socket may hold more bytes that epoll will
  // not report again, so the loop has to come back by itself.
  std::unordered_set<uint64_t> readAgain;

  Impl(Dispatcher& d, const AssetTable& a, std::string t, BrowserServerLimits l)
      : dispatcher(d), assets(a), token(std::move(t)), limits(l) {
    mail->maxBacklog = limits.maxStreamBacklog;
  }
  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
  }

  // ---- connections

  void accept() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: make room from the peers that have not shown the token.
        if ((errno == EMFILE || errno == ENFILE) && dropOldestUnproven()) continue;
        // Nothing left to accept, or an error that ends this round. The listening socket is
        // level-triggered, so clients still waiting are reported by the next epoll_wait.
        return;
      }
      // At either limit an unproven connection makes way for the new one. If none can be dropped
      // the newcomer is closed; connections that have shown the token are never given up for it.
      size_t unproven = 0;
      for (const auto& [_, c] : conns) unproven += !c->proven;
      if ((unproven >= limits.maxUnproven || conns.size() >= limits.maxConnections) && !dropOldestUnproven()) {
        ::close(fd);
        continue;
      }
      int one = 1;
      // Headers and body leave in one write; with Nagle on, a delayed ACK would hold the tail.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = nextId++;
      c->since = c->lastWrite = Clock::now();
      c->deadline = c->since + limits.idleUnproven;
      epoll_event ev{};
      // Both directions are registered once and edge-triggered. After a send that would block, the
      // socket becoming writable raises a new event, so the registration never has to change.
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      // An id instead of a pointer: if an earlier event of the same batch closed the connection,
      // the lookup finds nothing and the stale event is skipped.
      ev.data.u64 = c->id;
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      conns.emplace(c->id, std::move(c));
    }
  }

  // Drops the unproven connection that has waited longest for its request (or that was
  // answered and is closing anyway). False when all are mid-answer.
  bool dropOldestUnproven() {
    Conn* oldest = nullptr;
    for (const auto& [_, c] : conns) {
      bool waiting = (c->state == State::Head && c->out.empty()) || c->state == State::Linger;
      if (!c->proven && waiting && (!oldest || c->since < oldest->since)) oldest = c.get();
    }
    if (!oldest) return false;
    close(*oldest);
    return true;
  }

  // Destroys c, so callers must not touch it afterwards. The sink is removed first, before mu is
  // taken, so the mailbox is not locked while the dispatcher is called. A frame that still arrives
  // later finds no stream and is dropped.
  void close(Conn& c) {
    if (c.sinkId) {
      dispatcher.removeSink(c.sinkId);
      std::lock_guard lk(mail->mu);
      mail->streams.erase(c.id);
      mail->overflowed.erase(c.id);
    }
    // Copied because erase destroys the connection that holds the original.
    const uint64_t id = c.id;
    ::close(c.fd);  // also leaves the epoll set
    conns.erase(id);
  }

  // ---- output

  // Returns false when the connection was closed (c is gone then).
  bool send(Conn& c, std::string bytes, bool keepAlive = true) {
    // Adding to output that is already waiting does not count as progress; otherwise regular
    // frames would keep a peer that reads nothing from ever timing out.
    if (c.out.empty()) c.lastWrite = Clock::now();
    c.out += bytes;
    if (!keepAlive) c.closing = true;
    return flush(c);
  }

  // Returns false when the connection was closed.
  bool flush(Conn& c) {
    // Sends as much as the socket takes. On EAGAIN the rest stays in out until epoll reports the
    // socket writable. MSG_NOSIGNAL turns a vanished peer into an error instead of a signal that
    // would end the process.
    while (c.outOff < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        close(c);
        return false;
      }
      c.outOff += static_cast<size_t>(n);
      c.lastWrite = Clock::now();
    }
    c.out.clear();
    c.outOff = 0;
    // Only once all output is gone does the sending side shut, while input is still read and
    // discarded. The state check keeps later calls from extending the linger time.
    if (c.closing && c.state != State::Linger) {
      c.state = State::Linger;
      c.deadline = Clock::now() + kLinger;
      ::shutdown(c.fd, SHUT_WR);
    }
    return true;
  }

  // An answer that completes a request; the connection then waits for the next one.
  void reply(Conn& c, std::string bytes, bool keepAlive) {
    // The state must already be Head for the idle time to start. Callers coming from a body or a
    // running command therefore reset it first. A failed send skips the rest because c is gone.
    if (send(c, std::move(bytes), keepAlive) && c.state == State::Head) waitForNext(c);
  }

  // ---- input

  void readable(Conn& c) {
    char buf[65536];
    // Epoll reports new input once (edge-triggered); what is left after this turn's share
    // is read on the next turn, so one fast sender cannot hold the loop.
    size_t share = size_t{1} << 20;
    for (;;) {
      if (share == 0) {
        readAgain.insert(c.id);
        break;
      }
      ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, share), 0);
      if (n == 0) return close(c);  // the peer went: a stream's sink goes with it
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return close(c);
      }
      share -= static_cast<size_t>(n);
      // Such input is still read, because otherwise the peer's close would go unnoticed; its bytes
      // are thrown away.
      if (c.state == State::Linger || c.state == State::Stream || c.closing) continue;  // nothing to hear
      // The time for headers starts with a request's first bytes and is not renewed by later ones,
      // so sending one byte at a time gains nothing. A body is treated differently: each piece
      // that arrives restarts its stall time.
      if (c.state == State::Head && c.in.empty()) c.deadline = Clock::now() + limits.headerTime;
      c.in.append(buf, static_cast<size_t>(n));
      if (c.state == State::Body) c.deadline = Clock::now() + limits.stall;
      // Nobody pipelines past an unanswered call; a peer that does is not the page.
      if (c.state == State::Busy && c.in.size() > limits.maxHeader) return close(c);
      // A little more than the body may arrive, up to the size of one further request head, which
      // stays in the buffer for later.
      if (c.state == State::Body && c.in.size() > c.req.contentLength + limits.maxHeader) return close(c);
    }
    process(c);
  }

  // Handles complete requests in `in` until one needs more bytes or an answer from elsewhere.
  void process(Conn& c) {
    // Each step below may close the connection and destroy c. The loop therefore looks the id up
    // before it touches c again.
    const uint64_t id = c.id;
    while (conns.count(id)) {
      if (c.state == State::Body) {
        // The body may already be partly or wholly in the buffer, having arrived together with the
        // headers.
        if (c.in.size() < c.req.contentLength) return;
        std::string body = c.in.substr(0, c.req.contentLength);
        c.in.erase(0, c.req.contentLength);
        // Afterwards the state decides: a call answered at once leaves Head and the next buffered
        // request is handled, while Busy ends the loop at the check below.
        bridgeCall(c, body);
        continue;
      }
      if (c.state != State::Head || c.closing) return;
      // The blank line can be split between two reads, so the search steps back three bytes: after
      // 100 scanned bytes it resumes at 97 and still finds an ending that began there.
      size_t end = c.in.find("\r\n\r\n", c.scanned > 3 ? c.scanned - 3 : 0);
      if (end == std::string::npos) {
        c.scanned = c.in.size();
        if (c.in.size() > limits.maxHeader)
          reply(c, response(431, {}, "text/plain", "Request headers too large", false), false);
        return;
      }
      // The limit has to be checked here too, since an oversized head can arrive complete in one
      // read.
      if (end > limits.maxHeader) return reply(c, response(431, {}, "text/plain", "Request headers too large", false), false);
      auto req = parseHead(std::string_view(c.in).substr(0, end));
      // Removes the head with its blank line, so a body would start at index 0 of the buffer.
      c.in.erase(0, end + 4);
      c.scanned = 0;
      if (!req) return reply(c, response(400, {}, "text/plain", "Malformed request", false), false);
      c.req = std::move(*req);
      route(c);
    }
  }

  // ---- requests

  bool hostAllowed(const Request& r) const {
    const std::string* host = r.header("Host");
    std::string p = std::to_string(port);
    return host && (*host == "127.0.0.1:" + p || *host == "localhost:" + p);
  }

  // Empty when allowed; otherwise the answer to send.
  std::optional<std::string> refusal(const Request& r, bool keepAlive) const {
    std::string p = std::to_string(port);
    // A missing Origin passes, since browsers leave it out of some same-origin requests and other
    // clients may not send it. The token is demanded either way.
    const std::string* origin = r.header("Origin");
    if (origin && *origin != "http://127.0.0.1:" + p && *origin != "http://localhost:" + p)
      return jsonReply(403, errorJson("Forbidden origin"), keepAlive);
    const std::string* site = r.header("Sec-Fetch-Site");
    // "none" is what browsers send when the user opened the address directly, not from a page.
    if (site && *site != "same-origin" && *site != "none") return jsonReply(403, errorJson("Forbidden origin"), keepAlive);
    const std::string* auth = r.header("Authorization");
    // The prefix test comes first, so substr(7) starts just after "Bearer " and cannot run past
    // the end.
    if (!auth || !auth->starts_with("Bearer ") || !constantTimeEquals(auth->substr(7), token))
      return jsonReply(401, errorJson("Missing or wrong bridge token"), keepAlive, {{"WWW-Authenticate", "Bearer"}});
    return std::nullopt;
  }

  // Checks go from the host to the origin and token and then to the form of the request, so a
  // caller without the token learns nothing about the later rules. A bridge call leaves here in
  // state Body; process() goes on with it as soon as the body is complete.
  void route(Conn& c) {
    const Request& r = c.req;
    // A refused request's body is never read, so the connection cannot carry another.
    const bool hasBody = r.contentLength > 0 || r.header("Transfer-Encoding");
    const bool keep = r.keepAlive && !hasBody;
    if (!hostAllowed(r)) return reply(c, response(403, {}, "text/plain", "Forbidden host", keep), keep);
    const bool isGet = r.method == "GET" || r.method == "HEAD";

    if (r.path == "/__bridge/invoke" || r.path == "/__bridge/emit") {
      if (r.method != "POST")
        return reply(c, jsonReply(405, errorJson("Bridge commands must be sent with POST"), keep, {{"Allow", "POST"}}),
                    keep);
      if (auto no = refusal(r, keep)) return reply(c, *no, keep);
      // Set as soon as the token matched, even if the request is refused below. From here on the
      // connection gets the longer-term treatment: it is not dropped for newcomers and idles under
      // idleProven.
      c.proven = true;
      if (r.header("Transfer-Encoding"))
        return reply(c, jsonReply(411, errorJson("Bridge requests need a Content-Length"), false), false);
      const std::string* ct = r.header("Content-Type");
      // The type must end there or go on with a semicolon: "application/json; charset=utf-8"
      // passes, "application/jsonl" does not.
      if (!ct || !(*ct == "application/json" || ct->starts_with("application/json;")))
        return reply(c,
                    jsonReply(415,
                              errorJson(r.path == "/__bridge/emit" ? "Events must be sent as application/json"
                                                                   : "Commands must be sent as application/json"),
                              keep),
                    keep);
      if (r.contentLength > limits.maxBody)
        return reply(c,
                    jsonReply(413,
                              errorJson("Request body too large: the bridge accepts at most " +
                                        sizeText(limits.maxBody)),
                              false),
                    false);
      // A client that asks this way may hold its body back until it hears the interim answer. It
      // goes through send() because the request is not finished and no idle time should start.
      if (const std::string* expect = r.header("Expect"); expect && iequals(*expect, "100-continue"))
        if (!send(c, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      c.state = State::Body;
      c.deadline = Clock::now() + limits.stall;
      return;
    }
    if (r.path == "/__bridge/events") {
      if (r.method != "GET")
        return reply(c, jsonReply(405, errorJson("The event stream is read with GET"), keep, {{"Allow", "GET"}}), keep);
      if (auto no = refusal(r, keep)) return reply(c, *no, keep);
      c.proven = true;
      return openStream(c);
    }
    // Other paths under the bridge prefix end here, so they never reach the asset lookup, which
    // would answer them with the index page.
    if (r.path.starts_with("/__bridge/")) {
      if (isGet)
        return reply(c, jsonReply(405, errorJson("Bridge commands must be sent with POST"), keep, {{"Allow", "POST"}}),
                    keep);
      return reply(c, jsonReply(404, errorJson("No such bridge path"), keep), keep);
    }
    if (!isGet) return reply(c, response(405, {{"Allow", "GET, HEAD"}}, "text/plain", "Method not allowed", keep), keep);
    serveAsset(c, r.method == "HEAD", keep);
  }

  void serveAsset(Conn& c, bool headOnly, bool keep) {
    // The lookup falls back to the index page, so an unknown path normally answers 200 with HTML.
    // The 404 is left for a table without an index or an entry that does not decompress.
    auto a = assets.lookup(c.req.path);
    if (!a) return reply(c, response(404, {}, "text/plain", "Not found", keep, headOnly), keep);
    Headers h{{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}};
    if (a->isHtml) {
      h.emplace_back("Content-Security-Policy", std::string(contentSecurityPolicy()));
      // The browser may keep the page but has to ask again before using it.
      h.emplace_back("Cache-Control", "no-cache");
    }
    reply(c, response(200, h, a->mediaType, a->body, keep, headOnly), keep);
  }

  void waitForNext(Conn& c) {
    if (c.closing) return;
    c.since = Clock::now();
    c.deadline = c.since + (c.proven ? limits.idleProven : limits.idleUnproven);
    // Bytes already buffered belong to the next request. readable() starts the header time only
    // for an empty buffer, so that limit has to be applied here.
    if (!c.in.empty()) c.deadline = std::min(c.deadline, c.since + limits.headerTime);
  }

  void bridgeCall(Conn& c, const std::string& text) {
    // The body has been read completely, so unlike in route() it does not stand in the way of
    // another request.
    const bool keep = c.req.keepAlive;
    // Set first so that the error answers below start the idle time; the paths that wait for a
    // command change it to Busy.
    c.state = State::Head;
    // A command that reads its arguments as text (a page body of megabytes) gets them
    // unparsed; the worker that runs it parses what it must.
    if (auto call = c.req.path != "/__bridge/emit" ? dispatcher.textCall(text) : std::nullopt) {
      c.state = State::Busy;
      // A command may take as long as it needs. The connection still ends if the peer closes it or
      // sends too much meanwhile.
      c.deadline = Clock::time_point::max();
      // The callback holds the mailbox, the id and the flag, but neither c nor the server. It may
      // run on another thread, after the connection has closed, or before invoke() returns; in
      // each case it just queues the answer.
      dispatcher.invoke(call->first, std::move(call->second), [mail = mail, id = c.id, keep](CommandResult r) {
        mail->answer(id, jsonReply(200, replyJson(std::move(r)), keep));
      });
      return;
    }
    Json body;
    try {
      body = parseJson(text);
    } catch (const std::exception& e) {
      return reply(c, jsonReply(400, errorJson(std::string("Bridge request is not JSON: ") + e.what()), keep), keep);
    }
    if (c.req.path == "/__bridge/emit") {
      if (!body.is_object() || !body.contains("event") || !body["event"].is_string())
        return reply(c, jsonReply(400, errorJson("Expected {\"event\": NAME, \"payload\": ...}"), keep), keep);
      // A missing payload is passed on as null.
      Json payload = body.contains("payload") ? body["payload"] : Json();
      std::string err = dispatcher.receivePageEvent(body["event"].get<std::string>(), jsStringify(payload));
      // An event the dispatcher turns down still answers 200, with its text in the error reply;
      // status 400 is kept for requests of the wrong form.
      return reply(c, jsonReply(200, err.empty() ? std::string(R"({"ok":true})") : errorJson(err), keep), keep);
    }
    if (!body.is_object() || !body.contains("command") || !body["command"].is_string())
      return reply(c, jsonReply(400, errorJson("Expected {\"command\": NAME, \"args\": {...}}"), keep), keep);
    Json args = body.contains("args") ? body["args"] : Json::object();
    c.state = State::Busy;
    c.deadline = Clock::time_point::max();
    // Asynchronous commands answer from a worker; the loop picks the answer up from the mailbox.
    dispatcher.invoke(body["command"].get<std::string>(), args,
                      [mail = mail, id = c.id, keep](CommandResult r) {
                        mail->answer(id, jsonReply(200, replyJson(std::move(r)), keep));
                      });
  }

  void openStream(Conn& c) {
    c.state = State::Stream;
    c.deadline = Clock::now() + limits.streamKeepAlive;
    {
      std::lock_guard lk(mail->mu);
      // The entry has to exist before the sink does, because frame() drops text for unknown ids
      // and the first event may come at once. Frames cannot overtake the response head: they wait
      // in the mailbox until this thread gets to deliverMail().
      mail->streams.emplace(c.id, std::string());
    }
    c.sinkId = dispatcher.addSink([mail = mail, id = c.id](const std::string& name, const std::string& payload) {
      mail->frame(id, sseFrame(name, payload));
    });
    // Delimited by the close: the stream has no length and is never followed by another answer.
    send(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n: connected\n\n");
  }

  // ---- the loop's own chores

  void deliverMail() {
    // The eventfd is emptied before signalled is cleared. The other way round, a wake-up arriving
    // in between would be swallowed here while signalled stayed true, and later mail would no
    // longer wake the loop.
    uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(mail->wakeFd, &n, sizeof n);
    std::vector<std::pair<uint64_t, std::string>> answers;
    std::vector<std::pair<uint64_t, std::string>> frames;
    std::unordered_set<uint64_t> overflowed;
    {
      // Everything is moved out under the lock and handled after its release. close() takes the
      // same mutex, so calling it from inside this block would deadlock.
      std::lock_guard lk(mail->mu);
      mail->signalled = false;
      answers.swap(mail->answers);
      for (auto& [id, text] : mail->streams)
        if (!text.empty()) frames.emplace_back(id, std::move(text)), text.clear();
      overflowed.swap(mail->overflowed);
    }
    for (auto& [id, bytes] : answers) {
      auto it = conns.find(id);
      if (it == conns.end() || it->second->state != State::Busy) continue;  // the peer left meanwhile
      Conn& c = *it->second;
      // reply() starts the idle time only in state Head, and process() needs the same state to
      // take the next request.
      c.state = State::Head;
      reply(c, std::move(bytes), c.req.keepAlive);
      // Input that came in while the command ran is already in the buffer and raises no new event,
      // so it is handled now.
      if (conns.count(id)) process(c);
    }
    for (auto& [id, text] : frames) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      // Text already moved to the connection counts as well: with a limit of 100, 70 unsent bytes
      // and 40 new ones close the stream.
      if (overflowed.count(id) || c.out.size() - c.outOff + text.size() > limits.maxStreamBacklog) {
        close(c);
        continue;
      }
      send(c, std::move(text));
    }
    // Catches streams without pending text, for example when a single frame was larger than the
    // whole backlog. Those closed just above are no longer found.
    for (uint64_t id : overflowed)
      if (auto it = conns.find(id); it != conns.end()) close(*it->second);
  }

  void sweep() {
    const auto now = Clock::now();
    // Collected first because close() removes entries from conns, which must not happen during the
    // iteration.
    std::vector<uint64_t> due;
    // While an answer is in flight only its progress counts; otherwise the state's deadline.
    for (const auto& [id, c] : conns)
      if (c->outOff < c->out.size() ? now - c->lastWrite >= limits.stall : now >= c->deadline) due.push_back(id);
    for (uint64_t id : due) {
      Conn& c = *conns.at(id);
      // A quiet stream is not overdue but gets a comment line, which event stream readers ignore.
      // A stream with unsent output is here because it stalled, and is closed. The new deadline is
      // set before sending, since send() may destroy c.
      if (c.state == State::Stream && c.out.empty()) {
        c.deadline = now + limits.streamKeepAlive;
        send(c, ": keep-alive\n\n");
      } else {
        close(c);  // slow headers, an idle or stalled peer, or a lingering close that is over
      }
    }
  }

  void loop() {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) throw std::runtime_error("browser mode: no epoll");
    epoll_event ev{};
    // Neither the listening socket nor the eventfd is edge-triggered, so both are reported again
    // as long as something is left in them.
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, listenFd, &ev);
    ev.data.u64 = kWakeId;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, mail->wakeFd, &ev);
    auto lastSweep = Clock::now();
    epoll_event events[64];
    while (!stopping.load()) {
      // Taken as a copy because readable() may put the same connection back for the following
      // turn. With such work waiting epoll only polls; otherwise it sleeps up to 100 ms, so the
      // sweep still runs on a quiet server.
      std::vector<uint64_t> again(readAgain.begin(), readAgain.end());
      readAgain.clear();
      int n = ::epoll_wait(epfd, events, 64, again.empty() ? 100 : 0);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kListenId) {
          accept();
        } else if (id == kWakeId) {
          deliverMail();
        } else if (auto it = conns.find(id); it != conns.end()) {
          Conn& c = *it->second;
          // Output goes first, and a failed flush has destroyed c, so its input must not be read.
          if ((events[i].events & EPOLLOUT) && !flush(c)) continue;
          // Hang-ups and errors take the same way: recv then returns the remaining bytes, the end
          // or the error, and readable() closes the connection.
          if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(c);
        }
      }
      for (uint64_t id : again)
        if (auto it = conns.find(id); it != conns.end()) readable(*it->second);
      if (Clock::now() - lastSweep >= std::chrono::milliseconds(100)) {
        sweep();
        lastSweep = Clock::now();
      }
    }
    while (!conns.empty()) close(*conns.begin()->second);
    ::close(epfd);
    epfd = -1;
  }
};

BrowserServer::BrowserServer(Dispatcher& d, const AssetTable& a, std::string token, BrowserServerLimits limits)
    : impl_(std::make_unique<Impl>(d, a, std::move(token), limits)) {}

BrowserServer::~BrowserServer() = default;

// Port 0 lets the system choose, and getsockname then reports the number, which the host and
// origin checks and url() depend on. Only the loopback address is bound, so other machines cannot
// connect.
int BrowserServer::bind(int port) {
  auto fail = [&] { throw std::runtime_error("Could not listen on 127.0.0.1:" + std::to_string(port)); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail();
  // Allows a restart on the same port while old connections still sit in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    fail();
  }
  // The previous socket is given up only after the new one listens; a failed call leaves the old
  // one and its port in place.
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  return impl_->port;
}

void BrowserServer::run() {
  if (impl_->listenFd < 0) throw std::runtime_error("browser mode: run() before bind()");
  impl_->loop();
}

void BrowserServer::stop() {
  // The flag is set before the wake-up, so the loop sees it when it returns from epoll_wait. It is
  // not cleared again, so a later run() would end at once.
  impl_->stopping = true;
  std::lock_guard lk(impl_->mail->mu);
  impl_->mail->signal();
}

int BrowserServer::port() const { return impl_->port; }

std::string BrowserServer::url() const {
  // Browsers do not send the part after "#" to a server, so the token stays out of the request
  // line; the page has to read it and send it as a header.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

}  // namespace quorel::host
