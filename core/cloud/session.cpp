/*
 * Reads facts out of a session's token and user record, and decides when to refresh the token and
 * what to do when that fails. nextRefreshAtMs schedules from the expiry that jwtExpiry extracts,
 * and classifyRefreshFailure turns a failed attempt into a wait or the end of the session. The
 * functions hold no state and take the time as an argument. The token's signature is not checked
 * here.
 */
#include "core/cloud/session.hpp"

#include <algorithm>
#include <cstdio>

#include "core/base/base64.hpp"
#include "core/base/json.hpp"
#include "core/cloud/error.hpp"

namespace quorel::cloud {

// One match in any of the three fields is enough; is_superuser must be a real boolean, so the
// string "true" doesn't count.
bool SessionRecord::superuser() const {
  if (!record.is_object()) return false;
  if (auto it = record.find("is_superuser"); it != record.end() && it->is_boolean() && it->get<bool>()) return true;
  if (auto it = record.find("role"); it != record.end() && it->is_string() && *it == "superuser") return true;
  if (auto it = record.find("roles"); it != record.end() && it->is_array())
    for (const auto& r : *it)
      if (r.is_string() && r == "superadmin") return true;
  return false;
}

std::optional<std::int64_t> jwtExpiry(std::string_view token) {
  auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = token.find('.', a + 1);
  std::string payload(token.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
  // JWTs use the URL form of base64 without padding, so the two differing characters are mapped
  // back and "=" fills the length to a multiple of four.
  for (auto& c : payload) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (payload.size() % 4) payload.push_back('=');
  auto decoded = base64Decode(payload);
  if (!decoded) return std::nullopt;
  Json claims = parseJsonOrDiscarded(*decoded);
  if (!claims.is_object()) return std::nullopt;
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(exp->get<double>());
}

std::string tokenFingerprint(std::string_view token) {
  if (token.empty()) return "none";
  // Unsigned arithmetic wraps at 32 bits by definition. "ab" gives 97 * 31 + 98 = 3105, printed as
  // 00000c21.
  std::uint32_t h = 0;
  // Character codes as JavaScript sees them: tokens are ASCII, so bytes are code units.
  for (unsigned char c : token) h = h * 31u + c;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

nlohmann::ordered_json publicUser(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return nullptr;
  nlohmann::ordered_json out = record;
  // A false under either spelling wins, and the result is written under the camel-case name.
  auto flag = [&](const char* camel, const char* snake) {
    bool value = true;
    for (const char* k : {camel, snake})
      if (auto it = record.find(k); it != record.end() && it->is_boolean() && !it->get<bool>()) value = false;
    out[camel] = value;
  };
  flag("receiveCollaborationInvites", "receive_collaboration_invites");
  flag("notifyNewDeviceSignIn", "notify_new_device_sign_in");
  flag("notifyNewLocationSignIn", "notify_new_location_sign_in");
  return out;
}

std::int64_t nextRefreshAtMs(std::string_view token, std::int64_t nowMs) {
  auto exp = jwtExpiry(token);
  if (!exp) return nowMs + kNoExpiryRefreshMs;
  // With exp 1000 and nowMs 600000 the refresh is due at 700000; at nowMs 800000 that moment has
  // passed, so it becomes 801000.
  return std::max(nowMs + 1000, *exp * 1000 - kRefreshLeadMs);
}

RefreshVerdict classifyRefreshFailure(int status, std::string_view message, std::optional<std::int64_t> retryAfterMs,
                                      bool engineOffline) {
  // Checked first, so being offline never ends the session, even when a 4xx status comes with it.
  if (engineOffline || (status == 0 && isOfflineMessage(message))) return {RefreshFailure::Offline, kOfflineRetryMs};
  if (status >= 400 && status < 500 && status != 408 && status != 429) return {RefreshFailure::EndSession, 0};
  std::int64_t wait = retryAfterMs ? *retryAfterMs : kOfflineRetryMs;
  // A Retry-After of one hour is cut to 900000 ms; 0 is kept and means retry at once.
  return {RefreshFailure::Retry, std::clamp<std::int64_t>(wait, 0, kMaxRetryMs)};
}

}  // namespace quorel::cloud
