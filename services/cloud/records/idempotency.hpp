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

// A running request's hold on its key.
struct IdempotencyClaim {
  std::string scope;
  std::string requestHash;
  bool active() const { return !scope.empty(); }
};

class Idempotency {
 public:
  static constexpr std::int64_t kKeepMs = 24LL * 3600 * 1000;

  // Nothing to do for an empty key. Otherwise a claim on the key (409 while another request
  // holds it); the caller asks stored() inside its write transaction for an answer to replay
  // (422 when the key was used for another request), else runs, calls finish() in the same
  // transaction and release() after it.
  static std::optional<StoredAnswer> stored(Transaction& tx, Context& ctx, const IdempotencyClaim& claim);
  static void begin(Context& ctx, const std::string& userId, const std::string& key,
                                           const std::string& method, const std::string& path,
                                           const std::string& body, IdempotencyClaim& claim);
  static void finish(Transaction& tx, Context& ctx, const IdempotencyClaim& claim, int status, const std::string& body);
  static void release(Context& ctx, IdempotencyClaim& claim);
  static void purgeExpired(Context& ctx);
};

}  // namespace quorel::cloud
