#pragma once
// The account session ("auth store") and the rules that keep it alive.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::cloud {

struct SessionRecord {
  std::string token;
  std::string refreshToken;
  nlohmann::ordered_json record;  // the user record, null when signed out

  bool valid() const { return !token.empty() && record.is_object(); }
  bool superuser() const;
  bool operator==(const SessionRecord&) const = default;
};

// The `exp` claim (seconds since the epoch) of a JWT's payload; none when absent or unreadable.
std::optional<std::int64_t> jwtExpiry(std::string_view token);

// A 32-bit rolling hash of the token as 8 hex digits ("none" for no token), so a trace can
// tell tokens apart without holding one.
std::string tokenFingerprint(std::string_view token);

// The user record's notification flags are true unless false; the profile fields the
// interface reads are copied as they are.
nlohmann::ordered_json publicUser(const nlohmann::ordered_json& record);

// Session keeping.
inline constexpr std::int64_t kRefreshLeadMs = 5 * 60'000;
inline constexpr std::int64_t kNoExpiryRefreshMs = 10 * 60'000;
inline constexpr std::int64_t kOfflineRetryMs = 60'000;
inline constexpr std::int64_t kMaxRetryMs = 15 * 60'000;

// When the next refresh is due: 5 minutes before `exp`, at least 1 second ahead; a token
// without `exp` after 10 minutes.
std::int64_t nextRefreshAtMs(std::string_view token, std::int64_t nowMs);

enum class RefreshFailure { Offline, Retry, EndSession };
struct RefreshVerdict {
  RefreshFailure kind;
  std::int64_t retryInMs = 0;  // for Offline and Retry
};
// status 0 = the transport failed. A client error (4xx other than 408 and 429) ends the
// session; an offline failure retries after 60 s; anything else after the service's
// Retry-After or 60 s, at most 15 minutes.
RefreshVerdict classifyRefreshFailure(int status, std::string_view message, std::optional<std::int64_t> retryAfterMs,
                                      bool engineOffline);

}  // namespace quorel::cloud
