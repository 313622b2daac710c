#include "core/store/schema.hpp"

#include <algorithm>
#include <stdexcept>

namespace quorel::store {

std::vector<std::string> StoreDef::columnFields() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& f) {
    if (f != keyPath && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  };
  for (const auto& ix : indexes)
    for (const auto& f : ix.fields) add(f);
  for (const auto& f : extraColumns) add(f);
  return out;
}

bool StoreDef::isTextColumn(const std::string& field) const {
  return std::find(textColumns.begin(), textColumns.end(), field) != textColumns.end();
}

const IndexDef* StoreDef::index(const std::string& indexName) const {
  for (const auto& ix : indexes)
    if (ix.name == indexName) return &ix;
  return nullptr;
}

const std::vector<StoreDef>& localStores() {
  static const std::vector<StoreDef> stores = {
      {"objects", "id", false,
       {{"_index_ws", {"workspace_id"}},
        {"_index_ws_type", {"workspace_id", "type"}},
        {"_index_ws_updated", {"workspace_id", "updated_at"}},
        {"_index_ws_type_updated", {"workspace_id", "type", "updated_at"}},
        {"_index_ws_created", {"workspace_id", "created_at"}},
        {"_index_ws_type_created", {"workspace_id", "type", "created_at"}},
        {"_index_ws_title", {"workspace_id", "title"}},
        {"_index_ws_type_title", {"workspace_id", "type", "title"}}},
       {"parent_id", "is_deleted", "_dirty"},
       {"title"},
       {WorkspaceScope::Kind::Column, "workspace_id"}, {PendingRule::Kind::Dirty, 3}},
      {"properties", "id", false, {{"_index_obj", {"object_id"}}},
       {"key", "_dirty", "value_type", "value_text", "value_num", "value_date", "value_bool", "value_ref",
        "encrypted_value_text"},
       {}, {WorkspaceScope::Kind::Object, "object_id"}, {PendingRule::Kind::Dirty, 4}},
      {"content", "object_id", false, {}, {"_dirty"},
       {}, {WorkspaceScope::Kind::Object, "object_id"}, {PendingRule::Kind::Dirty, 5}},
      {"contentHistory", "id", false, {{"_index_obj", {"object_id"}}}, {"saved_at"},
       {}, {WorkspaceScope::Kind::Object, "object_id"}, {}},
      {"objectTypes", "id", false, {{"_index_ws", {"workspace_id"}}}, {"_dirty"},
       {}, {WorkspaceScope::Kind::Column, "workspace_id"}, {PendingRule::Kind::Dirty, 6}},
      {"folderHandles", "workspaceId", false, {}, {},
       {}, {WorkspaceScope::Kind::Column, "workspaceId"}, {}},
      {"mediaUploads", "id", false, {{"_index_ws", {"workspaceId"}}, {"_index_status", {"status"}}}, {},
       {}, {WorkspaceScope::Kind::Column, "workspaceId"}, {PendingRule::Kind::UnfinishedUpload, 9}},
      {"yDocPendingUpdates", "id", false,
       {{"_index_ws", {"workspaceId"}}, {"_index_object", {"workspaceId", "objectId"}}}, {},
       {}, {WorkspaceScope::Kind::Column, "workspaceId"}, {PendingRule::Kind::Every, 2}},
      {"syncQueue", "id", true,
       {{"_index_status", {"status"}},
        {"_index_ws", {"workspaceId"}},
        {"_index_ws_status", {"workspaceId", "status"}},
        {"_index_ws_resource", {"workspaceId", "resourceKey"}}},
       {},
       {}, {WorkspaceScope::Kind::Column, "workspaceId"}, {PendingRule::Kind::Every, 1}},
      {"syncMeta", "key", false, {}, {},
       {}, {WorkspaceScope::Kind::KeySuffix, "key"}, {}},
      {"folderObjectBaselines", "workspaceId", false, {}, {},
       {}, {WorkspaceScope::Kind::Column, "workspaceId"}, {}},
      {"conflicts", "id", true, {{"_index_ws", {"workspaceId"}}, {"_index_unresolved", {"resolvedAt"}}}, {},
       {}, {WorkspaceScope::Kind::Column, "workspaceId"}, {}},
      {"comments", "id", false, {{"_index_obj", {"object_id"}}, {"_index_dirty", {"_dirty"}}}, {},
       {}, {WorkspaceScope::Kind::Object, "object_id"}, {PendingRule::Kind::Dirty, 7}},
      {"chatMessages", "id", false, {{"_index_ws", {"workspace_id"}}, {"_index_dirty", {"_dirty"}}}, {},
       {}, {WorkspaceScope::Kind::Column, "workspace_id"}, {PendingRule::Kind::Dirty, 8}},
      {"calendarAccounts", "id", false, {{"_index_user", {"user_id"}}, {"_index_provider", {"provider_type"}}}, {}},
      {"calendarSources", "id", false,
       {{"_index_account", {"account_id"}}, {"_index_workspace", {"workspace_id"}}, {"_index_visible", {"visible"}}},
       {},
       {}, {WorkspaceScope::Kind::Column, "workspace_id"}, {}},
      {"externalCalendarEvents", "id", false,
       {{"_index_account", {"account_id"}},
        {"_index_provider", {"provider_type"}},
        {"_index_source", {"source_id"}},
        {"_index_workspace_start", {"workspace_id", "starts_at"}}},
       {},
       {}, {WorkspaceScope::Kind::Column, "workspace_id"}, {}},
      {"aiUsage", "id", false,
       {{"_index_user", {"user_id"}}, {"_index_dirty", {"_dirty"}}, {"_index_user_timestamp", {"user_id", "timestamp"}}},
       {}},
      {"aiUsageBudgets", "user_id", false, {{"_index_dirty", {"_dirty"}}}, {}},
      {"deviceKeySlots", "device_id", false, {}, {}},
      {"pinnedUserKeys", "user_id", false, {}, {}},
  };
  return stores;
}

