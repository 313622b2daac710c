#pragma once
// The service's HTTP front: one event thread owns the listening socket, idle kept-alive
// connections and every server-sent-event stream; a fixed pool of workers runs one request
// at a time through cpp-httplib's router. A connection holds a worker only while a request
// of it is being read or answered, so idle keep-alive peers and open event streams cost a
// file descriptor, never a thread.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorel::cloud {

// A request head read before routing (for event streams and fault injection).
struct RequestHead {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // percent-decoded, without the query
  httplib::Params query;
  httplib::Headers headers;
  std::string remoteAddr;
  std::string header(const std::string& name) const;
};

// A complete answer written without the router (fault injection, stream refusals).
struct DirectResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  httplib::Headers headers;
  bool drop = false;  // close the connection without answering
};

class HttpServer;

// The worker-side handle of a stream request: refuse it with a direct answer or accept
// it, which writes the event-stream head and hands the socket to the event thread.
class StreamStart {
 public:
  // Writes the answer and closes the connection.
  void refuse(const DirectResponse& response);
  // Returns the stream id; the stream is closed by the event thread at closeAtMs (0: never).
  // `registered` runs with the stream's id before the first byte is sent.
  std::uint64_t accept(std::int64_t closeAtMs, const std::string& firstBytes = {},
                       const std::function<void(std::uint64_t)>& registered = {});
  bool decided() const { return decided_; }

 private:
  friend class HttpServer;
  StreamStart(HttpServer& server, int fd) : server_(server), fd_(fd) {}
  HttpServer& server_;
  int fd_;
  bool decided_ = false;
  bool accepted_ = false;
};

class HttpServer : public httplib::Server {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int threads = 16;
    int idleTimeoutMs = 15000;
    int headTimeoutMs = 10000;
    int maxConnections = 8192;
    std::size_t maxHeadBytes = 16 * 1024;
    std::size_t maxStreamBacklogBytes = 4 * 1024 * 1024;
    int streamHeartbeatMs = 15000;
  };

  // Decides, on a worker, whether a request is a stream request.
  using StreamMatcher = std::function<bool(const RequestHead&)>;
  using StreamHandler = std::function<void(const RequestHead&, StreamStart&)>;
  // Runs before routing; an answer replaces the request's own (fault injection).
  using PreRouteHook = std::function<std::optional<DirectResponse>(const RequestHead&)>;
  using StreamClosed = std::function<void(std::uint64_t streamId)>;

  explicit HttpServer(Options options);
  ~HttpServer() override;

  void setStreamRoute(StreamMatcher matcher, StreamHandler handler);
  void setPreRouteHook(PreRouteHook hook);
  void setStreamClosedCallback(StreamClosed callback);

  // Binds and starts the event thread and the workers; returns the bound port or -1.
  int start();
  void shutdown();
  int port() const { return port_; }

  // Thread-safe: queue bytes for a stream (dropped when the stream is gone); close it.
  void sendToStream(std::uint64_t streamId, std::string bytes);
  void closeStream(std::uint64_t streamId);
  std::size_t openStreamCount() const;
  std::size_t openConnectionCount() const { return connections_.load(); }

 private:
  friend class StreamStart;
  struct Conn;
  struct Stream;
  struct LoopCommand;

  void loop();
  void acceptAll();
  void serve(Conn* conn);
  void park(Conn* conn, std::int64_t deadlineMs);
  void closeConn(Conn* conn);
  std::uint64_t adoptStream(int fd, std::int64_t closeAtMs, std::string firstBytes,
                            const std::function<void(std::uint64_t)>& registered);
  void flushStream(Stream& s);
  void dropStream(std::uint64_t id, std::vector<std::uint64_t>& closed);
  void wake();
  void runCommands(std::vector<std::uint64_t>& closed);
  void sweep(std::int64_t nowMs, std::vector<std::uint64_t>& closed);

  Options options_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread loopThread_;
  std::unique_ptr<httplib::ThreadPool> pool_;

  StreamMatcher streamMatcher_;
  StreamHandler streamHandler_;
  PreRouteHook preRouteHook_;
  StreamClosed streamClosed_;

  std::mutex parkedMutex_;
  std::unordered_map<Conn*, std::int64_t> parked_;  // connection -> deadline

  // Owned by the event thread.
  std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams_;
  std::atomic<std::size_t> streamCount_{0};
  std::atomic<std::uint64_t> nextStreamId_{1};

  mutable std::mutex commandMutex_;
  std::vector<LoopCommand> commands_;
};

// "a=1&b=x%20y" -> params (percent- and plus-decoded).
httplib::Params parseQueryString(const std::string& query);
std::string percentDecode(const std::string& text, bool plusAsSpace);

}  // namespace quorel::cloud
