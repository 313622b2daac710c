#pragma once
// The error every failed cloud call raises.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace quorel::cloud {

inline constexpr const char* kRequestFailed = "QuorelCloud request failed.";

// message: the service's `error` text, else the body text, else kRequestFailed.
// data: {status, ...the body's fields}. retryAfterMs: from a Retry-After header.
// code(): "CLOUD_HTTP_<status>".
class CloudError : public EngineError {
 public:
  CloudError(int status, const std::string& message, nlohmann::ordered_json data = {},
             std::optional<std::int64_t> retryAfterMs = std::nullopt);
  int status() const noexcept { return status_; }
  const nlohmann::ordered_json& data() const noexcept { return data_; }
  std::optional<std::int64_t> retryAfterMs() const noexcept { return retryAfterMs_; }

 private:
  int status_;
  nlohmann::ordered_json data_;
  std::optional<std::int64_t> retryAfterMs_;
};

// "120" -> 120000; an HTTP date -> that time minus now, never negative; anything else none.
std::optional<std::int64_t> parseRetryAfter(std::string_view value, std::int64_t nowMs);

struct HttpResponse;
CloudError errorFromResponse(const HttpResponse& response, std::int64_t nowMs);

// True for the error texts of a transport that is offline.
bool isOfflineMessage(std::string_view message);

}  // namespace quorel::cloud
