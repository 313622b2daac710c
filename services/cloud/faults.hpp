#pragma once
// Fault injection for tests, off unless the service was started with --faults TOKEN.
// POST /__faults (header X-Quorel-Faults: TOKEN) with
//   {"rules": [{"method": "GET", "path": "/api/collections/", "latencyMs": 200,
//               "status": 503, "retryAfter": "2", "drop": false, "times": 3,
//               "afterClaimMs": 0}],
//    "clockOffsetMs": 0}
// replaces the rules; DELETE /__faults clears them. `path` is a prefix of the request path;
// `times` (default unlimited) counts the requests a rule still hits.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/cloud/context.hpp"
#include "services/cloud/http/http_server.hpp"

namespace quorel::cloud {

struct FaultRule {
  std::string method;
  std::string pathPrefix;
  int latencyMs = 0;
  int status = 0;
  std::string retryAfter;
  bool drop = false;
  long times = -1;
  int afterClaimMs = 0;  // a write holds its idempotency claim this long before it runs
};

class Faults {
 public:
  Faults(Context& ctx, std::string token) : ctx_(ctx), token_(std::move(token)) {}
  bool enabled() const { return !token_.empty(); }
  // The pre-routing step: control requests and rule hits answer here.
  std::optional<DirectResponse> apply(const RequestHead& head);
  void set(std::vector<FaultRule> rules, std::int64_t clockOffsetMs);
  // Sleeps for a matching afterClaimMs rule (called by record writes once they hold their key).
  void afterClaim(const std::string& method, const std::string& path);

 private:
  std::optional<DirectResponse> control(const RequestHead& head);
  Context& ctx_;
  std::string token_;
  std::mutex mutex_;
  std::vector<FaultRule> rules_;
};

}  // namespace quorel::cloud
