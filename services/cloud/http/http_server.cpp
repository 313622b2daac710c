/*
 * Serves HTTP with one epoll thread and a pool of workers. The event thread accepts connections,
 * parks quiet ones and hands a readable one to a worker, which reads the head, asks the pre-route
 * hook and the stream matcher, and otherwise lets cpp-httplib answer. Accepted event streams go
 * back to the event thread, the one thread that touches streams_ while the loop runs; others reach
 * it through commands_ and the eventfd. A connection has one owner at a time, parked_ or a worker.
 * Hooks and routes are read without a lock, so they must be set before start().
 */
#include "services/cloud/http/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quorel::cloud {
namespace {

// Timeouts use this steady clock, so setting the system time neither shortens nor stretches them.
// A stream's closeAtMs is the exception and is wall-clock time.
std::int64_t monoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A code not listed, such as an injected 418, still gets a phrase, so the status line keeps its
// usual form.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Sends everything on a non-blocking socket or returns false. The deadline is fixed once for all
// waits together: after 3 of 5 seconds spent waiting, the next poll gets at most 2. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const char* data, std::size_t size, int timeoutMs) {
  std::size_t done = 0;
  const auto deadline = monoMs() + timeoutMs;
  while (done < size) {
    const auto n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = deadline - monoMs();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string renderDirect(const DirectResponse& r, bool eventStream) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  head += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  // A stream's length is not known in advance, so its head has no Content-Length and r.body is
  // left out. Other answers announce the close, since the callers close the socket after sending
  // them.
  if (eventStream) {
    head += "Cache-Control: no-store\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
    return head;
  }
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + r.body;
}

// Epoll cookies: the two fixed descriptors, connection pointers (even, never 0 or 2) and
// stream ids shifted left with the low bit set.
constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kWakeTag = 2;
// Id 5 becomes 11, and the loop gets it back with 11 >> 1. The low bit tells it from a connection
// pointer, which is even.
std::uint64_t streamTag(std::uint64_t id) { return (id << 1) | 1u; }

}  // namespace

