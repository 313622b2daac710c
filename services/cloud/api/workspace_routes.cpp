// Workspace members and the version history of object bodies.
#include <nlohmann/json.hpp>

#include "core/base/js_json.hpp"
#include "services/cloud/api/handler.hpp"
#include "services/cloud/http/http_server.hpp"
#include "services/cloud/realtime/change_hub.hpp"
#include "services/cloud/records/records.hpp"
#include "services/cloud/service.hpp"

namespace quorel::cloud {
namespace {

Condition eq(const char* field, const std::string& value) { return Condition::compare(field, Condition::Op::Eq, value); }

// Copies each matching row out as parsed JSON, so a caller may edit the results without touching
// storage. Only the JSON of a row is kept, so code that rewrites a row fetches its created and
// updated times again with tx.get.
std::vector<Json> listWhere(Transaction& tx, const CollectionDef& c, Condition where, std::vector<SortKey> sort = {}) {
  Query q;
  q.collection = &c.schema;
  q.where = std::move(where);
  q.sort = std::move(sort);
  std::vector<Json> out;
  for (const auto& r : tx.list(q).items) out.push_back(parseJson(r.json));
  return out;
}

// An absent key and a value that is not a string both read as an empty string, so callers test for
// emptiness instead of catching type errors.
std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Storage is not touched here: the write has already returned when this is called. Publishing
// after the transaction keeps subscribers from hearing of a change whose lambda threw halfway.
void commit(Context& ctx, WriteEffects& fx) { ctx.hub->publish(fx.events); }

}  // namespace

// The handlers share one Records through the captured shared_ptr, which keeps it alive after this
// function returns. The context is captured by reference and has to outlive the server.
void registerWorkspaceRoutes(HttpServer& s, Context& ctx) {
  auto records = std::make_shared<Records>(ctx);

  s.Get("/api/workspaces/([A-Za-z0-9]+)/members", handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const std::string ws = req.matches[1];
    Json members = Json::array();
    ctx.storage->read([&](Transaction& tx) {
      // Someone who is not a member gets the same answer as for a workspace that does not exist,
      // so the route does not reveal which ids are in use. Any role is enough to read the list.
      if (!records->memberRole(tx, ws, caller.userId)) throw ApiError(404, "Workspace not found.");
      const auto& users = *findCollection("users");
      for (const auto& m : listWhere(tx, *findCollection("workspace_members"), eq("workspace_id", ws))) {
        Json row = Json::object();
        const auto userId = str(m, "user_id");
        row["userId"] = userId;
        // These start as JSON null, so a membership whose user record is gone still yields a row
        // with all its keys, holding nulls.
        Json name, email, avatar;
        if (const auto u = tx.get(users.schema, userId)) {
          const auto user = parseJson(u->json);
          name = user.value("name", Json());
          // A null or empty name falls back to displayName: name "" with displayName "Ann" is
          // answered as "Ann".
          if (name.is_null() || name == "") name = user.value("displayName", Json());
          email = user.value("email", Json());
          avatar = user.value("avatar", Json());
        }
        row["name"] = name;
        row["email"] = email;
        row["avatar"] = avatar;
        // A membership stored without a role is reported as editor.
        row["role"] = m.value("role", "editor");
        members.push_back(row);
      }
    });
    Json out = Json::object();
    out["members"] = members;
    sendJson(res, 200, out);
  }));

  s.Post("/api/workspaces/update-member-role", handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const auto body = parseBody(req, ctx);
    const auto ws = str(body, "workspace_id");
    const auto userId = str(body, "user_id");
    const auto role = str(body, "role");
    if (role != "owner" && role != "editor" && role != "viewer") throw ApiError(400, "role must be owner, editor or viewer.");
    WriteEffects fx;
    ctx.storage->write([&](Transaction& tx) {
      // The role is an optional, and an empty one differs from "owner" too, so outsiders and
      // unknown workspaces get this 403 along with editors and viewers. The check runs inside the
      // write, in the same transaction as the change it permits.
      if (records->memberRole(tx, ws, caller.userId) != std::optional<std::string>("owner")) {
        throw ApiError(403, "only_workspace_owner");
      }
      const auto& mc = *findCollection("workspace_members");
      const auto rows = listWhere(tx, mc, Condition::both(eq("workspace_id", ws), eq("user_id", userId)));
      if (rows.empty()) throw ApiError(404, "Member not found");
      // Should the pair of workspace and user have more than one row, each gets the new role, so
      // no listed duplicate keeps the old one.
      for (auto row : rows) {
        // The row is read again for its created and updated times, which listWhere does not return
        // and the update has to pass on.
        const auto stored = tx.get(mc.schema, str(row, "id"));
        row["role"] = role;
        records->put(tx, mc, row, false, stored->created, stored->updated, fx);
      }
    });
    commit(ctx, fx);
    sendJson(res, 200, Json{{"ok", true}});
  }));

  s.Post("/api/workspaces/remove-member", handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const auto body = parseBody(req, ctx);
    const auto ws = str(body, "workspace_id");
    const auto userId = str(body, "user_id");
    // The remover must be an owner and cannot be the target, so a successful removal leaves the
    // workspace with at least the calling owner.
    if (userId == caller.userId) throw ApiError(400, "owner_cannot_remove_self");
    WriteEffects fx;
    ctx.storage->write([&](Transaction& tx) {
      if (records->memberRole(tx, ws, caller.userId) != std::optional<std::string>("owner")) {
        throw ApiError(403, "only_workspace_owner");
      }
      const auto& mc = *findCollection("workspace_members");
      const auto rows = listWhere(tx, mc, Condition::both(eq("workspace_id", ws), eq("user_id", userId)));
      if (rows.empty()) throw ApiError(404, "Member not found");
      for (const auto& row : rows) records->erase(tx, mc, row, fx);
    });
    commit(ctx, fx);
    sendJson(res, 200, Json{{"ok", true}});
  }));

  // Saved versions of an object's body, newest first (at most 100).
  s.Get("/api/history/objects/([A-Za-z0-9]+)", handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const std::string objectId = req.matches[1];
    Json items = Json::array();
    ctx.storage->read([&](Transaction& tx) {
      const auto ws = records->objectWorkspace(tx, objectId);
      // Access follows from the object's workspace: an unknown object and a workspace the caller
      // does not belong to give the same 404.
      if (!ws || !records->memberRole(tx, *ws, caller.userId)) throw ApiError(404, "Object not found.");
      Query q;
      q.collection = &findCollection("content_history")->schema;
      q.where = eq("object_id", objectId);
      q.sort = {{"saved_at", true}};
      q.limit = 100;
      for (const auto& r : tx.list(q).items) items.push_back(parseJson(r.json));
    });
    Json out = Json::object();
    out["items"] = items;
    sendJson(res, 200, out);
  }));

  s.Post("/api/history/objects/([A-Za-z0-9]+)/entries/([A-Za-z0-9]+)/restore-content",
         handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
           const auto caller = requireCaller(ctx, req);
           const std::string objectId = req.matches[1];
           const std::string entryId = req.matches[2];
           WriteEffects fx;
           Json out = Json::object();
           ctx.storage->write([&](Transaction& tx) {
             const auto ws = records->objectWorkspace(tx, objectId);
             // An object without a workspace gives an empty role, which the next line turns into
             // the 404. A viewer gets a 403 instead, being entitled to know that the object
             // exists.
             const auto role = ws ? records->memberRole(tx, *ws, caller.userId) : std::nullopt;
             if (!role) throw ApiError(404, "Object not found.");
             if (*role == "viewer") throw ApiError(403, "Viewers cannot change this workspace.");
             const auto& hc = *findCollection("content_history");
             const auto entryRow = tx.get(hc.schema, entryId);
             if (!entryRow) throw ApiError(404, "History entry not found.");
             const auto entry = parseJson(entryRow->json);
             // The role was checked for the object in the path, not for the entry. Without this
             // comparison an entry id from another workspace could be used to copy its body into
             // this object.
             if (str(entry, "object_id") != objectId) throw ApiError(404, "History entry not found.");
             const auto& cc = *findCollection("content");
             // One reading of the clock serves both rows, so the saved version and the restored
             // body carry the same time.
             const auto now = ctx.clock.nowIso();
             const auto current = listWhere(tx, cc, eq("object_id", objectId));
             // The body being replaced is kept as a version first.
             if (!current.empty()) {
               Json saved = Json::object();
               saved["id"] = newRecordId();
               saved["object_id"] = objectId;
               saved["workspace_id"] = *ws;
               // The body is taken from the current row before it is overwritten below, which
               // makes a restore reversible by restoring this new entry.
               saved["content_json"] = current.front().value("content_json", Json());
               saved["title"] = entry.value("title", Json());
               saved["properties_json"] = Json();
               saved["saved_at"] = now;
               saved["user_id"] = caller.userId;
               saved["change_type"] = "restore";
               records->put(tx, hc, saved, true, {}, {}, fx);
             }
             Json content;
             if (!current.empty()) {
               content = current.front();
               const auto stored = tx.get(cc.schema, str(content, "id"));
               content["content_json"] = entry.value("content_json", Json());
               content["updated_at"] = now;
               // The row returned by put replaces the local one, so the answer shows the content
               // as the record layer produced it.
               content = records->put(tx, cc, content, false, stored->created, stored->updated, fx);
             } else {
               // An object that has no body yet gets a new content row, and no version is saved
               // because nothing is being replaced.
               content = Json::object();
               content["id"] = newRecordId();
               content["object_id"] = objectId;
               content["workspace_id"] = *ws;
               content["content_json"] = entry.value("content_json", Json());
               content["updated_at"] = now;
               content = records->put(tx, cc, content, true, {}, {}, fx);
             }
             out["ok"] = true;
             out["historyEntry"] = entry;
             out["content"] = content;
           });
           commit(ctx, fx);
           sendJson(res, 200, out);
         }));
}

}  // namespace quorel::cloud