const StoreDef& storeDef(const std::string& name) {
  for (const auto& s : localStores())
    if (s.name == name) return s;
  throw std::invalid_argument("unknown store " + name);
}

static std::string q(const std::string& ident) { return "\"" + ident + "\""; }

std::string columnDecl(const StoreDef& s, const std::string& field) {
  return s.isTextColumn(field) ? q(field) + " TEXT NOT NULL DEFAULT '' COLLATE UTF16" : q(field);
}

// Every index of the current layout, made only where missing.
std::vector<std::string> indexSql() {
  std::vector<std::string> out;
  for (const auto& s : localStores()) {
    // SQLite index names are global to the file, so each carries its store's name.
    // The key is the last column: equal index keys come out in key order, as a cursor
    // over the index would give them.
    for (const auto& ix : s.indexes) {
      std::string cols;
      for (const auto& f : ix.fields) cols += q(f) + ", ";
      cols += q(s.keyPath);
      out.push_back("CREATE INDEX IF NOT EXISTS " + q(s.name + "." + ix.name) + " ON " + q(s.name) + " (" + cols + ")");
    }
    // The unsynced records of a store are few: the start-up safety net and the unsynced
    // probe find them through this index instead of reading the whole table. It holds
    // what the safety net asks of each (its workspace or owning object, its key, and the
    // flag itself, which a partial index does not otherwise provide), so the check
    // never reads the rows, which lie scattered through the file.
    if (s.pending.kind == PendingRule::Kind::Dirty) {
      std::vector<std::string> cols;
      if (s.scope.kind == WorkspaceScope::Kind::Column || s.scope.kind == WorkspaceScope::Kind::Object)
        cols.push_back(s.scope.field);
      if (s.name == "properties") cols.push_back("key");  // the queue names a row by its key
      if (std::find(cols.begin(), cols.end(), s.keyPath) == cols.end()) cols.push_back(s.keyPath);
      cols.push_back("_dirty");
      std::string list;
      for (const auto& c : cols) list += (list.empty() ? "" : ", ") + q(c);
      out.push_back("CREATE INDEX IF NOT EXISTS " + q(s.name + "._pending") + " ON " + q(s.name) + " (" + list +
                    ") WHERE _dirty = 1");
    }
  }
  // Records that hang on an object find its workspace here without reading its row.
  out.push_back("CREATE INDEX IF NOT EXISTS \"objects._workspace_of\" ON objects (id, workspace_id)");
  // An object's children (a task's subtasks, a page's subpages) without a pass over the
  // workspace.
  out.push_back(
      "CREATE INDEX IF NOT EXISTS \"objects._children\" ON objects (parent_id, workspace_id, type, id) WHERE parent_id IS NOT "
      "NULL");
  // A property row's values without its JSON copy: readers of many objects' values at once
  // (task lists, computed cells) scan this instead of rows five times its size.
  out.push_back(std::string("CREATE INDEX IF NOT EXISTS \"properties._values\" ON properties (") + kPropertyValueColumns + ")");
  // Partial indexes of the few rows a workspace-wide reader must tell apart (the tag rows
  // are read through theirs alone, so it holds every column their reader asks for; the
  // others lead to their few rows).
  out.push_back(
      "CREATE INDEX IF NOT EXISTS \"properties._tags\" ON properties (object_id, key, value_text, encrypted_value_text) "
      "WHERE key IN ('tags', 'labels')");
  out.push_back(
      "CREATE INDEX IF NOT EXISTS \"properties._encrypted\" ON properties (object_id, key) WHERE encrypted_value_text IS "
      "NOT NULL");
  out.push_back(
      "CREATE INDEX IF NOT EXISTS \"objects._trashed\" ON objects (workspace_id, type, id, is_deleted) WHERE "
      "COALESCE(is_deleted, 0) != 0");
  out.push_back(std::string("CREATE INDEX IF NOT EXISTS \"objects._template_rows\" ON objects (workspace_id, id) WHERE ") +
                kTemplateRowSql);
  return out;
}

