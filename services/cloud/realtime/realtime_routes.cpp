// Event streams: record changes of the caller's workspaces, and one object's document
// state and presence. The access token comes from the Authorization header, or (for
// clients that cannot set headers) the access_token query parameter; addresses are never
// logged.
#include <nlohmann/json.hpp>

#include "services/cloud/http/http_server.hpp"
#include "services/cloud/realtime/change_hub.hpp"
#include "services/cloud/records/records.hpp"
#include "services/cloud/service.hpp"
#include "services/cloud/auth/crypto.hpp"

namespace quorel::cloud {
namespace {

// The two paths also choose the mode: the handler compares the request path with kDocumentPath
// again, so a new path has to be added both to the matcher and to that branch.
const char* kCollectionsPath = "/api/realtime/collection-changes";
const char* kDocumentPath = "/api/realtime/ydoc-changes";

// Builds the JSON answer that is sent in place of a stream. The status goes into the response and
// into the body alike, so a 404 carries "status": 404 beside its message.
DirectResponse refusal(int status, const std::string& message) {
  DirectResponse r;
  r.status = status;
  Json body = Json::object();
  body["status"] = status;
  body["error"] = message;
  r.body = body.dump();
  return r;
}

std::string param(const RequestHead& h, const char* name) {
  auto it = h.query.find(name);
  return it == h.query.end() ? std::string() : it->second;
}

// Splits at commas and drops empty parts, so "a,,b" gives a and b, and an empty text gives an
// empty set. Spaces are kept: "a, b" yields " b".
std::set<std::string> splitList(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    auto part = text.substr(start, end - start);
    if (!part.empty()) out.insert(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

// The handlers outlive this call. The records helper is kept alive by its shared pointer, while
// ctx is captured by reference and must last as long as the server can call the route.
void registerRealtime(HttpServer& s, Context& ctx) {
  auto records = std::make_shared<Records>(ctx);
  s.setStreamRoute(
      [](const RequestHead& h) { return h.method == "GET" && (h.path == kCollectionsPath || h.path == kDocumentPath); },
      [&ctx, records](const RequestHead& h, StreamStart& start) {
        auto auth = h.header("Authorization");
        std::string token;
        // The size test makes a bare "Bearer " fall through to the query parameter, as any other
        // scheme does.
        if (auth.size() > 7 && (auth.compare(0, 7, "Bearer ") == 0 || auth.compare(0, 7, "bearer ") == 0)) {
          token = auth.substr(7);
        } else {
          token = param(h, "access_token");
        }
        const auto claims = verifyJwt(token, ctx.signingKey, ctx.clock.nowSec());
        // A token with a valid signature but another type, or with no type claim at all, is
        // refused too.
        if (!claims || claims->value("type", "") != "access") {
          return start.refuse(refusal(401, "The request requires a valid access token."));
        }
        Subscription sub;
        sub.userId = claims->value("sub", "");
        try {
          ctx.storage->read([&](Transaction& tx) {
            if (h.path == kDocumentPath) {
              sub.kind = Subscription::Kind::Document;
              sub.objectId = param(h, "object_id");
              const auto ws = records->objectWorkspace(tx, sub.objectId);
              // A missing object and one in a workspace the caller does not belong to give the
              // same answer, so the reply does not tell which ids exist.
              if (!ws || !records->memberRole(tx, *ws, sub.userId)) throw ApiError(404, "Object not found.");
              sub.workspaces.insert(*ws);
              sub.collections = {"ydoc_states", "presence"};
              return;
            }
            const auto ws = param(h, "workspace_id");
            if (!ws.empty()) {
              if (!records->memberRole(tx, ws, sub.userId)) throw ApiError(403, "You are not a member of this workspace.");
              sub.workspaces.insert(ws);
            } else {
              for (const auto& w : records->memberWorkspaces(tx, sub.userId)) sub.workspaces.insert(w);
            }
            sub.collections = splitList(param(h, "collections"));
          });
        } catch (const ApiError& e) {
          return start.refuse(refusal(e.status(), e.what()));
        }
        // The stream ends when its token does; the client reopens it with the new one.
        const auto closeAt = static_cast<std::int64_t>(claims->value("exp", 0.0)) * 1000;
        // closeAt is the claim's seconds as milliseconds: 1700000000 becomes 1700000000000. The
        // opening text sets the client's reconnect delay to 2000 ms, and its line with a leading
        // colon is an event-stream comment that raises no event. The callback holds sub by
        // reference, so it has to run before this handler returns.
        start.accept(closeAt, "retry: 2000\n: connected\n\n",
                     [&ctx, &sub](std::uint64_t id) { ctx.hub->add(id, sub); });
      });
}

}  // namespace quorel::cloud
