#pragma once
#include <string>
#include <vector>

namespace quorel::store {

// 19 is the store layout; 20 adds the uniqueness of a property key per object; 21 the
// title column and its indexes, and an index of the unsynced records of each store; 22
// makes those indexes hold what the start-up safety net reads (the workspace or owning
// object, and the key) and adds objects (id, workspace_id), so that checking 1,000
// unsynced records reads index pages only; 23 the covering index of property values and
// the children index; 24 the small indexes of tag rows, trashed objects, templates and
// encrypted-only rows, so that readers of a whole workspace (the tags, the explorer's
// table) read index pages instead of every record; 25 replaces 24's templates index, which
// refused to store (or to be built over) a record that is not JSON; 26 keeps each task's
// view beside its records (taskViewSql).
inline constexpr int kLocalSchemaVersion = 26;
// Whether an object row is a template, as the partial index "objects._template_rows" holds
// it: readers that go through that index repeat this exact condition. A record that is not
// JSON is no template (json_extract alone would fail the write that stores it).
inline constexpr const char* kTemplateRowSql =
    "CASE WHEN json_valid(data) THEN json_extract(data, '$.is_template') END IS 1";
// The columns of the covering index "properties._values", in its order; a reader that
// selects exactly these from `properties INDEXED BY "properties._values"` never reads rows.
inline constexpr const char* kPropertyValueColumns =
    "object_id, key, value_type, value_text, value_num, value_date, value_bool, value_ref, encrypted_value_text IS NOT NULL";
inline constexpr const char* kLocalDbFile = "quorel-local.sqlite3";

struct IndexDef {
  std::string name;                 // "_index_ws_type_updated"
  std::vector<std::string> fields;  // key path, compound when more than one
};

// How a store's records belong to a workspace, for the workspace-wide operations.
struct WorkspaceScope {
  enum class Kind { None, Column, Object, KeySuffix } kind = Kind::None;
  // Column: the column naming the workspace; Object: the column naming the owning object.
  std::string field;
};

// Which records of a store are work not yet sent anywhere.
struct PendingRule {
  enum class Kind { Never, Every, Dirty, UnfinishedUpload } kind = Kind::Never;
  int rank = 0;  // checks run in ascending rank: the cheap, usual signals first
};

// One store of the local database: a table named after the store with a column per key
// and index field (plus a few fields read in bulk), the whole record as JSON in `data`.
struct StoreDef {
  std::string name;
  std::string keyPath;
  bool autoIncrement = false;
  std::vector<IndexDef> indexes;
  std::vector<std::string> extraColumns;  // record fields kept as columns for fast filters
  // Columns (listed among the index or extra fields) that hold the field's text, or ''
  // when it is missing or not text, and compare as JavaScript compares strings (by
  // UTF-16 code units, the "UTF16" collation), so an index over them serves that order.
  std::vector<std::string> textColumns;
  WorkspaceScope scope;
  PendingRule pending;

  // Distinct column fields other than the key, in declaration order.
  std::vector<std::string> columnFields() const;
  const IndexDef* index(const std::string& indexName) const;
  bool isTextColumn(const std::string& field) const;
};

const std::vector<StoreDef>& localStores();
const StoreDef& storeDef(const std::string& name);  // throws for an unknown store

// SQL text of the current schema.
std::vector<std::string> localSchemaSql();
// Version 19 to 20: duplicate (object_id, key) rows merged, the newest kept.
std::vector<std::string> uniquePropertyKeySql();
// A column's declaration as CREATE TABLE and ALTER TABLE ... ADD COLUMN take it.
std::string columnDecl(const StoreDef& s, const std::string& field);
// Version 20 to 21: a text column added to an older file is filled from the records.
std::string textColumnFillSql(const StoreDef& s, const std::string& field);
// CREATE INDEX IF NOT EXISTS for every index of the current layout.
std::vector<std::string> indexSql();
// Version 21 to 22: the unsynced-record indexes of version 21, dropped to be made anew.
std::vector<std::string> dropPendingIndexSql();

// Version 26: "task_views" holds each listed task's view (the task domain writes it, see
// core/tasks/task_cache.cpp) and "task_views_stale" the tasks whose view is owed. Triggers
// on the object and property tables note every task a statement changes (removing the view
// of a removed object outright), whatever connection, process or program version writes:
// a write that rolls back takes its notes with it, and a view is never trusted while its
// task is noted. Made where missing; every task already stored is noted.
std::vector<std::string> taskViewSql();

}  // namespace quorel::store