std::vector<std::string> dropPendingIndexSql() {
  std::vector<std::string> out;
  for (const auto& s : localStores())
    if (s.pending.kind == PendingRule::Kind::Dirty) out.push_back("DROP INDEX IF EXISTS " + q(s.name + "._pending"));
  return out;
}

std::vector<std::string> localSchemaSql() {
  std::vector<std::string> out;
  for (const auto& s : localStores()) {
    std::string sql = "CREATE TABLE " + q(s.name) + " (" + q(s.keyPath) +
                      (s.autoIncrement ? " INTEGER PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY NOT NULL");
    for (const auto& f : s.columnFields()) sql += ", " + columnDecl(s, f);
    sql += ", data TEXT NOT NULL)";
    out.push_back(sql);
  }
  for (auto& sql : indexSql()) out.push_back(std::move(sql));
  for (auto& sql : uniquePropertyKeySql()) out.push_back(std::move(sql));
  for (auto& sql : taskViewSql()) out.push_back(std::move(sql));
  return out;
}

std::vector<std::string> taskViewSql() {
  // Noted without a conflict to resolve: a trigger's own conflict clause gives way to the
  // clause of the statement that fired it.
  auto note = [](const char* id) {
    return std::string("INSERT INTO task_views_stale (id) SELECT ") + id +
           " WHERE NOT EXISTS (SELECT 1 FROM task_views_stale WHERE id = " + id + ");";
  };
  auto isTask = [](const char* id) { return std::string("EXISTS (SELECT 1 FROM objects WHERE id = ") + id + " AND type = 'task')"; };
  return {
      // In list order (newest first is this key read backwards), so a workspace's views are
      // read in one pass over neighbouring pages.
      "CREATE TABLE IF NOT EXISTS task_views (workspace_id TEXT NOT NULL, created_at TEXT NOT NULL, id TEXT NOT NULL, "
      "parent_id TEXT, done INTEGER NOT NULL, head TEXT NOT NULL, PRIMARY KEY (workspace_id, created_at, id)) WITHOUT ROWID",
      "CREATE UNIQUE INDEX IF NOT EXISTS \"task_views._id\" ON task_views (id)",
      "CREATE TABLE IF NOT EXISTS task_views_stale (id TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID",
      "CREATE TRIGGER IF NOT EXISTS \"task_views.object_added\" AFTER INSERT ON objects WHEN NEW.type = 'task' BEGIN " +
          note("NEW.id") + " END",
      "CREATE TRIGGER IF NOT EXISTS \"task_views.object_changed\" AFTER UPDATE ON objects WHEN NEW.type = 'task' OR "
      "OLD.type = 'task' BEGIN " + note("OLD.id") + " " + note("NEW.id") + " END",
      "CREATE TRIGGER IF NOT EXISTS \"task_views.object_removed\" AFTER DELETE ON objects WHEN OLD.type = 'task' BEGIN "
      "DELETE FROM task_views WHERE id = OLD.id; END",
      "CREATE TRIGGER IF NOT EXISTS \"task_views.row_added\" AFTER INSERT ON properties WHEN " + isTask("NEW.object_id") +
          " BEGIN " + note("NEW.object_id") + " END",
      "CREATE TRIGGER IF NOT EXISTS \"task_views.row_changed\" AFTER UPDATE ON properties WHEN " + isTask("NEW.object_id") +
          " OR " + isTask("OLD.object_id") + " BEGIN " + note("OLD.object_id") + " " + note("NEW.object_id") + " END",
      "CREATE TRIGGER IF NOT EXISTS \"task_views.row_removed\" AFTER DELETE ON properties WHEN " + isTask("OLD.object_id") +
          " BEGIN " + note("OLD.object_id") + " END",
      "INSERT INTO task_views_stale (id) SELECT id FROM objects WHERE type = 'task' AND id NOT IN (SELECT id FROM task_views_stale)",
  };
}

std::string textColumnFillSql(const StoreDef& s, const std::string& field) {
  return "UPDATE " + q(s.name) + " SET " + q(field) + " = CASE WHEN json_type(data, '$." + field +
         "') = 'text' THEN json_extract(data, '$." + field + "') ELSE '' END";
}

std::vector<std::string> uniquePropertyKeySql() {
  return {
      "DELETE FROM properties WHERE rowid IN (SELECT rowid FROM (SELECT rowid, ROW_NUMBER() OVER (PARTITION BY "
      "object_id, key ORDER BY json_extract(data, '$.updated_at') DESC, rowid DESC) AS n FROM properties) WHERE n > 1)",
      "CREATE UNIQUE INDEX IF NOT EXISTS \"properties._unique_obj_key\" ON properties (object_id, key)"};
}

}  // namespace quorel::store
