#pragma once
// Browser mode: the asset table and the command bridge over HTTP on 127.0.0.1 only,
// for tests and headless use.
//   POST /__bridge/invoke  {"command": NAME, "args": {...}} -> {"ok":true,"value":...} | {"ok":false,"error":TEXT}
//   POST /__bridge/emit    {"event": NAME, "payload": ...}  -> {"ok":true} | {"ok":false,"error":TEXT}
//   GET  /__bridge/events  server-sent events: "event: NAME", "data: PAYLOAD_JSON"
// The bridge needs "Authorization: Bearer TOKEN" (a random 256-bit token per run, handed
// to the page in the URL fragment). Every request must carry a loopback Host of this port,
// and an Origin, when sent, must be this server's. No CORS headers are ever sent.
//
// One thread (run()) accepts, reads, parses and writes every connection; commands go to
// the dispatcher, whose workers answer asynchronous ones, so neither a slow peer nor an
// open event stream holds a thread. Host, Origin and token are checked from the headers,
// before a body is read.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace quorel {
class Dispatcher;
}

namespace quorel::host {

class AssetTable;

// 64 hexadecimal characters from the system's random source.
std::string makeBridgeToken();

struct BrowserServerLimits {
  size_t maxBody = size_t{64} << 20;    // larger bodies are refused with 413
  size_t maxHeader = size_t{16} << 10;  // request line and headers; 431 beyond
  // Headers must be complete this long after their first byte, however slowly they drip.
  std::chrono::milliseconds headerTime{10'000};
  // Between requests: connections that never showed the token are dropped sooner.
  std::chrono::milliseconds idleUnproven{10'000};
  std::chrono::milliseconds idleProven{120'000};
  // A body being received or an answer being sent must make progress this often.
  std::chrono::milliseconds stall{30'000};
  // Comment lines keep event streams alive through idle periods.
  std::chrono::milliseconds streamKeepAlive{15'000};
  // Connections that have not shown the token; beyond this the oldest waiting one is dropped.
  size_t maxUnproven = 64;
  size_t maxConnections = 512;
  // Undelivered event bytes for one stream before it is closed (the page reconnects).
  size_t maxStreamBacklog = size_t{8} << 20;
};

class BrowserServer {
 public:
  BrowserServer(Dispatcher& dispatcher, const AssetTable& assets, std::string token,
                BrowserServerLimits limits = {});
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  // Binds 127.0.0.1 on port (0: any free port). Returns the port; throws std::runtime_error.
  int bind(int port);
  // Serves until stop(). Blocks. Returns at once if stop() came first.
  void run();
  // Safe from any thread, also from a signal-waiting one.
  void stop();
  int port() const;
  // http://127.0.0.1:PORT/#token=TOKEN
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::host
