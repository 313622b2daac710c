#include "services/cloud/auth/rate_limiter.hpp"

namespace quorel::cloud {

std::int64_t RateLimiter::retryAfterSec(const std::string& key, int limit, std::int64_t windowMs, std::int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hits_.find(key);
  if (it == hits_.end()) return 0;
  auto& q = it->second;
  while (!q.empty() && q.front() <= nowMs - windowMs) q.pop_front();
  if (static_cast<int>(q.size()) < limit) return 0;
  // Free again when the oldest hit that keeps the count at the limit leaves the window.
  const auto freeAt = q[q.size() - static_cast<std::size_t>(limit)] + windowMs;
  return std::max<std::int64_t>(1, (freeAt - nowMs + 999) / 1000);
}

void RateLimiter::hit(const std::string& key, std::int64_t nowMs, std::int64_t windowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& q = hits_[key];
  while (!q.empty() && q.front() <= nowMs - windowMs) q.pop_front();
  q.push_back(nowMs);
  if (hits_.size() > 100000) {
    // Forget idle keys rather than grow without bound.
    for (auto it = hits_.begin(); it != hits_.end();) {
      if (it->second.empty() || it->second.back() <= nowMs - windowMs) it = hits_.erase(it);
      else ++it;
    }
  }
}

void RateLimiter::clear(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  hits_.erase(key);
}

}  // namespace quorel::cloud
