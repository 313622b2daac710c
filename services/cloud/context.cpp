/*
 * Gives the request handlers their common tools: service time, body and token checks, JSON answers
 * and base addresses. parseBody and requireCaller throw ApiError when a check fails, and sendError
 * turns such an error into an answer through sendJson. Token expiry and record stamps both read
 * ctx.clock, so an offset set on that clock moves both.
 */
#include "services/cloud/context.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/js_json.hpp"
#include "services/cloud/auth/crypto.hpp"
#include "services/cloud/auth/rate_limiter.hpp"
#include "services/cloud/faults.hpp"
#include "services/cloud/mail/mailer.hpp"
#include "services/cloud/realtime/change_hub.hpp"

namespace quorel::cloud {

// Defined here rather than in the header because the unique_ptr members point to types the header
// only declares; deleting them needs the full types included above.
Context::Context() = default;
Context::~Context() = default;

std::int64_t ServiceClock::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset_.load();
}

std::string ServiceClock::nowIso() const { return isoFromMillis(nowMs()); }

// Takes the later of the clock and the last stamp, then goes one past the record's own previous
// stamp. With the clock at 1000, the last stamp 1005 and a previous of 1005, the result is 1006.
// Two different records may share a stamp.
std::int64_t Context::stamp(std::int64_t previousOfRecord) {
  std::lock_guard<std::mutex> lock(timeMutex);
  auto t = std::max(clock.nowMs(), lastStampMs);
  if (t <= previousOfRecord) t = previousOfRecord + 1;
  lastStampMs = t;
  return t;
}

std::string mailBaseUrl(const Context& ctx) {
  if (!ctx.config.publicUrl.empty()) {
    // Trailing slashes go, so a path with its own leading slash can be appended.
    auto u = ctx.config.publicUrl;
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  }
  return selfUrl(ctx);
}

std::string selfUrl(const Context& ctx) {
  const auto host = ctx.config.host == "0.0.0.0" ? std::string("127.0.0.1") : ctx.config.host;
  return "http://" + host + ":" + std::to_string(ctx.config.port);
}

std::string isoFromMillis(std::int64_t ms) { return isoFromMs(ms); }
std::optional<std::int64_t> millisFromIso(const std::string& iso) { return msFromIso(iso); }

Json parseBody(const httplib::Request& req, const Context& ctx) {
  // The size is checked before parsing, so an oversized body costs no parse. An empty body counts
  // as an empty object.
  if (req.body.size() > ctx.config.maxJsonBody) throw ApiError(413, "The request body is too large.");
  if (req.body.empty()) return Json::object();
  auto v = parseJsonOrDiscarded(req.body);
  if (v.is_discarded()) throw ApiError(400, "The request body is not valid JSON.");
  if (!v.is_object()) throw ApiError(400, "The request body must be a JSON object.");
  return v;
}

std::string bearerToken(const httplib::Request& req) {
  const auto h = req.get_header_value("Authorization");
  // 7 is the length of "Bearer "; a header with nothing after it gives an empty token, which
  // callerFromToken refuses.
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0)) return h.substr(7);
  return {};
}

std::optional<Caller> callerFromToken(const Context& ctx, const std::string& token, const char* type) {
  if (token.empty()) return std::nullopt;
  auto claims = verifyJwt(token, ctx.signingKey, ctx.clock.nowSec());
  // A token signed with the same key for another purpose carries another `type` and is refused
  // here.
  if (!claims || claims->value("type", "") != type) return std::nullopt;
  const auto sub = claims->value("sub", "");
  if (sub.empty()) return std::nullopt;
  return Caller{sub};
}

Caller requireCaller(const Context& ctx, const httplib::Request& req) {
  auto c = callerFromToken(ctx, bearerToken(req));
  if (!c) throw ApiError(401, "The request requires a valid access token.");
  return *c;
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(jsStringify(body), "application/json");
}

void sendError(httplib::Response& res, const ApiError& e) {
  Json body = Json::object();
  body["status"] = e.status();
  body["error"] = e.what();
  // Copied last, so an extra field named "status" or "error" replaces the one in the body, while
  // the HTTP status stays e.status().
  for (auto it = e.extra().begin(); it != e.extra().end(); ++it) body[it.key()] = it.value();
  if (!e.retryAfter().empty()) res.set_header("Retry-After", e.retryAfter());
  sendJson(res, e.status(), body);
}

std::string publicBaseUrl(const Context& ctx, const httplib::Request& req) {
  if (!ctx.config.publicUrl.empty()) {
    auto u = ctx.config.publicUrl;
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  }
  return "http://" + req.get_header_value("Host");
}

}  // namespace quorel::cloud
