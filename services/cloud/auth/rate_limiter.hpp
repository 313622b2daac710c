#pragma once
// Sliding-window counters for sign-in attempts, kept in memory.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorel::cloud {

class RateLimiter {
 public:
  // Seconds until `key` may try again when it already has `limit` hits within `windowMs`; 0 otherwise.
  std::int64_t retryAfterSec(const std::string& key, int limit, std::int64_t windowMs, std::int64_t nowMs);
  void hit(const std::string& key, std::int64_t nowMs, std::int64_t windowMs);
  void clear(const std::string& key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::int64_t>> hits_;
};

}  // namespace quorel::cloud