std::string percentDecode(const std::string& text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both hex digits are checked first, so stoi cannot throw. "%41" becomes "A", while a cut-off
    // "%4" or a "%zz" is kept as it stands.
    if (c == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

httplib::Params parseQueryString(const std::string& query) {
  httplib::Params params;
  std::size_t start = 0;
  // At the last part `end` equals the size, so `start` becomes size + 1 and the loop ends. Empty
  // parts are skipped: "a=1&&b" gives a=1 and b with an empty value.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const auto part = query.substr(start, end - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string::npos) {
        params.emplace(percentDecode(part, true), "");
      } else {
        // Split at the first "=" before decoding, so an encoded separator stays data: "k=a%3Db"
        // gives k the value "a=b".
        params.emplace(percentDecode(part.substr(0, eq), true), percentDecode(part.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return params;
}

std::string RequestHead::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// One client connection, held by raw pointer and freed by its current owner. `buf` holds bytes
// received but not yet consumed, which may include the start of a following request.
struct HttpServer::Conn {
  int fd = -1;
  std::string buf;
  std::size_t requests = 0;
  // Steady-clock time from which the current head's timeout counts.
  std::int64_t headStartMs = 0;
  std::string remoteAddr;
  int remotePort = 0;
  std::string localAddr;
  int localPort = 0;
};

// One event stream, used by the event thread. An fd of -1 marks a stream whose socket flushStream
// has already closed and whose entry is still to be removed.
struct HttpServer::Stream {
  std::uint64_t id = 0;
  int fd = -1;
  std::string out;
  // Bytes at the front of `out` that are already sent.
  std::size_t outOffset = 0;
  std::int64_t closeAtMs = 0;  // wall-clock ms, 0 = never
  std::int64_t lastWriteMono = 0;
  // Whether EPOLLOUT is registered at the moment, so epoll is called just when that changes.
  bool wantWrite = false;
  char tag = 's';
};

// A request from another thread to the event thread. fd and closeAtMs matter for Adopt alone; Send
// and Close pass placeholders.
struct HttpServer::LoopCommand {
  enum Kind { Adopt, Send, Close } kind;
  std::uint64_t id = 0;
  int fd = -1;
  std::int64_t closeAtMs = 0;
  std::string bytes;
};

namespace {

// The worker's view of one connection, as cpp-httplib reads and writes it: the bytes
// already buffered for the connection are read first (the head was read before routing).
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::string& buffer, std::string remoteAddr, int remotePort, std::string localAddr,
             int localPort, int readTimeoutMs, int writeTimeoutMs)
      : fd_(fd), buf_(buffer), remoteAddr_(std::move(remoteAddr)), remotePort_(remotePort),
        localAddr_(std::move(localAddr)), localPort_(localPort), readTimeoutMs_(readTimeoutMs),
        writeTimeoutMs_(writeTimeoutMs) {}

  bool is_readable() const override {
    // Bytes already in the buffer are invisible to poll, so they have to be counted first.
    if (offset_ < buf_.size()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, readTimeoutMs_) > 0;
  }
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, writeTimeoutMs_) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < buf_.size()) {
      const auto n = std::min(size, buf_.size() - offset_);
      std::memcpy(ptr, buf_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    // The socket is non-blocking, so an empty one leads to a poll of up to readTimeoutMs_ and
    // another try. A result of 0 means the peer has closed and is passed on as such.
    for (;;) {
      const auto n = ::recv(fd_, ptr, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, readTimeoutMs_) <= 0) return -1;
    }
  }
  // The head and body of an answer leave in one send (one packet for small answers).
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    out_.append(ptr, size);
    // Output of 64 KiB or more goes out at once; a smaller rest stays here until flush(), which
    // serve calls after each request.
    if (out_.size() >= 64 * 1024 && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }
  bool flush() {
    if (out_.empty()) return !failed_;
    // failed_ stays set, so later writes fail as well instead of sending an answer with a gap in
    // it.
    if (!writeAll(fd_, out_.data(), out_.size(), writeTimeoutMs_)) failed_ = true;
    out_.clear();
    return !failed_;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteAddr_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localAddr_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

  // Unread bytes stay with the connection (a pipelined next request).
  void keepUnread() { buf_.erase(0, std::min(offset_, buf_.size())); offset_ = 0; }

 private:
  int fd_;
  // The connection's own buffer, not a copy, so what this request leaves unread is there for the
  // next one.
  std::string& buf_;
  std::size_t offset_ = 0;
  std::string remoteAddr_;
  int remotePort_;
  std::string localAddr_;
  int localPort_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  std::string out_;
  bool failed_ = false;
};

// Parses "METHOD target HTTP/1.x" and the header lines of a complete head.
bool parseHead(const std::string& head, RequestHead& out) {
  const auto lineEnd = head.find("\r\n");
  const auto line = head.substr(0, lineEnd);
  const auto sp1 = line.find(' ');
  // The method ends at the first space and the version starts after the last one. A line with a
  // single space, such as "GET /", has no version and is refused.
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (line.compare(sp2 + 1, 5, "HTTP/") != 0) return false;
  const auto q = out.target.find('?');
  // Cut at "?" before decoding, so "%3F" stays part of the path. A "+" also stays as it is here,
  // whereas in the query it means a space.
  out.path = percentDecode(out.target.substr(0, q), false);
  if (q != std::string::npos) out.query = parseQueryString(out.target.substr(q + 1));
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const auto end = head.find("\r\n", pos);
    const auto hl = head.substr(pos, (end == std::string::npos ? head.size() : end) - pos);
    if (hl.empty()) break;
    const auto colon = hl.find(':');
    if (colon == std::string::npos) return false;
    auto value = hl.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    // A value made of blanks alone has no first character to keep and becomes empty.
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    out.headers.emplace(hl.substr(0, colon), value);
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return true;
}

}  // namespace

// Leaves the descriptor open: serve closes it when it sees that the stream was not accepted.
void StreamStart::refuse(const DirectResponse& response) {
  decided_ = true;
  const auto text = renderDirect(response, false);
  writeAll(fd_, text.data(), text.size(), 5000);
}

// Hands the descriptor to the event thread, so the worker must not use it afterwards. The response
// head and firstBytes travel as one buffer, which keeps them ahead of anything sent to the stream
// later.
std::uint64_t StreamStart::accept(std::int64_t closeAtMs, const std::string& firstBytes,
                                  const std::function<void(std::uint64_t)>& registered) {
  decided_ = true;
  accepted_ = true;
  DirectResponse head;
  head.contentType = "text/event-stream; charset=utf-8";
  return server_.adoptStream(fd_, closeAtMs, renderDirect(head, true) + firstBytes, registered);
}

HttpServer::HttpServer(Options options) : options_(std::move(options)) {}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::setStreamRoute(StreamMatcher matcher, StreamHandler handler) {
  streamMatcher_ = std::move(matcher);
  streamHandler_ = std::move(handler);
}
void HttpServer::setPreRouteHook(PreRouteHook hook) { preRouteHook_ = std::move(hook); }
void HttpServer::setStreamClosedCallback(StreamClosed callback) { streamClosed_ = std::move(callback); }

// Returns the port actually bound, or -1. Descriptors opened before a failure are closed by
// shutdown(), which the destructor calls.
int HttpServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return -1;
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  // Takes a numeric IPv4 address; a host name such as "localhost" fails here.
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) return -1;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::listen(listenFd_, 1024) != 0) return -1;
  // With port 0 the system picks one, and getsockname tells which.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // cpp-httplib's content writers treat an invalid listening socket as "shutting down".
  svr_sock_ = listenFd_;

  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);

  // The pool must exist before the loop starts, since the loop queues work on it.
  pool_ = std::make_unique<httplib::ThreadPool>(static_cast<std::size_t>(std::max(1, options_.threads)));
  loopThread_ = std::thread([this] { loop(); });
  return port_;
}

