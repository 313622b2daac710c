#include "services/cloud/records/idempotency.hpp"

#include <nlohmann/json.hpp>

#include "core/base/js_json.hpp"
#include "services/cloud/auth/crypto.hpp"
#include "services/cloud/records/collections.hpp"
#include "services/cloud/store/storage.hpp"

namespace quorel::cloud {
namespace {

const CollectionDef& table() { return internalCollection("_idempotency"); }

std::string rowId(const std::string& scope) { return sha256Hex(scope).substr(0, 32); }

void store(Transaction& tx, bool isNew, const std::string& scope, const Json& data, const std::string& created,
           const std::string& updated) {
  StoredRecord r{rowId(scope), created, updated, jsStringify(data)};
  if (isNew) tx.insert(table().schema, r, data);
  else tx.update(table().schema, r, data);
}

}  // namespace

std::optional<StoredAnswer> Idempotency::begin(Context& ctx, const std::string& userId, const std::string& key,
                                               const std::string& method, const std::string& path,
                                               const std::string& body, std::string& scope,
                                               std::string& requestHash) {
  scope.clear();
  if (key.empty()) return std::nullopt;
  if (key.size() > 255) throw ApiError(400, "Idempotency-Key is too long.");
  scope = userId + "\n" + key;
  requestHash = sha256Hex(method + "\n" + path + "\n" + body);
  std::optional<StoredAnswer> replay;
  const auto now = ctx.clock.nowMs();
  ctx.storage->write([&](Transaction& tx) {
    const auto existing = tx.get(table().schema, rowId(scope));
    if (existing) {
      const auto data = parseJson(existing->json);
      const auto expires = millisFromIso(data.value("expires_at", "")).value_or(0);
      const bool running = data.value("state", "") == "running";
      const auto started = millisFromIso(existing->updated).value_or(0);
      const bool live = expires > now && !(running && now - started > kStaleRunningMs);
      if (live) {
        if (data.value("scope_key", "") != scope) throw ApiError(409, "Idempotency-Key collision; use another key.");
        if (data.value("request_hash", "") != requestHash) {
          throw ApiError(422, "Idempotency-Key was already used for a different request.");
        }
        if (running) {
          throw ApiError(409, "A matching request is already being processed; retry shortly.", Json::object(), "1");
        }
        replay = StoredAnswer{data.value("status", 200), data.value("response", "")};
        return;
      }
    }
    Json data = Json::object();
    data["scope_key"] = scope;
    data["request_hash"] = requestHash;
    data["state"] = "running";
    data["status"] = 0;
    data["expires_at"] = isoFromMillis(now + kKeepMs);
    const auto nowIso = isoFromMillis(now);
    store(tx, !existing, scope, data, nowIso, nowIso);
  });
  if (replay) scope.clear();
  return replay;
}

void Idempotency::finish(Transaction& tx, Context& ctx, const std::string& scope, const std::string& requestHash,
                         int status, const std::string& body) {
  if (scope.empty()) return;
  const auto now = ctx.clock.nowMs();
  Json data = Json::object();
  data["scope_key"] = scope;
  data["request_hash"] = requestHash;
  data["state"] = "done";
  data["status"] = status;
  data["expires_at"] = isoFromMillis(now + kKeepMs);
  data["response"] = body;
  const auto nowIso = isoFromMillis(now);
  store(tx, !tx.get(table().schema, rowId(scope)), scope, data, nowIso, nowIso);
}

void Idempotency::abandon(Context& ctx, const std::string& scope) {
  if (scope.empty()) return;
  try {
    ctx.storage->write([&](Transaction& tx) { tx.remove(table().schema, rowId(scope)); });
  } catch (...) {
  }
}

void Idempotency::purgeExpired(Context& ctx) {
  ctx.storage->write([&](Transaction& tx) {
    tx.removeWhere(table().schema,
                   Condition::compare("expires_at", Condition::Op::Lt, isoFromMillis(ctx.clock.nowMs())));
  });
}

}  // namespace quorel::cloud
