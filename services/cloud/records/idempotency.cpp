/*
 * Lets a repeated write request get its first answer again instead of running twice. A mark in
 * memory keeps two requests with the same user and key from running at once, and a stored row
 * keeps the finished answer until it expires. The claim filled by begin() links the steps:
 * stored() and finish() use it inside the write transaction, and release() drops the mark. An
 * inactive claim turns each of these into a no-op, so callers need no separate path for requests
 * without a key.
 */
#include "services/cloud/records/idempotency.hpp"

#include <nlohmann/json.hpp>

#include "core/base/js_json.hpp"
#include "services/cloud/auth/crypto.hpp"
#include "services/cloud/records/collections.hpp"
#include "services/cloud/store/storage.hpp"

namespace quorel::cloud {
namespace {

const CollectionDef& table() { return internalCollection("_idempotency"); }

// The id is the first 32 hex digits of the hash. Two scopes could in principle share it, which is
// why the row also holds the full scope for comparison.
std::string rowId(const std::string& scope) { return sha256Hex(scope).substr(0, 32); }

void store(Transaction& tx, bool isNew, const std::string& scope, const Json& data, const std::string& created,
           const std::string& updated) {
  StoredRecord r{rowId(scope), created, updated, jsStringify(data)};
  if (isNew) tx.insert(table().schema, r, data);
  else tx.update(table().schema, r, data);
}

}  // namespace

void Idempotency::begin(Context& ctx, const std::string& userId, const std::string& key,
                                               const std::string& method, const std::string& path,
                                               const std::string& body, IdempotencyClaim& claim) {
  // The claim is cleared first and set only once the mark is taken. If the key is refused,
  // release() on this claim does nothing and cannot drop the mark of the request still running.
  claim = {};
  if (key.empty()) return;
  if (key.size() > 255) throw ApiError(400, "Idempotency-Key is too long.");
  // With the user id in front, two users may use the same key without meeting.
  const auto scope = userId + "\n" + key;
  const auto requestHash = sha256Hex(method + "\n" + path + "\n" + body);
  // The running mark lives in memory: one process owns the database, and a mark cannot
  // outlive a crash of the request that made it.
  {
    std::lock_guard<std::mutex> lock(ctx.inflightMutex);
    if (!ctx.inflight.insert(scope).second) {
      throw ApiError(409, "A matching request is already being processed; retry shortly.", Json::object(), "1");
    }
  }
  claim = IdempotencyClaim{scope, requestHash};
}

std::optional<StoredAnswer> Idempotency::stored(Transaction& tx, Context& ctx, const IdempotencyClaim& claim) {
  if (!claim.active()) return std::nullopt;
  const auto existing = tx.get(table().schema, rowId(claim.scope));
  if (!existing) return std::nullopt;
  const auto data = parseJson(existing->json);
  // An expired row counts as absent, and so does one whose time cannot be read. The request then
  // runs again and finish() overwrites the row.
  if (millisFromIso(data.value("expires_at", "")).value_or(0) <= ctx.clock.nowMs()) return std::nullopt;
  if (data.value("scope_key", "") != claim.scope) throw ApiError(409, "Idempotency-Key collision; use another key.");
  // The hash covers method, path and body, so the same key with a changed body is refused and
  // never answered with the older result.
  if (data.value("request_hash", "") != claim.requestHash) {
    throw ApiError(422, "Idempotency-Key was already used for a different request.");
  }
  return StoredAnswer{data.value("status", 200), data.value("response", "")};
}

// Sharing the transaction with the record write means that the change and its stored answer are
// kept or lost together. An existing row, such as an expired one, is updated in place.
void Idempotency::finish(Transaction& tx, Context& ctx, const IdempotencyClaim& claim, int status,
                         const std::string& body) {
  if (!claim.active()) return;
  const auto now = ctx.clock.nowMs();
  Json data = Json::object();
  data["scope_key"] = claim.scope;
  data["request_hash"] = claim.requestHash;
  data["state"] = "done";
  data["status"] = status;
  data["expires_at"] = isoFromMillis(now + kKeepMs);
  data["response"] = body;
  const auto nowIso = isoFromMillis(now);
  store(tx, !tx.get(table().schema, rowId(claim.scope)), claim.scope, data, nowIso, nowIso);
}

// Clearing the claim makes a second call harmless; without that, it could drop a mark that a later
// request has taken since.
void Idempotency::release(Context& ctx, IdempotencyClaim& claim) {
  if (!claim.active()) return;
  std::lock_guard<std::mutex> lock(ctx.inflightMutex);
  ctx.inflight.erase(claim.scope);
  claim = {};
}

// Both sides of the comparison are texts written by isoFromMillis. A row expiring at this very
// millisecond stays for now, but stored() already ignores it.
void Idempotency::purgeExpired(Context& ctx) {
  ctx.storage->write([&](Transaction& tx) {
    tx.removeWhere(table().schema,
                   Condition::compare("expires_at", Condition::Op::Lt, isoFromMillis(ctx.clock.nowMs())));
  });
}

}  // namespace quorel::cloud
