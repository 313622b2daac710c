#pragma once
// One running quorel-cloud service: storage, accounts, records, streams, files.
#include <memory>
#include <string>

#include "services/cloud/config.hpp"

namespace quorel::cloud {

struct Context;
class HttpServer;

class CloudService {
 public:
  explicit CloudService(Config config);
  ~CloudService();
  // Opens the data folder and starts listening; returns the port, or throws.
  int start();
  void stop();
  Context& context() { return *ctx_; }

 private:
  void registerRoutes();
  std::unique_ptr<Context> ctx_;
  std::unique_ptr<HttpServer> server_;
};

// Registration of each area's endpoints.
void registerAccountRoutes(HttpServer& server, Context& ctx);
void registerRecordRoutes(HttpServer& server, Context& ctx);
void registerWorkspaceRoutes(HttpServer& server, Context& ctx);
void registerRealtime(HttpServer& server, Context& ctx);

}  // namespace quorel::cloud
