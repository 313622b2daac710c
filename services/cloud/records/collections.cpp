/*
 * Builds one table of collection definitions on first use and answers lookups from it for the rest
 * of the program. Each entry joins a storage schema with a scope and a few flags, and the records
 * layer reads those to decide who may see or write a row and how a new row is completed. Nothing
 * changes the table after it is built, so the pointers and references handed out stay valid.
 * Public lookups hide the service's own bookkeeping collections, which code reaches by a separate
 * function.
 */
#include "services/cloud/records/collections.hpp"

#include <stdexcept>

namespace quorel::cloud {
namespace {

using T = FieldType;

FieldDef t(const char* n) { return {n, T::Text}; }
FieldDef num(const char* n) { return {n, T::Number}; }
FieldDef b(const char* n) { return {n, T::Bool}; }
FieldDef j(const char* n) { return {n, T::Json}; }
FieldDef file(const char* n) { return {n, T::File}; }

// The behaviour flags keep their false defaults here. A collection that needs one is built as a
// local first, changed, and then moved into the list, which is why some entries stand in blocks of
// their own.
CollectionDef make(const char* name, Scope scope, std::vector<FieldDef> fields,
                   std::vector<std::vector<std::string>> indexes = {},
                   std::vector<std::vector<std::string>> unique = {}) {
  CollectionDef c;
  c.schema.name = name;
  c.schema.fields = std::move(fields);
  c.schema.indexes = std::move(indexes);
  c.schema.unique = std::move(unique);
  c.scope = scope;
  return c;
}

// The order here is the order in which allCollections() lists the definitions, and so the order in
// which a workspace's rows are erased.
std::vector<CollectionDef> build() {
  std::vector<CollectionDef> v;
  // "updated" in an index is the time the service writes on each stored record. It is not the same
  // as the listed field "updated_at", which is ordinary data from the client.
  v.push_back(make("objects", Scope::Workspace,
                   {t("workspace_id"), t("type"), t("title"), t("icon"), t("cover"), t("parent_id"), t("space_id"),
                    t("created_by"), t("updated_by"), t("created_at"), t("updated_at"), b("is_deleted"),
                    t("deleted_at"), b("is_template"), num("format_version")},
                   {{"workspace_id", "updated"}, {"workspace_id", "created_at"}, {"workspace_id", "type"}, {"parent_id"}}));
  v.push_back(make("object_types", Scope::Workspace,
                   {t("workspace_id"), t("name"), t("icon"), t("color"), j("schema"), t("created_at")},
                   {{"workspace_id", "updated"}}));
  {
    // One row per object and key: creating a property whose key the object already has updates the
    // existing row. The value columns differ by type, so a filter on value_num compares numbers
    // while one on value_text compares text.
    auto c = make("object_properties", Scope::Workspace,
                  {t("workspace_id"), t("object_id"), t("key"), t("value_type"), t("value_text"), num("value_num"),
                   t("value_date"), b("value_bool"), t("value_ref"), t("updated_at")},
                  {{"workspace_id", "updated"}}, {{"object_id", "key"}});
    c.workspaceFromObject = true;
    c.upsertOnUniqueKey = true;
    v.push_back(std::move(c));
  }
  {
    // An object has at most one body, since object_id alone is the unique key; a second create
    // becomes an update. As a Json field, content_json can be neither filtered nor sorted by.
    auto c = make("content", Scope::Workspace, {t("workspace_id"), t("object_id"), j("content_json"), t("updated_at")},
                  {{"workspace_id", "updated"}}, {{"object_id"}});
    c.workspaceFromObject = true;
    c.upsertOnUniqueKey = true;
    v.push_back(std::move(c));
  }
  {
    // There is no unique key, so each create adds another version; the first index finds one
    // object's versions by time.
    auto c = make("content_history", Scope::Workspace,
                  {t("workspace_id"), t("object_id"), j("content_json"), t("title"), j("properties_json"),
                   t("saved_at"), t("user_id"), t("user_name"), t("user_email"), t("change_type")},
                  {{"object_id", "saved_at"}, {"workspace_id", "updated"}});
    c.workspaceFromObject = true;
    v.push_back(std::move(c));
  }
  // A workspace has no workspace_id field because its own id plays that part, so code that goes by
  // workspace_id has to treat this collection separately.
  v.push_back(make("workspaces", Scope::WorkspaceRecord, {t("name"), j("settings_json"), t("created_by")}, {{"created_by"}}));
  // The unique pair gives a user one role per workspace. Without the upsert flag, adding the same
  // member twice is answered with a conflict.
  v.push_back(make("workspace_members", Scope::Membership, {t("workspace_id"), t("user_id"), t("role")},
                   {{"user_id"}}, {{"workspace_id", "user_id"}}));
  {
    // Writing a key again for the same member replaces the row, and the update path then raises
    // generation by one.
    auto c = make("workspace_member_keys", Scope::MemberKey,
                  {t("workspace_id"), t("user_id"), t("wrapped_key"), t("wrapped_by"), num("generation")}, {},
                  {{"workspace_id", "user_id"}});
    c.upsertOnUniqueKey = true;
    v.push_back(std::move(c));
  }
  // These rows belong to a user and carry no workspace_id, so erasing a workspace leaves them
  // alone.
  v.push_back(make("account_key_slots", Scope::OwnRows,
                   {t("user_id"), t("kind"), t("slot_type"), t("created_at"), t("last_used_at")}, {{"user_id"}}));
  {
    // With no unique key on object_id, an object may have several state rows. The state field is a
    // file and is ignored in JSON bodies.
    auto c = make("ydoc_states", Scope::Workspace, {t("workspace_id"), t("object_id"), file("state"), t("updated_at")},
                  {{"object_id", "updated_at"}, {"workspace_id", "updated"}});
    c.workspaceFromObject = true;
    v.push_back(std::move(c));
  }
  {
    // workspaceFromObject stays off, so a presence row must bring its own workspace_id. Viewers,
    // who may write nothing else in a workspace, may write rows that carry their user id.
    auto c = make("presence", Scope::Workspace,
                  {t("user_id"), t("session_id"), t("workspace_id"), t("object_id"), t("client_kind"),
                   t("client_browser"), t("client_platform"), t("updated_at"), t("cursor_json")},
                  {{"workspace_id", "updated"}, {"user_id", "session_id"}});
    c.viewersWriteOwnRows = true;
    v.push_back(std::move(c));
  }
  // Co-members get a reduced view of these rows, and the update path ignores changes to email and
  // verified.
  v.push_back(make("users", Scope::OwnUser,
                   {t("email"), t("name"), t("displayName"), file("avatar"), t("timezone"), b("verified")}));
  v.push_back(make("user_prefs", Scope::OwnWorkspaceRows,
                   {t("workspace_id"), t("user_id"), j("prefs"), t("unsubscribe_token")}, {{"user_id"}},
                   {{"workspace_id", "user_id"}}));
  v.push_back(make("task_lists", Scope::Workspace, {t("workspace_id"), t("name"), t("created_at"), t("updated_at")},
                   {{"workspace_id", "updated"}}));
  {
    auto c = make("comments", Scope::Workspace,
                  {t("workspace_id"), t("object_id"), t("block_id"), t("parent_id"), t("user_id"), t("body"),
                   b("is_deleted"), b("resolved"), t("created_at"), t("updated_at")},
                  {{"object_id", "created_at"}, {"workspace_id", "updated"}});
    c.workspaceFromObject = true;
    v.push_back(std::move(c));
  }
  v.push_back(make("chat_messages", Scope::Workspace, {t("workspace_id"), t("user_id"), t("body"), t("created_at")},
                   {{"workspace_id", "created_at"}, {"workspace_id", "updated"}}));
  // Both collections share one definition, so a change to a field or index here applies to images
  // and attachments alike. object_id does not determine the workspace here.
  for (const char* media : {"images", "attachments"}) {
    v.push_back(make(media, Scope::Workspace,
                     {t("workspace_id"), t("object_id"), t("folder"), t("original_url"), t("prompt"), t("model"),
                      file("file"), num("size_bytes"), t("uploaded_by"), t("kind"), t("created_at")},
                     {{"workspace_id", "updated"}, {"object_id"}}));
  }
  {
    // The slug is unique across all workspaces, not within one. The records layer derives
    // has_password from a submitted password and drops the password itself.
    auto c = make("publish_links", Scope::Workspace,
                  {t("object_id"), t("workspace_id"), t("slug"), t("access_policy"), b("has_password"),
                   t("expires_at"), num("access_count"), t("last_accessed_at"), t("created_at"), t("created_by")},
                  {{"object_id"}, {"workspace_id", "created_at"}}, {{"slug"}});
    c.workspaceFromObject = true;
    v.push_back(std::move(c));
  }
  {
    auto c = make("object_invitations", Scope::Workspace,
                  {t("object_id"), t("workspace_id"), t("invited_email"), t("permission"), t("invited_by"),
                   t("created_at"), t("accepted_at"), b("is_active")},
                  {{"object_id"}});
    c.workspaceFromObject = true;
    v.push_back(std::move(c));
  }
  v.push_back(make("workspace_invitations", Scope::Workspace,
                   {t("workspace_id"), t("invited_email"), t("invited_by"), t("role"), t("token"), t("status"),
                    t("expires_at")},
                   {{"workspace_id"}, {"token"}, {"invited_email"}}));

  // Bookkeeping of the service itself.
  v.push_back(make("_accounts", Scope::Internal,
                   {t("user_id"), t("email"), t("password_hash"), t("totp_secret"), b("totp_enabled"),
                    b("email_mfa"), b("verified")},
                   {}, {{"email"}, {"user_id"}}));
  v.push_back(make("_refresh_tokens", Scope::Internal,
                   {t("token_hash"), t("user_id"), t("family_id"), t("expires_at"), b("used"), b("revoked")},
                   {{"family_id"}, {"user_id"}}, {{"token_hash"}}));
  v.push_back(make("_challenges", Scope::Internal,
                   {t("kind"), t("user_id"), t("email"), t("code_hash"), t("expires_at"), num("attempts"),
                    b("consumed"), t("mfa_id")},
                   {{"kind", "email"}, {"code_hash"}}));
  v.push_back(make("_oauth_states", Scope::Internal,
                   {t("state"), t("provider"), t("redirect_uri"), t("verifier_hash"), t("app_origin"),
                    t("return_to"), t("expires_at"), b("consumed")},
                   {}, {{"state"}}));
  // The idempotency code also stores the answer under "response", which is not listed because it
  // is never filtered on. The expires_at index serves the removal of old rows, and the unique key
  // allows one row per scope.
  v.push_back(make("_idempotency", Scope::Internal,
                   {t("scope_key"), t("request_hash"), t("state"), num("status"), t("expires_at")},
                   {{"expires_at"}}, {{"scope_key"}}));
  return v;
}

// A function-local static is built once, on the first call, even when several threads arrive
// together. The vector is const, so its elements never move.
const std::vector<CollectionDef>& storage() {
  static const std::vector<CollectionDef> all = build();
  return all;
}

}  // namespace

// The pointers refer to elements of the vector in storage() and hold only because that vector
// never grows.
const std::vector<const CollectionDef*>& allCollections() {
  static const std::vector<const CollectionDef*> ptrs = [] {
    std::vector<const CollectionDef*> p;
    for (const auto& c : storage()) p.push_back(&c);
    return p;
  }();
  return ptrs;
}

// Returns null for an unknown name and for an internal one, so a client cannot reach bookkeeping
// by naming it. The records code dereferences the result directly for fixed names such as
// "workspace_members"; renaming one of those here would break it.
const CollectionDef* findCollection(const std::string& name) {
  for (const auto& c : storage()) {
    if (c.name() == name && c.scope != Scope::Internal) return &c;
  }
  return nullptr;
}

// Public names are found as well, since the scope is not tested. An unknown name is a programming
// mistake, hence a logic_error and not an answer for the client.
const CollectionDef& internalCollection(const std::string& name) {
  for (const auto& c : storage()) {
    if (c.name() == name) return c;
  }
  throw std::logic_error("unknown internal collection " + name);
}

// An unknown field gives false, so callers treat it as ordinary data and not as an error.
bool isFileField(const CollectionDef& c, const std::string& field) {
  const auto* f = c.schema.field(field);
  return f && f->type == FieldType::File;
}

}  // namespace quorel::cloud
