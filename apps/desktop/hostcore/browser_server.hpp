#pragma once
// Browser mode: the asset table and the command bridge over HTTP on 127.0.0.1 only,
// for tests and headless use.
//   POST /__bridge/invoke  {"command": NAME, "args": {...}} -> {"ok":true,"value":...} | {"ok":false,"error":TEXT}
//   POST /__bridge/emit    {"event": NAME, "payload": ...}  -> {"ok":true} | {"ok":false,"error":TEXT}
//   GET  /__bridge/events  server-sent events: "event: NAME", "data: PAYLOAD_JSON"
// The bridge needs "Authorization: Bearer TOKEN" (a random 256-bit token per run, handed
// to the page in the URL fragment). Every request must carry a loopback Host of this port,
// and an Origin, when sent, must be this server's. No CORS headers are ever sent.
#include <memory>
#include <string>

namespace quorel::host {

class Dispatcher;
class AssetTable;

// 64 hexadecimal characters from the system's random source.
std::string makeBridgeToken();

class BrowserServer {
 public:
  BrowserServer(Dispatcher& dispatcher, const AssetTable& assets, std::string token);
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  // Binds 127.0.0.1 on port (0: any free port). Returns the port; throws std::runtime_error.
  int bind(int port);
  // Serves until stop(). Blocks.
  void run();
  void stop();
  int port() const;
  // http://127.0.0.1:PORT/#token=TOKEN
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::host
