/*
 * Delays, drops or answers requests according to a list of rules, for tests. apply runs before
 * routing and uses the first rule that matches; returning nullopt lets the request go on.
 * afterClaim does the same for rules with a positive afterClaimMs, which apply skips. Both count
 * down `times` under mutex_, which also guards replacing the list.
 */
#include "services/cloud/faults.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/cloud/auth/crypto.hpp"

namespace quorel::cloud {
namespace {

DirectResponse json(int status, const std::string& body) {
  DirectResponse r;
  r.status = status;
  r.body = body;
  return r;
}

}  // namespace

std::optional<DirectResponse> Faults::control(const RequestHead& head) {
  // Compared in constant time, so the duration does not tell how much of a guessed token was
  // right.
  if (!constantTimeEquals(head.header("X-Quorel-Faults"), token_)) {
    return json(403, R"({"error":"Fault control needs its token.","status":403})");
  }
  if (head.method == "DELETE") {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    ctx_.clock.setOffsetMs(0);
    return json(200, R"({"ok":true})");
  }
  return std::nullopt;  // a POST carries a body: read by the route
}

std::optional<DirectResponse> Faults::apply(const RequestHead& head) {
  if (!enabled()) return std::nullopt;
  if (head.path == "/__faults") {
    if (head.method == "DELETE") return control(head);
    // POST: the routed handler reads the body and calls back (see configure below).
    if (!constantTimeEquals(head.header("X-Quorel-Faults"), token_)) {
      return json(403, R"({"error":"Fault control needs its token.","status":403})");
    }
    return std::nullopt;
  }
  // A copy, because the rule list may be replaced as soon as the lock is released.
  FaultRule hit;
  bool matched = false;
  {
    // The lock covers the search and the countdown but not the sleep below, so a slow rule does
    // not hold up other requests.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : rules_) {
      if (!r.method.empty() && r.method != head.method) continue;
      if (head.path.compare(0, r.pathPrefix.size(), r.pathPrefix) != 0) continue;
      // 0 means used up and a negative count means no limit: a rule with times 3 goes 3, 2, 1, 0
      // and is skipped from then on.
      if (r.times == 0 || r.afterClaimMs > 0) continue;
      if (r.times > 0) --r.times;
      hit = r;
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  // The delay comes first and combines with a drop or a status. A rule with nothing but latency
  // ends in nullopt, so the request is answered normally, just later.
  if (hit.latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hit.latencyMs));
  if (hit.drop) {
    DirectResponse r;
    r.drop = true;
    return r;
  }
  if (hit.status > 0) {
    auto r = json(hit.status, "{\"error\":\"Injected fault.\",\"status\":" + std::to_string(hit.status) + "}");
    if (!hit.retryAfter.empty()) r.headers.emplace("Retry-After", hit.retryAfter);
    return r;
  }
  return std::nullopt;
}

void Faults::afterClaim(const std::string& method, const std::string& path) {
  if (!enabled()) return;
  int delay = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : rules_) {
      if (r.afterClaimMs <= 0 || r.times == 0) continue;
      if (!r.method.empty() && r.method != method) continue;
      if (path.compare(0, r.pathPrefix.size(), r.pathPrefix) != 0) continue;
      if (r.times > 0) --r.times;
      delay = r.afterClaimMs;
      break;
    }
  }
  // Slept outside the lock, for the same reason as in apply.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

// Rules and clock offset change under one lock, so a concurrent DELETE cannot leave the rules of
// one call with the offset of the other.
void Faults::set(std::vector<FaultRule> rules, std::int64_t clockOffsetMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
  ctx_.clock.setOffsetMs(clockOffsetMs);
}

}  // namespace quorel::cloud
