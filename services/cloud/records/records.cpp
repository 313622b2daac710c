/*
 * Applies the access rules to record reads and writes and keeps the fields that the service itself
 * controls. A list turns the caller's memberships into a condition joined with the filter, while
 * single-record calls load the row and test it, so the two forms of each rule must agree. Creates
 * and updates clean the body, check rights, fix ownership fields and then go through put(), which
 * stamps times and queues a change event. Deletes go through erase() in the same way. Each method
 * works inside the caller's transaction, and WriteEffects collects what is to happen outside it.
 */
#include "services/cloud/records/records.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/ids.hpp"
#include "core/base/js_json.hpp"

namespace quorel::cloud {
namespace {

// Names a client cannot set: they are dropped silently from bodies, so a client may send back a
// record just as it received it.
const std::set<std::string> kServiceFields = {"id", "created", "updated", "collectionName", "collectionId", "expand"};

Json parseStored(const StoredRecord& r) { return parseJson(r.json); }

// A missing field and one of another type both read as empty, so a number given as workspace_id is
// treated as no workspace at all.
std::string text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// No membership means no. Any role other than viewer may write.
bool canWriteRole(const std::optional<std::string>& role) { return role && *role != "viewer"; }

Condition eq(const char* field, const std::string& value) {
  return Condition::compare(field, Condition::Op::Eq, value);
}

// Also thrown when the record exists but the caller may not see it, so both cases look alike from
// outside.
ApiError notFound() { return ApiError(404, "The requested record was not found."); }
ApiError forbidden(const std::string& why = "You are not allowed to change this record.") {
  return ApiError(403, why);
}

// Coerces a filter value to the type of the field it is compared with.
Scalar coerce(const FieldDef& f, const Scalar& v, const std::string& fieldName) {
  // Null passes for each field type here; toCondition() then limits which operators it may go
  // with.
  if (std::holds_alternative<std::monostate>(v)) return v;
  switch (f.type) {
    case FieldType::Text:
    case FieldType::File:
      // A text field compared with 5 is compared with the text "5", so an unquoted number in a
      // filter still matches stored text.
      if (std::holds_alternative<double>(v)) return jsNumberToString(std::get<double>(v));
      if (std::holds_alternative<bool>(v)) return std::string(std::get<bool>(v) ? "true" : "false");
      if ((fieldName == "created" || fieldName == "updated") && std::holds_alternative<std::string>(v)) {
        // Service times compare as canonical ISO text whatever form the caller wrote.
        if (auto ms = millisFromIso(std::get<std::string>(v))) return isoFromMillis(*ms);
      }
      return v;
    case FieldType::Number:
      if (std::holds_alternative<double>(v)) return v;
      if (std::holds_alternative<std::string>(v)) {
        const auto& s = std::get<std::string>(v);
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // The whole text must be a number: "12" becomes 12, while "12px" and an empty text are
        // refused.
        if (!s.empty() && end == s.c_str() + s.size()) return d;
      }
      throw ApiError(400, "Invalid filter: field \"" + fieldName + "\" holds numbers.");
    case FieldType::Bool:
      if (std::holds_alternative<bool>(v)) return v;
      // Only 0 and 1 stand for false and true; any other number is refused.
      if (std::holds_alternative<double>(v) && (std::get<double>(v) == 0 || std::get<double>(v) == 1)) {
        return std::get<double>(v) == 1;
      }
      if (std::holds_alternative<std::string>(v)) {
        if (std::get<std::string>(v) == "true") return true;
        if (std::get<std::string>(v) == "false") return false;
      }
      throw ApiError(400, "Invalid filter: field \"" + fieldName + "\" holds true or false.");
    case FieldType::Json: break;
  }
  throw ApiError(400, "Invalid filter: field \"" + fieldName + "\" cannot be filtered.");
}

// Stands in for id, created and updated, which are not in a schema's field list but may be
// filtered on as text.
const FieldDef kTextField{"", FieldType::Text};

// Walks the parsed tree and keeps its shape, checking each field name against the collection. The
// recursion is bounded by the parser's nesting limit.
Condition toCondition(const CollectionDef& c, const FilterNode& n) {
  if (n.kind != FilterNode::Kind::Compare) {
    Condition out;
    out.kind = n.kind == FilterNode::Kind::And ? Condition::Kind::And : Condition::Kind::Or;
    for (const auto& ch : n.children) out.children.push_back(toCondition(c, ch));
    return out;
  }
  const FieldDef* f = nullptr;
  if (n.field == "id" || n.field == "created" || n.field == "updated") f = &kTextField;
  else f = c.schema.field(n.field);
  if (!f) throw ApiError(400, "Invalid filter: unknown field \"" + n.field + "\".");
  if (f->type == FieldType::Json) throw ApiError(400, "Invalid filter: field \"" + n.field + "\" cannot be filtered.");
  auto value = coerce(*f, n.value, n.field);
  const bool isNull = std::holds_alternative<std::monostate>(value);
  // Null has no order and no pattern, so null with < or ~ is refused here and never reaches
  // storage.
  if (isNull && n.op != Condition::Op::Eq && n.op != Condition::Op::Ne) {
    throw ApiError(400, "Invalid filter: null can only be compared with = or !=.");
  }
  // This tests the value after coercion. A text field with ~ 5 passes, as the value is now "5",
  // but a number field fails because its value stays a number.
  if ((n.op == Condition::Op::Like || n.op == Condition::Op::NotLike) && !std::holds_alternative<std::string>(value)) {
    throw ApiError(400, "Invalid filter: ~ compares text.");
  }
  return Condition::compare(n.field, n.op, std::move(value));
}

// "-updated, title" gives updated descending, then title ascending. Empty parts are skipped, and a
// ninth key is an error.
std::vector<SortKey> parseSort(const CollectionDef& c, const std::string& sort) {
  std::vector<SortKey> keys;
  std::size_t start = 0;
  while (start <= sort.size()) {
    auto end = sort.find(',', start);
    if (end == std::string::npos) end = sort.size();
    std::string part = sort.substr(start, end - start);
    part.erase(0, part.find_first_not_of(' '));
    // For a part of blanks only, the line above has already emptied the text; npos + 1 then wraps
    // to 0 and this erase is harmless.
    part.erase(part.find_last_not_of(' ') + 1);
    if (!part.empty()) {
      SortKey k;
      if (part[0] == '-' || part[0] == '+') {
        k.descending = part[0] == '-';
        part.erase(0, 1);
      }
      const auto* f = c.schema.field(part);
      const bool builtin = part == "id" || part == "created" || part == "updated";
      if ((!f && !builtin) || (f && f->type == FieldType::Json)) {
        throw ApiError(400, "Invalid sort: unknown field \"" + part + "\".");
      }
      k.field = part;
      keys.push_back(k);
      if (keys.size() > 8) throw ApiError(400, "Invalid sort: too many fields.");
    }
    start = end + 1;
  }
  return keys;
}

}  // namespace

// The ranges are plain ASCII, so the result does not depend on the locale.
bool isValidRecordId(const std::string& id) {
  if (id.size() != 15) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  });
}

