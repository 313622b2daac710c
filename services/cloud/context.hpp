#pragma once
// What every request handler of the service shares.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "services/cloud/config.hpp"
#include "services/cloud/store/storage.hpp"

namespace quorel::cloud {

class ChangeHub;
class Mailer;
class Faults;
class RateLimiter;

// An answer other than success: status, the `error` text and extra body fields.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message, Json extra = Json::object(), std::string retryAfter = {})
      : std::runtime_error(message), status_(status), extra_(std::move(extra)), retryAfter_(std::move(retryAfter)) {}
  int status() const { return status_; }
  const Json& extra() const { return extra_; }
  const std::string& retryAfter() const { return retryAfter_; }

 private:
  int status_;
  Json extra_;
  std::string retryAfter_;
};

// The service's time: the system clock plus an offset that fault injection may set.
class ServiceClock {
 public:
  std::int64_t nowMs() const;
  std::int64_t nowSec() const { return nowMs() / 1000; }
  std::string nowIso() const;
  void setOffsetMs(std::int64_t ms) { offset_.store(ms); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

struct Caller {
  std::string userId;
};

struct Context {
  Context();
  ~Context();
  Config config;
  std::unique_ptr<Storage> storage;
  ServiceClock clock;
  std::string signingKey;
  std::unique_ptr<ChangeHub> hub;
  std::unique_ptr<Mailer> mailer;
  std::unique_ptr<Faults> faults;
  std::unique_ptr<RateLimiter> limiter;

  // `updated` never goes back, across the service, and rises per record.
  std::mutex timeMutex;
  std::int64_t lastStampMs = 0;
  std::int64_t stamp(std::int64_t previousOfRecord = 0);

  // Idempotency keys whose first request is running (user and key).
  std::mutex inflightMutex;
  std::unordered_set<std::string> inflight;
};

// Request helpers.
Json parseBody(const httplib::Request& req, const Context& ctx);  // an object; 400 otherwise
std::string bearerToken(const httplib::Request& req);
// The caller from the access token; 401 without a valid one.
Caller requireCaller(const Context& ctx, const httplib::Request& req);
std::optional<Caller> callerFromToken(const Context& ctx, const std::string& token, const char* type = "access");
void sendJson(httplib::Response& res, int status, const Json& body);
void sendError(httplib::Response& res, const ApiError& e);
// The origin this service is reached at, for sign-in redirects: the configured public URL,
// else the request's Host.
std::string publicBaseUrl(const Context& ctx, const httplib::Request& req);
// For mailed links, never from a request header (a forged Host would send a reset token
// elsewhere): the configured public URL, else the address the service listens on.
std::string mailBaseUrl(const Context& ctx);
// The service's own loopback address, for requests it makes to itself.
std::string selfUrl(const Context& ctx);

std::string isoFromMillis(std::int64_t ms);
std::optional<std::int64_t> millisFromIso(const std::string& iso);

}  // namespace quorel::cloud
