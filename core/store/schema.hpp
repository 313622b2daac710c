#pragma once
#include <string>
#include <vector>

namespace quorel::store {

// 19 is the store layout; 20 adds the uniqueness of a property key per object.
inline constexpr int kLocalSchemaVersion = 20;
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
  WorkspaceScope scope;
  PendingRule pending;

  // Distinct column fields other than the key, in declaration order.
  std::vector<std::string> columnFields() const;
  const IndexDef* index(const std::string& indexName) const;
};

const std::vector<StoreDef>& localStores();
const StoreDef& storeDef(const std::string& name);  // throws for an unknown store

// SQL text of the current schema.
std::vector<std::string> localSchemaSql();
// Version 19 to 20: duplicate (object_id, key) rows merged, the newest kept.
std::vector<std::string> uniquePropertyKeySql();

}  // namespace quorel::store
