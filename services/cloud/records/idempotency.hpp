#pragma once
// Idempotency-Key handling for record writes: the first request with a key runs, a repeat
// within 24 hours gets the stored answer, a repeat while the first still runs gets 409.
#include <optional>
#include <string>

#include "services/cloud/context.hpp"

namespace quorel::cloud {

struct StoredAnswer {
  int status = 200;
  std::string body;
};

class Idempotency {
 public:
  static constexpr std::int64_t kKeepMs = 24LL * 3600 * 1000;
  // A running entry older than this was left by a failed process; it no longer blocks.
  static constexpr std::int64_t kStaleRunningMs = 120 * 1000;

  // Empty key: nothing to do (nullopt, no scope). Otherwise either a stored answer to
  // replay, or a claim (scope set) that finish() or abandon() settles. Throws 409/422.
  static std::optional<StoredAnswer> begin(Context& ctx, const std::string& userId, const std::string& key,
                                           const std::string& method, const std::string& path,
                                           const std::string& body, std::string& scope, std::string& requestHash);
  static void finish(Transaction& tx, Context& ctx, const std::string& scope, const std::string& requestHash,
                     int status, const std::string& body);
  static void abandon(Context& ctx, const std::string& scope);
  static void purgeExpired(Context& ctx);
};

}  // namespace quorel::cloud