void HttpServer::shutdown() {
  // Just the first call does the work, so calling it by hand and again from the destructor is
  // fine.
  if (stopping_.exchange(true)) return;
  // The order matters. Joining the loop first stops new work from being queued and leaves streams_
  // to this thread. The workers end next, because they may still park connections. What remains in
  // parked_ and streams_ then has no other user and can be closed.
  if (loopThread_.joinable()) {
    wake();
    loopThread_.join();
  }
  if (pool_) pool_->shutdown();
  {
    std::lock_guard<std::mutex> lock(parkedMutex_);
    for (auto& [conn, deadline] : parked_) {
      ::close(conn->fd);
      delete conn;
    }
    parked_.clear();
  }
  for (auto& [id, s] : streams_) ::close(s->fd);
  streams_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = epollFd_ = wakeFd_ = -1;
  svr_sock_ = INVALID_SOCKET;
}

// Adds to the eventfd's counter, which makes epoll_wait return. Several wakes may merge into one;
// that loses nothing, as runCommands takes the whole queue.
void HttpServer::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

std::size_t HttpServer::openStreamCount() const { return streamCount_.load(); }

// Callable from any thread while the server runs, as it just queues. The command goes in before
// the wake; the other way round the loop could find the queue empty and sleep again.
void HttpServer::sendToStream(std::uint64_t streamId, std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands_.push_back(LoopCommand{LoopCommand::Send, streamId, -1, 0, std::move(bytes)});
  }
  wake();
}

void HttpServer::closeStream(std::uint64_t streamId) {
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands_.push_back(LoopCommand{LoopCommand::Close, streamId, -1, 0, {}});
  }
  wake();
}

std::uint64_t HttpServer::adoptStream(int fd, std::int64_t closeAtMs, std::string firstBytes,
                                      const std::function<void(std::uint64_t)>& registered) {
  const auto id = nextStreamId_.fetch_add(1);
  // Runs before the command is queued, so the caller knows the id before the event thread can
  // report that stream as closed.
  if (registered) registered(id);
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands_.push_back(LoopCommand{LoopCommand::Adopt, id, fd, closeAtMs, std::move(firstBytes)});
  }
  wake();
  return id;
}