std::string newRecordId() { return newId(); }

// Keeps the record's own field order, not the order asked for, and ignores unknown names. A "*"
// anywhere in the list returns the whole record.
Json pickFields(const Json& record, const std::string& fields) {
  if (fields.empty() || fields == "*") return record;
  std::set<std::string> wanted;
  std::size_t start = 0;
  while (start <= fields.size()) {
    auto end = fields.find(',', start);
    if (end == std::string::npos) end = fields.size();
    auto f = fields.substr(start, end - start);
    f.erase(0, f.find_first_not_of(' '));
    f.erase(f.find_last_not_of(' ') + 1);
    if (f == "*") return record;
    if (!f.empty()) wanted.insert(f);
    start = end + 1;
  }
  Json out = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (wanted.count(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// Syntax errors become a 400 with the parser's message. Blank text matches everything, so the
// result must be joined with an access condition before it is used for a caller.
Condition Records::compileFilter(const CollectionDef& c, const std::string& text) {
  bool empty = false;
  FilterNode tree;
  try {
    tree = parseFilter(text, empty);
  } catch (const FilterError& e) {
    throw ApiError(400, e.what());
  }
  if (empty) return Condition::always();
  return toCondition(c, tree);
}

// Returns nothing for a non-member, which callers must keep apart from the viewer role. A
// membership row without a role counts as editor.
std::optional<std::string> Records::memberRole(Transaction& tx, const std::string& workspaceId,
                                               const std::string& userId) {
  // Without this test, an empty id could match a row whose field is empty as well.
  if (workspaceId.empty() || userId.empty()) return std::nullopt;
  const auto& m = *findCollection("workspace_members");
  Query q;
  q.collection = &m.schema;
  q.where = Condition::both(eq("workspace_id", workspaceId), eq("user_id", userId));
  q.limit = 5;
  std::optional<std::string> best;
  // If more than one row is found, the strongest role wins: owner 3, viewer 1, and any other role
  // 2.
  auto rank = [](const std::string& r) { return r == "owner" ? 3 : r == "viewer" ? 1 : 2; };
  for (const auto& r : tx.list(q).items) {
    auto role = text(parseStored(r), "role");
    if (role.empty()) role = "editor";
    if (!best || rank(role) > rank(*best)) best = role;
  }
  return best;
}

std::vector<std::string> Records::memberWorkspaces(Transaction& tx, const std::string& userId) {
  const auto& m = *findCollection("workspace_members");
  Query q;
  q.collection = &m.schema;
  q.where = eq("user_id", userId);
  std::vector<std::string> out;
  for (const auto& r : tx.list(q).items) out.push_back(text(parseStored(r), "workspace_id"));
  std::sort(out.begin(), out.end());
  // unique() removes only neighbouring duplicates, so the sort before it is required.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Contains the caller too, if it is a member anywhere. The result must stay sorted, because
// checkReadable() runs a binary search on it.
std::vector<std::string> Records::coMembers(Transaction& tx, const std::string& userId) {
  const auto& m = *findCollection("workspace_members");
  Query q;
  q.collection = &m.schema;
  q.where = Condition::in("workspace_id", memberWorkspaces(tx, userId));
  std::vector<std::string> out;
  for (const auto& r : tx.list(q).items) out.push_back(text(parseStored(r), "user_id"));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Nothing means that the object does not exist. An object without a workspace gives an empty text,
// for which memberRole() finds no role.
std::optional<std::string> Records::objectWorkspace(Transaction& tx, const std::string& objectId) {
  if (objectId.empty()) return std::nullopt;
  const auto r = tx.get(findCollection("objects")->schema, objectId);
  if (!r) return std::nullopt;
  return text(parseStored(*r), "workspace_id");
}

// The list form of checkReadable(): a rule changed in one has to be changed in the other, or a
// list would show records that a single read refuses, or hide ones it allows.
Condition Records::accessCondition(Transaction& tx, const Caller& caller, const CollectionDef& c) {
  switch (c.scope) {
    case Scope::Workspace:
    case Scope::Membership: return Condition::in("workspace_id", memberWorkspaces(tx, caller.userId));
    case Scope::WorkspaceRecord: {
      // Members see their workspaces; a creator sees a new workspace until it has members.
      auto ids = memberWorkspaces(tx, caller.userId);
      Query mine;
      mine.collection = &c.schema;
      mine.where = eq("created_by", caller.userId);
      const auto& members = *findCollection("workspace_members");
      for (const auto& r : tx.list(mine).items) {
        Query any;
        any.collection = &members.schema;
        any.where = eq("workspace_id", r.id);
        any.limit = 1;
        // One row is enough to show that the workspace has members. From then on only membership
        // counts, so a creator who has left no longer sees it.
        if (tx.list(any).items.empty()) ids.push_back(r.id);
      }
      return Condition::in("id", ids);
    }
    case Scope::MemberKey: {
      std::vector<std::string> owned;
      for (const auto& ws : memberWorkspaces(tx, caller.userId)) {
        // An absent role never equals "owner", so no separate test for it is needed.
        if (memberRole(tx, ws, caller.userId) == std::optional<std::string>("owner")) owned.push_back(ws);
      }
      Condition either;
      either.kind = Condition::Kind::Or;
      either.children.push_back(eq("user_id", caller.userId));
      either.children.push_back(Condition::in("workspace_id", owned));
      return either;
    }
    case Scope::OwnUser: {
      auto ids = coMembers(tx, caller.userId);
      // The caller is added explicitly, since a user without any membership is not in coMembers().
      ids.push_back(caller.userId);
      return Condition::in("id", ids);
    }
    case Scope::OwnRows: return eq("user_id", caller.userId);
    case Scope::OwnWorkspaceRows:
      return Condition::both(eq("user_id", caller.userId),
                             Condition::in("workspace_id", memberWorkspaces(tx, caller.userId)));
    case Scope::Internal: break;
  }
  // Reached for internal collections only: the condition matches nothing, so a list comes back
  // empty instead of failing.
  Condition never;
  never.kind = Condition::Kind::Never;
  return never;
}

// Refuses with 404 in every case, so a caller cannot tell a hidden record from a missing one.
void Records::checkReadable(Transaction& tx, const Caller& caller, const CollectionDef& c, const Json& record) {
  const auto ws = text(record, "workspace_id");
  switch (c.scope) {
    case Scope::Workspace:
    case Scope::Membership:
      if (!memberRole(tx, ws, caller.userId)) throw notFound();
      return;
    case Scope::WorkspaceRecord: {
      const auto id = text(record, "id");
      if (memberRole(tx, id, caller.userId)) return;
      if (text(record, "created_by") == caller.userId) {
        Query any;
        any.collection = &findCollection("workspace_members")->schema;
        any.where = eq("workspace_id", id);
        any.limit = 1;
        if (tx.list(any).items.empty()) return;
      }
      throw notFound();
    }
    case Scope::MemberKey:
      if (text(record, "user_id") == caller.userId) return;
      if (memberRole(tx, ws, caller.userId) == std::optional<std::string>("owner")) return;
      throw notFound();
    case Scope::OwnUser: {
      const auto id = text(record, "id");
      if (id == caller.userId) return;
      const auto co = coMembers(tx, caller.userId);
      // Works only because coMembers() returns its ids sorted.
      if (std::binary_search(co.begin(), co.end(), id)) return;
      throw notFound();
    }
    case Scope::OwnRows:
      if (text(record, "user_id") != caller.userId) throw notFound();
      return;
    case Scope::OwnWorkspaceRows:
      if (text(record, "user_id") != caller.userId || !memberRole(tx, ws, caller.userId)) throw notFound();
      return;
    case Scope::Internal: throw notFound();
  }
}

// The read check comes first, so a record the caller cannot see gives 404, and only one that it
// can see but not change gives 403.
void Records::checkWritable(Transaction& tx, const Caller& caller, const CollectionDef& c, const Json& record) {
  checkReadable(tx, caller, c, record);
  const auto ws = text(record, "workspace_id");
  switch (c.scope) {
    case Scope::Workspace: {
      const auto role = memberRole(tx, ws, caller.userId);
      if (canWriteRole(role)) return;
      // The role test keeps non-members out; a viewer passes only for a row that carries its own
      // user id.
      if (c.viewersWriteOwnRows && role && text(record, "user_id") == caller.userId) return;
      throw forbidden("Viewers cannot change this workspace.");
    }
    case Scope::WorkspaceRecord: {
      const auto id = text(record, "id");
      const auto role = memberRole(tx, id, caller.userId);
      if (canWriteRole(role)) return;
      if (!role && text(record, "created_by") == caller.userId) return;  // before its first member
      throw forbidden("Viewers cannot change this workspace.");
    }
    case Scope::Membership:
      if (memberRole(tx, ws, caller.userId) == std::optional<std::string>("owner")) return;
      throw forbidden("Only workspace owners can change members.");
    // Nothing is left to test: the read check has already limited these rows to the caller's own
    // or, for member keys, to workspaces the caller owns.
    case Scope::MemberKey:
    case Scope::OwnRows:
    case Scope::OwnWorkspaceRows: return;
    case Scope::OwnUser:
      if (text(record, "id") != caller.userId) throw forbidden();
      return;
    case Scope::Internal: throw notFound();
  }
}

// The object's workspace wins over the one in the body. The body's value is used only when the
// collection does not follow objects or the object is not found.
std::string Records::workspaceOfNew(Transaction& tx, const CollectionDef& c, const Json& record) {
  if (c.workspaceFromObject) {
    const auto objectId = text(record, "object_id");
    if (auto ws = objectWorkspace(tx, objectId)) return *ws;
  }
  return text(record, "workspace_id");
}

// Besides checking, this fills fields in the record, so it must run before the unique-key lookup
// and before the record is stored.
void Records::checkCreate(Transaction& tx, const Caller& caller, const CollectionDef& c, Json& record) {
  switch (c.scope) {
    case Scope::Workspace: {
      const auto ws = workspaceOfNew(tx, c, record);
      if (ws.empty()) {
        if (c.workspaceFromObject) {
          throw ApiError(400, "The referenced object " + text(record, "object_id") + " is missing.");
        }
        throw ApiError(400, "workspace_id is required.");
      }
      // Written back so that the stored workspace is the very one whose membership is checked
      // next.
      record["workspace_id"] = ws;
      const auto role = memberRole(tx, ws, caller.userId);
      if (!role) throw forbidden("You are not a member of this workspace.");
      if (canWriteRole(role)) return;
      if (c.viewersWriteOwnRows && text(record, "user_id") == caller.userId) return;
      throw forbidden("Viewers cannot change this workspace.");
    }
    case Scope::WorkspaceRecord: record["created_by"] = caller.userId; return;
    case Scope::Membership: {
      const auto ws = text(record, "workspace_id");
      const auto userId = text(record, "user_id");
      if (ws.empty() || userId.empty()) throw ApiError(400, "workspace_id and user_id are required.");
      auto role = text(record, "role");
      // A missing role becomes editor in the record and in the local copy, so the checks below see
      // the same value that is stored.
      if (role.empty()) record["role"] = role = "editor";
      if (role != "owner" && role != "editor" && role != "viewer") {
        throw ApiError(400, "role must be owner, editor or viewer.");
      }
      if (memberRole(tx, ws, caller.userId) == std::optional<std::string>("owner")) return;
      // The creator of a new workspace makes itself its first owner.
      const auto w = tx.get(findCollection("workspaces")->schema, ws);
      // A new workspace has no owner who could add the first member. The creator may therefore add
      // itself, as owner only, and only while there is no member row; after that the owner rule
      // above applies.
      if (w && text(parseStored(*w), "created_by") == caller.userId && userId == caller.userId && role == "owner") {
        Query q;
        q.collection = &c.schema;
        q.where = eq("workspace_id", ws);
        q.limit = 1;
        if (tx.list(q).items.empty()) return;
      }
      throw forbidden("Only workspace owners can add members.");
    }
    case Scope::MemberKey: {
      const auto ws = text(record, "workspace_id");
      const auto userId = text(record, "user_id");
      if (ws.empty() || userId.empty()) throw ApiError(400, "workspace_id and user_id are required.");
      const auto role = memberRole(tx, ws, caller.userId);
      if (!role) throw forbidden("You are not a member of this workspace.");
      // A member may store a key for itself, but only an owner may store one for somebody else.
      if (userId != caller.userId && *role != "owner") throw forbidden("Only workspace owners can wrap keys for members.");
      // Taken from the caller and not from the body, so the row shows who really wrote it.
      record["wrapped_by"] = caller.userId;
      return;
    }
    case Scope::OwnRows: record["user_id"] = caller.userId; return;
    case Scope::OwnWorkspaceRows: {
      record["user_id"] = caller.userId;
      if (!memberRole(tx, text(record, "workspace_id"), caller.userId)) {
        throw forbidden("You are not a member of this workspace.");
      }
      return;
    }
    case Scope::OwnUser: throw forbidden("Accounts are created through /auth/register.");
    case Scope::Internal: throw notFound();
  }
}

// Only user records are reduced, and only for other users. The fields are an allow-list, so a
// field added to users later stays hidden from co-members until it is named here.
Json Records::viewFor(const Caller& caller, const CollectionDef& c, const Json& record) {
  if (c.scope != Scope::OwnUser || text(record, "id") == caller.userId) return record;
  Json pub = Json::object();
  for (const char* k : {"id", "email", "name", "displayName", "avatar", "created", "updated"}) {
    if (record.contains(k)) pub[k] = record[k];
  }
  return pub;
}

std::string Records::list(Transaction& tx, const Caller& caller, const CollectionDef& c, const ListParams& p) {
  Query q;
  q.collection = &c.schema;
  // The access condition is joined to the filter as a whole with And, so an || in the caller's
  // filter can narrow the result but never widen it beyond what the caller may read.
  q.where = Condition::both(accessCondition(tx, caller, c), compileFilter(c, p.filter));
  q.sort = parseSort(c, p.sort.empty() ? "created" : p.sort);
  // Values out of range are pulled in and not refused: page 0 becomes 1, and so does a perPage of
  // 0. Page 3 with 20 per page starts at offset 40.
  const auto page = std::max<std::int64_t>(1, p.page);
  const auto perPage = std::clamp<std::int64_t>(p.perPage, 1, kMaxPerPage);
  q.limit = perPage;
  q.offset = (page - 1) * perPage;
  q.count = true;
  const auto result = tx.list(q);
  // Rounds up: 41 records at 20 per page give (41 + 19) / 20 = 3 pages, and no records give 0.
  const auto totalPages = (result.total + perPage - 1) / perPage;
  std::string out = "{\"page\":" + std::to_string(page) + ",\"perPage\":" + std::to_string(perPage) +
                    ",\"totalItems\":" + std::to_string(result.total) + ",\"totalPages\":" +
                    std::to_string(totalPages) + ",\"items\":[";
  // A stored record is already finished JSON, so it can be copied without parsing when nothing has
  // to be left out. User records never take this path, because viewFor() must see each one.
  const bool verbatim = (p.fields.empty() || p.fields == "*") && c.scope != Scope::OwnUser;
  for (std::size_t i = 0; i < result.items.size(); ++i) {
    if (i) out += ",";
    if (verbatim) {
      out += result.items[i].json;
    } else {
      out += jsStringify(pickFields(viewFor(caller, c, parseStored(result.items[i])), p.fields));
    }
  }
  out += "]}";
  return out;
}

// Access is tested on the full record before any field is dropped, since the check needs fields
// such as workspace_id that the caller may not have asked for.
Json Records::get(Transaction& tx, const Caller& caller, const CollectionDef& c, const std::string& id,
                  const std::string& fields) {
  const auto r = tx.get(c.schema, id);
  if (!r) throw notFound();
  auto record = parseStored(*r);
  checkReadable(tx, caller, c, record);
  return pickFields(viewFor(caller, c, record), fields);
}

// The one place where public records are written. It makes no access check, so callers must have
// done that already, and the record must carry its id as text.
Json Records::put(Transaction& tx, const CollectionDef& c, Json record, bool isNew, const std::string& created,
                  const std::string& previousUpdated, WriteEffects& fx) {
  // A new record, or one whose earlier time cannot be read, passes 0 as its previous time.
  const auto prevMs = previousUpdated.empty() ? 0 : millisFromIso(previousUpdated).value_or(0);
  const auto stampMs = ctx_.stamp(prevMs);
  const auto updated = isoFromMillis(stampMs);
  const auto createdText = isNew ? updated : created;
  // id first, the record's own fields in their order, the service's times last.
  Json out = Json::object();
  out["id"] = record["id"];
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!kServiceFields.count(it.key())) out[it.key()] = it.value();
  }
  out["created"] = createdText;
  out["updated"] = updated;
  // The same serialized text goes into the row and into the event, so listeners receive exactly
  // what a later read returns.
  StoredRecord stored{out["id"].get<std::string>(), createdText, updated, jsStringify(out)};
  if (isNew) tx.insert(c.schema, stored, out);
  else tx.update(c.schema, stored, out);
  // The event is only added to fx, so nothing is announced from inside the transaction. Internal
  // collections raise none.
  if (c.scope != Scope::Internal) {
    ChangeEvent e;
    e.collection = c.name();
    e.action = isNew ? "create" : "update";
    e.recordId = stored.id;
    // A workspace record has no workspace_id, so its own id is used; its members' streams go by
    // that value.
    e.workspaceId = c.scope == Scope::WorkspaceRecord ? stored.id : text(out, "workspace_id");
    e.objectId = text(out, "object_id");
    e.updatedAt = updated;
    e.recordJson = stored.json;
    e.userId = text(out, "user_id");
    fx.events.push_back(std::move(e));
  }
  return out;
}

// Removes without an access check, which is the caller's duty.
void Records::erase(Transaction& tx, const CollectionDef& c, const Json& record, WriteEffects& fx) {
  const auto id = text(record, "id");
  tx.remove(c.schema, id);
  for (const auto& f : c.schema.fields) {
    if (f.type == FieldType::File) {
      // The directory is collection/id and holds for the whole record, so it is noted once however
      // many file fields there are. The loop then stops.
      fx.removedFileDirs.push_back(c.name() + "/" + id);
      break;
    }
  }
  if (c.scope == Scope::Internal) return;
  ChangeEvent e;
  e.collection = c.name();
  e.action = "delete";
  e.recordId = id;
  e.workspaceId = c.scope == Scope::WorkspaceRecord ? id : text(record, "workspace_id");
  e.objectId = text(record, "object_id");
  e.updatedAt = ctx_.clock.nowIso();
  // The event carries the last state of the record, as it can no longer be read afterwards.
  e.recordJson = jsStringify(record);
  e.userId = text(record, "user_id");
  fx.events.push_back(std::move(e));
}

// The order matters: clean the body, let checkCreate() fill the ownership fields, look for an
// existing row with the same unique key, and only then insert.
Json Records::create(Transaction& tx, const Caller& caller, const CollectionDef& c, Json body, WriteEffects& fx) {
  if (!body.is_object()) throw ApiError(400, "The request body must be a JSON object.");
  std::string id;
  // A missing, null or empty id counts as not given and gets a generated one.
  if (body.contains("id") && !body["id"].is_null() && body["id"] != "") {
    if (!body["id"].is_string() || !isValidRecordId(body["id"].get<std::string>())) {
      throw ApiError(400, "id must be 15 letters or digits.");
    }
    id = body["id"].get<std::string>();
  } else {
    id = newRecordId();
  }
  Json record = Json::object();
  record["id"] = id;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (kServiceFields.count(it.key())) continue;
    if (isFileField(c, it.key())) continue;  // files arrive by upload only
    record[it.key()] = it.value();
  }
  // Only the fact that there is a password is kept. The text is erased before the record can reach
  // a row or an event.
  if (c.name() == "publish_links" && record.contains("password")) {
    const auto& pw = record["password"];
    record["has_password"] = pw.is_string() && !pw.get<std::string>().empty();
    record.erase("password");
  }
  checkCreate(tx, caller, c, record);

  // A second record for a unique key updates the first instead.
  if (c.upsertOnUniqueKey && !c.schema.unique.empty()) {
    Query q;
    q.collection = &c.schema;
    q.where = Condition::always();
    bool complete = true;
    // Builds one condition over all columns of the first unique key. If a column is empty or not
    // text the key is incomplete, and the record goes on as a plain insert.
    for (const auto& col : c.schema.unique.front()) {
      const auto v = text(record, col.c_str());
      if (v.empty()) complete = false;
      q.where = Condition::both(std::move(q.where), eq(col.c_str(), v));
    }
    q.limit = 1;
    if (complete) {
      const auto existing = tx.list(q).items;
      if (!existing.empty()) {
        // The id made for the insert differs from the existing row's id, and update() would refuse
        // that as an attempt to change it. update() also runs its own write check against the
        // existing row.
        record.erase("id");
        return update(tx, caller, c, existing.front().id, std::move(record), fx);
      }
    }
  }
  // A first key starts at generation 1 whatever the body says; update() counts on from there.
  if (c.name() == "workspace_member_keys") record["generation"] = 1;
  // Tested apart from the unique key so that a taken id gets its own message.
  if (tx.get(c.schema, id)) throw ApiError(409, "A record with id " + id + " already exists.");
  try {
    return put(tx, c, std::move(record), true, {}, {}, fx);
  } catch (const DuplicateRecord&) {
    throw ApiError(409, "A record with the same unique key already exists.");
  }
}

// Merges the body into the stored record, then puts back the fields that a client may not change.
// Rights are judged on the record as stored, not on the values being sent.
Json Records::update(Transaction& tx, const Caller& caller, const CollectionDef& c, const std::string& id, Json body,
                     WriteEffects& fx) {
  if (!body.is_object()) throw ApiError(400, "The request body must be a JSON object.");
  const auto stored = tx.get(c.schema, id);
  if (!stored) throw notFound();
  auto current = parseStored(*stored);
  checkWritable(tx, caller, c, current);
  // Sending the same id, or null, is accepted; the loop below then drops it as a service field.
  if (body.contains("id") && body["id"] != id && !body["id"].is_null()) throw ApiError(400, "id cannot be changed.");

  // The merge is one level deep: a field left out keeps its value, null is stored as null, and a
  // nested object replaces the old one whole.
  Json next = current;
  static const std::set<std::string> kProtectedUserFields = {"email", "verified", "role", "roles", "is_superuser"};
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (kServiceFields.count(it.key())) continue;
    if (isFileField(c, it.key())) continue;
    // Protected account fields are skipped without an error, so a client can still send a complete
    // user record back.
    if (c.scope == Scope::OwnUser && kProtectedUserFields.count(it.key())) continue;
    next[it.key()] = it.value();
  }
  if (c.name() == "publish_links" && next.contains("password")) {
    const auto& pw = next["password"];
    // A null or empty password removes the protection: has_password becomes false. When no
    // password is sent, this block leaves the flag alone.
    next["has_password"] = pw.is_string() && !pw.get<std::string>().empty();
    next.erase("password");
  }
  // Ownership fields stay what they were.
  switch (c.scope) {
    case Scope::OwnRows:
    // These fields are restored after the merge, so whatever the body put into them is
    // overwritten.
    case Scope::OwnWorkspaceRows: next["user_id"] = current.value("user_id", caller.userId); break;
    case Scope::WorkspaceRecord: next["created_by"] = current.value("created_by", Json()); break;
    case Scope::MemberKey: {
      next["workspace_id"] = current["workspace_id"];
      next["user_id"] = current["user_id"];
      next["wrapped_by"] = caller.userId;
      const auto gen = current.value("generation", Json(1));
      // The client cannot choose the generation: a stored 3 becomes 4, and a value that is not a
      // number counts as 1 and becomes 2.
      next["generation"] = (gen.is_number() ? gen.get<double>() : 1.0) + 1;
      break;
    }
    case Scope::Membership: {
      next["workspace_id"] = current["workspace_id"];
      next["user_id"] = current["user_id"];
      // Read after the merge, so an update that leaves the role out is tested with the stored one.
      const auto role = text(next, "role");
      if (role != "owner" && role != "editor" && role != "viewer") {
        throw ApiError(400, "role must be owner, editor or viewer.");
      }
      break;
    }
    default: break;
  }
  if (c.scope == Scope::Workspace) {
    std::string ws = text(current, "workspace_id");
    if (c.workspaceFromObject) {
      if (auto objWs = objectWorkspace(tx, text(next, "object_id"))) ws = *objWs;
    } else if (text(next, "workspace_id") != ws) {
      // Moving a record to another workspace needs write access there too.
      ws = text(next, "workspace_id");
      // An empty workspace_id is refused here too, as memberRole() returns no role for it.
      if (!canWriteRole(memberRole(tx, ws, caller.userId))) throw forbidden("You cannot move records into that workspace.");
    }
    next["workspace_id"] = ws;
  }
  auto out = put(tx, c, std::move(next), false, stored->created, stored->updated, fx);

  // An object moved to another workspace takes its properties, body and history along.
  if (c.name() == "objects" && text(out, "workspace_id") != text(current, "workspace_id")) {
    // The rows go straight through put(), since the move itself has been checked. Each keeps its
    // created time, gets a new updated time and raises its own event.
    for (const char* dep : {"object_properties", "content", "content_history", "comments", "ydoc_states"}) {
      const auto& d = *findCollection(dep);
      Query q;
      q.collection = &d.schema;
      q.where = eq("object_id", id);
      for (const auto& r : tx.list(q).items) {
        auto rec = parseStored(r);
        rec["workspace_id"] = out["workspace_id"];
        put(tx, d, std::move(rec), false, r.created, r.updated, fx);
      }
    }
  }
  return out;
}

void Records::remove(Transaction& tx, const Caller& caller, const CollectionDef& c, const std::string& id,
                     WriteEffects& fx) {
  const auto stored = tx.get(c.schema, id);
  if (!stored) throw notFound();
  const auto record = parseStored(*stored);
  // Handled before the general write check, which lets only owners change memberships and would
  // stop others from leaving.
  if (c.scope == Scope::Membership && text(record, "user_id") == caller.userId) {
    // Leaving: anyone but an owner may remove their own membership.
    checkReadable(tx, caller, c, record);
    if (text(record, "role") == "owner") {
      throw ApiError(409, "Owners cannot leave their workspace. Transfer ownership or delete the workspace instead.");
    }
    erase(tx, c, record, fx);
    return;
  }
  if (c.scope == Scope::OwnUser) throw forbidden("Accounts are deleted through the account settings.");
  if (c.scope == Scope::MemberKey && text(record, "user_id") != caller.userId) {
    checkReadable(tx, caller, c, record);  // owners only reach here
  }
  checkWritable(tx, caller, c, record);
  if (c.scope == Scope::WorkspaceRecord) {
    const auto role = memberRole(tx, id, caller.userId);
    // Editors pass the write check but may not delete a workspace. No role at all means the
    // creator of a workspace that has no members yet, and that is allowed.
    if (role && *role != "owner") throw forbidden("Only workspace owners can delete a workspace.");
    // Takes over the whole deletion, including the workspace record, so erase() below must not run
    // for it as well.
    purgeWorkspace(tx, id, fx);
    return;
  }
  erase(tx, c, record, fx);
}

// Erases row by row, so each record raises its own delete event and notes its file directory. It
// makes no access check; remove() does that first.
void Records::purgeWorkspace(Transaction& tx, const std::string& workspaceId, WriteEffects& fx) {
  for (const auto* c : allCollections()) {
    // Collections without a workspace_id field are passed over: users, key slots, and workspaces
    // itself, which is dealt with last. A new collection that has the field is included without a
    // change here.
    if (!c->schema.field("workspace_id") || c->scope == Scope::Internal) continue;
    Query q;
    q.collection = &c->schema;
    q.where = eq("workspace_id", workspaceId);
    for (const auto& r : tx.list(q).items) erase(tx, *c, parseStored(r), fx);
  }
  // A workspace record that is already gone is not an error; its dependent rows have still been
  // cleared.
  if (const auto w = tx.get(findCollection("workspaces")->schema, workspaceId)) {
    erase(tx, *findCollection("workspaces"), parseStored(*w), fx);
  }
}

}  // namespace quorel::cloud
