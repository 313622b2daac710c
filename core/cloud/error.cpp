/*
 * Turns an HTTP answer into a CloudError and recognises messages that mean the network is
 * unreachable. errorFromResponse reads the body as JSON, gathers its fields and its message, and
 * passes a Retry-After header through parseRetryAfter. The caller supplies the current time, and
 * no state is kept between calls.
 */
#include "core/cloud/error.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "core/base/json.hpp"
#include "core/cloud/http.hpp"

namespace quorel::cloud {

CloudError::CloudError(int status, const std::string& message, nlohmann::ordered_json data,
                       std::optional<std::int64_t> retryAfterMs)
    : EngineError(message, "CLOUD_HTTP_" + std::to_string(status)),
      status_(status),
      data_(data.is_null() ? nlohmann::ordered_json{{"status", status}} : std::move(data)),
      retryAfterMs_(retryAfterMs) {}

std::optional<std::int64_t> parseRetryAfter(std::string_view value, std::int64_t nowMs) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Twelve digits at most keep both std::stoll and the multiplication by 1000 far inside 64
    // bits; a longer number counts as no hint.
    if (value.size() > 12) return std::nullopt;
    return std::stoll(std::string(value)) * 1000;
  }
  // IMF-fixdate and the two obsolete HTTP date forms.
  time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == static_cast<time_t>(-1)) return std::nullopt;
  // With nowMs 990000, a date 1000 s after the epoch gives 10000; a date already past gives 0.
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(when) * 1000 - nowMs);
}

CloudError errorFromResponse(const HttpResponse& r, std::int64_t nowMs) {
  const int status = static_cast<int>(r.status);
  nlohmann::ordered_json data = {{"status", status}};
  std::string message;
  Json body = r.body.empty() ? Json() : parseJsonOrDiscarded(r.body);
  if (body.is_object()) {
    // The body's own "status" is skipped so that the real HTTP code stays in data.
    for (auto& [k, v] : body.items())
      if (k != "status") data[k] = v;
    if (auto e = body.find("error"); e != body.end() && e->is_string()) message = e->get<std::string>();
  }
  // Only a body that isn't a JSON object is shown as text; an object without a string "error" gets
  // the fixed message instead of raw JSON.
  if (message.empty() && !body.is_object()) message = r.body;
  if (message.empty()) message = kRequestFailed;
  std::optional<std::int64_t> retry;
  if (auto h = r.header("retry-after")) retry = parseRetryAfter(*h, nowMs);
  return CloudError(status, message, std::move(data), retry);
}

bool isOfflineMessage(std::string_view message) {
  std::string m(message);
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* needle :
       {"failed to fetch", "networkerror", "network request failed", "fetch failed", "offline", "network request timed out"})
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace quorel::cloud