void HttpServer::loop() {
  std::vector<epoll_event> events(256);
  auto lastSweep = monoMs();
  while (!stopping_.load()) {
    // The 250 ms limit makes the loop check stopping_ and run the sweep even when no socket stirs.
    const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 250);
    // Streams that ended in this round. They are reported at the end, when no map is being walked.
    std::vector<std::uint64_t> closed;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        acceptAll();
      } else if (tag == kWakeTag) {
        std::uint64_t v;
        // Empties the counter; otherwise the descriptor would stay readable and the loop would
        // spin.
        while (::read(wakeFd_, &v, sizeof v) > 0) {
        }
      } else if (tag & 1u) {
        const std::uint64_t id = tag >> 1;
        // An id can still be looked up after its stream is gone, which a pointer would not allow.
        auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        auto& stream = *it->second;
        const auto evs = events[i].events;
        if (evs & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
          dropStream(id, closed);
          continue;
        }
        if (evs & EPOLLIN) {
          // A stream's reader has nothing to say; anything it sends is read and dropped.
          char sink[512];
          const auto r = ::recv(stream.fd, sink, sizeof sink, MSG_DONTWAIT);
          // 0 means the peer closed its side. EAGAIN and EINTR are no reason to drop the stream.
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            dropStream(id, closed);
            continue;
          }
        }
        if (evs & EPOLLOUT) flushStream(stream);
        if (stream.fd < 0) dropStream(id, closed);
      } else {
        auto* conn = reinterpret_cast<Conn*>(static_cast<std::uintptr_t>(tag));
        bool mine = false;
        {
          std::lock_guard<std::mutex> lock(parkedMutex_);
          // Whoever removes the entry owns the connection. The pointer is not followed before this
          // succeeds, so an event for a connection that is no longer parked does nothing.
          mine = parked_.erase(conn) > 0;
        }
        if (mine) pool_->enqueue([this, conn] { serve(conn); });
      }
    }
    runCommands(closed);
    const auto now = monoMs();
    if (now - lastSweep >= 250) {
      lastSweep = now;
      sweep(now, closed);
    }
    if (streamClosed_) {
      for (auto id : closed) streamClosed_(id);
    }
  }
}

void HttpServer::acceptAll() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Usually EAGAIN, meaning the queue is empty. The listener is level-triggered, so connections
    // still waiting bring the loop back here.
    if (fd < 0) return;
    // Accepted and closed at once, because a connection left in the queue would keep the listener
    // readable.
    if (connections_.load() >= static_cast<std::size_t>(options_.maxConnections)) {
      ::close(fd);
      continue;
    }
    connections_.fetch_add(1);
    // Turns off Nagle's algorithm, so small answers and events leave without waiting for earlier
    // data to be acknowledged.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto* conn = new Conn();
    conn->fd = fd;
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    conn->remoteAddr = ip;
    conn->remotePort = ntohs(peer.sin_port);
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    char lip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &local.sin_addr, lip, sizeof lip);
    conn->localAddr = lip;
    conn->localPort = ntohs(local.sin_port);
    conn->headStartMs = monoMs();
    park(conn, conn->headStartMs + options_.headTimeoutMs);
  }
}

// Gives a connection back to the event thread until it turns readable or the deadline passes. The
// entry goes in before epoll is armed: an event arriving earlier would find no entry, be ignored,
// and not come again because of EPOLLONESHOT. The caller must not touch `conn` afterwards.
void HttpServer::park(Conn* conn, std::int64_t deadlineMs) {
  {
    std::lock_guard<std::mutex> lock(parkedMutex_);
    parked_[conn] = deadlineMs;
  }
  epoll_event ev{};
  // One-shot: after one event the descriptor is disarmed, so the loop gets no more events for it
  // while a worker reads.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(conn));
  // A connection coming back from a worker is still registered and needs a change; a new one fails
  // here and is added.
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn->fd, &ev) != 0) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn->fd, &ev);
  }
}

// For the owner alone, once the connection is out of parked_. `conn` is gone afterwards.
void HttpServer::closeConn(Conn* conn) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  ::close(conn->fd);
  delete conn;
  connections_.fetch_sub(1);
}

// Runs on a worker, one request per round, until the connection is parked, closed or turned into a
// stream.
void HttpServer::serve(Conn* conn) {
  for (;;) {
    if (stopping_.load()) return closeConn(conn);
    // Read what has arrived, without waiting: an incomplete head goes back to the event thread.
    auto headEnd = conn->buf.find("\r\n\r\n");
    while (headEnd == std::string::npos) {
      if (conn->buf.size() > options_.maxHeadBytes) {
        DirectResponse r{431, "application/json", R"({"error":"Request head is too large.","status":431})", {}, false};
        const auto text = renderDirect(r, false);
        writeAll(conn->fd, text.data(), text.size(), 2000);
        return closeConn(conn);
      }
      char chunk[8192];
      const auto n = ::recv(conn->fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        // The head's time starts with its first byte, so idle time before it does not count. Later
        // chunks do not restart it, and a head that trickles in still runs out of time.
        if (conn->buf.empty()) conn->headStartMs = monoMs();
        conn->buf.append(chunk, static_cast<std::size_t>(n));
        // The blank line may straddle two chunks, so the search backs up 3 bytes: with 100 bytes
        // held and 20 new ones it starts at 97.
        headEnd = conn->buf.find("\r\n\r\n", conn->buf.size() > static_cast<std::size_t>(n) + 3
                                                 ? conn->buf.size() - static_cast<std::size_t>(n) - 3
                                                 : 0);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Between requests the idle timeout applies, counted from now; with part of a head
        // received, the head timeout applies, counted from its first byte.
        const auto deadline = conn->buf.empty() ? monoMs() + options_.idleTimeoutMs
                                                : conn->headStartMs + options_.headTimeoutMs;
        if (monoMs() >= deadline) return closeConn(conn);
        return park(conn, deadline);
      }
      return closeConn(conn);  // peer closed or failed
    }

    RequestHead head;
    // The + 2 keeps the line end of the last header and leaves out the blank line.
    if (!parseHead(conn->buf.substr(0, headEnd + 2), head)) {
      DirectResponse r{400, "application/json", R"({"error":"Malformed request.","status":400})", {}, false};
      const auto text = renderDirect(r, false);
      writeAll(conn->fd, text.data(), text.size(), 2000);
      return closeConn(conn);
    }
    head.remoteAddr = conn->remoteAddr;

    if (preRouteHook_) {
      if (auto direct = preRouteHook_(head)) {
        // A dropped request gets no bytes at all, just a closed connection. In either case the
        // body was not read, so the connection cannot be reused.
        if (!direct->drop) {
          const auto text = renderDirect(*direct, false);
          writeAll(conn->fd, text.data(), text.size(), 5000);
        }
        return closeConn(conn);
      }
    }

    if (streamMatcher_ && streamMatcher_(head)) {
      // The handler gets the parsed head, so its bytes are discarded. Taking the descriptor out of
      // epoll lets the event thread add it anew under the stream's tag, with no reference left to
      // the Conn deleted below.
      conn->buf.erase(0, headEnd + 4);
      ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd, nullptr);
      StreamStart start(*this, conn->fd);
      streamHandler_(head, start);
      // A handler that neither accepted nor refused would leave the client without an answer.
      if (!start.decided()) {
        start.refuse(DirectResponse{500, "application/json", R"({"error":"Stream was not started.","status":500})", {}, false});
      }
      // An accepted stream's descriptor now belongs to the event thread; a refused one is ours.
      if (!start.accepted_) ::close(conn->fd);
      delete conn;
      // From here on an accepted stream counts in streamCount_ and no longer towards
      // maxConnections.
      connections_.fetch_sub(1);
      return;
    }

    conn->requests++;
    // The 1000th request is the last one; cpp-httplib is told, so that its answer can announce the
    // close.
    const bool lastOnConnection = conn->requests >= 1000;
    bool connectionClosed = false;
    // The head is still in conn->buf: cpp-httplib parses it again from there and then reads the
    // body.
    ConnStream strm(conn->fd, conn->buf, conn->remoteAddr, conn->remotePort, conn->localAddr, conn->localPort,
                    5000, 10000);
    // Without the flush a small answer would stay in the stream's buffer.
    const bool ok = process_request(strm, lastOnConnection, connectionClosed, nullptr) && strm.flush();
    strm.keepUnread();
    if (!ok || connectionClosed || lastOnConnection) return closeConn(conn);
    conn->headStartMs = monoMs();
    if (conn->buf.empty()) {
      // A client in a burst sends its next request within a round trip: waiting a moment
      // here saves two thread hand-offs; a quiet connection goes back to the event thread.
      pollfd p{conn->fd, POLLIN, 0};
      // Waits 2 ms from the second request on; after the first one the connection is parked at
      // once, as no burst has shown yet.
      if (conn->requests < 2 || ::poll(&p, 1, 2) <= 0) return park(conn, monoMs() + options_.idleTimeoutMs);
    }
    // A pipelined request is already buffered: go on with it.
  }
}

void HttpServer::runCommands(std::vector<std::uint64_t>& closed) {
  // The queue is swapped out under the lock and worked through without it, so senders do not wait
  // for socket calls. Order is kept: a Send queued after its stream's Adopt finds the stream.
  std::vector<LoopCommand> commands;
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands.swap(commands_);
  }
  for (auto& c : commands) {
    switch (c.kind) {
      case LoopCommand::Adopt: {
        auto s = std::make_unique<Stream>();
        s->id = c.id;
        s->fd = c.fd;
        s->closeAtMs = c.closeAtMs;
        s->out = std::move(c.bytes);
        s->lastWriteMono = monoMs();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = streamTag(c.id);
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
          ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, s->fd, &ev);
        }
        auto* raw = s.get();
        streams_[c.id] = std::move(s);
        // An atomic copy of the size, so openStreamCount can be read from other threads without
        // touching the map.
        streamCount_.store(streams_.size());
        flushStream(*raw);
        if (raw->fd < 0) dropStream(c.id, closed);
        break;
      }
      case LoopCommand::Send: {
        auto it = streams_.find(c.id);
        if (it == streams_.end()) break;
        auto& s = *it->second;
        // Counts unsent bytes alone: with 100 in `out`, 60 of them sent and 50 new ones, 90 is
        // compared with the limit.
        if (s.out.size() - s.outOffset + c.bytes.size() > options_.maxStreamBacklogBytes) {
          // A reader this far behind is dropped; it reconnects and polls.
          dropStream(c.id, closed);
          break;
        }
        s.out += c.bytes;
        flushStream(s);
        if (s.fd < 0) dropStream(c.id, closed);
        break;
      }
      case LoopCommand::Close: dropStream(c.id, closed); break;
    }
  }
}

// Sends until the buffer is empty or the socket is full. On a real failure it closes the socket
// and sets fd to -1 but leaves the entry in the map, because the caller holds a reference to it or
// is walking the map; the caller then drops it.
void HttpServer::flushStream(Stream& s) {
  while (s.outOffset < s.out.size()) {
    const auto n = ::send(s.fd, s.out.data() + s.outOffset, s.out.size() - s.outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.outOffset += static_cast<std::size_t>(n);
      s.lastWriteMono = monoMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    s.fd = -1;
    return;
  }
  // Sent bytes are cut off when all are gone or more than 64 KiB have piled up, which avoids
  // moving the rest after every partial send.
  if (s.outOffset == s.out.size()) {
    s.out.clear();
    s.outOffset = 0;
  } else if (s.outOffset > 64 * 1024) {
    s.out.erase(0, s.outOffset);
    s.outOffset = 0;
  }
  // EPOLLOUT is requested just while bytes are waiting: an idle socket is nearly always writable
  // and would wake the loop without pause.
  const bool want = !s.out.empty();
  if (want != s.wantWrite) {
    s.wantWrite = want;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
    ev.data.u64 = streamTag(s.id);
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, s.fd, &ev);
  }
}

// Removes the stream and notes its id for the closed callback. An unknown id does nothing, so a
// stream is reported once. References to the stream are invalid afterwards.
void HttpServer::dropStream(std::uint64_t id, std::vector<std::uint64_t>& closed) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (it->second->fd >= 0) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
    ::shutdown(it->second->fd, SHUT_RDWR);
    ::close(it->second->fd);
  }
  streams_.erase(it);
  streamCount_.store(streams_.size());
  closed.push_back(id);
}

void HttpServer::sweep(std::int64_t nowMono, std::vector<std::uint64_t>& closed) {
  // Removed from the map under the lock and closed after it. Once an entry is gone, a pending
  // event can no longer hand that connection to a worker.
  std::vector<Conn*> expired;
  {
    std::lock_guard<std::mutex> lock(parkedMutex_);
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second <= nowMono) {
        expired.push_back(it->first);
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto* c : expired) closeConn(c);

  const auto wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // Collected first, because dropStream erases from the map this loop is walking.
  std::vector<std::uint64_t> toDrop;
  for (auto& [id, s] : streams_) {
    if (s->closeAtMs > 0 && wallNow >= s->closeAtMs) {
      toDrop.push_back(id);
    } else if (nowMono - s->lastWriteMono >= options_.streamHeartbeatMs && s->out.empty()) {
      // A line that starts with a colon is a comment in the event-stream format, which clients
      // ignore. It also brings a dead connection to light. `out` is overwritten, so this happens
      // just when nothing is waiting in it.
      s->out = ": keep-alive\n\n";
      flushStream(*s);
      if (s->fd < 0) toDrop.push_back(id);
    }
  }
  for (auto id : toDrop) dropStream(id, closed);
}

}  // namespace quorel::cloud
