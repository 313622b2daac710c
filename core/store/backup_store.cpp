/*
 * Keeps backup records as whole JSON documents in one SQLite table, with the id and workspace id
 * copied into columns so that rows can be found without parsing. The constructor opens the file
 * and either creates the schema or, when the file has a newer one, makes the connection read-only.
 * After that each call takes the one mutex, since all callers share a single connection, and
 * prepares its own statement.
 */
#include "core/store/backup_store.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/store/sqlite.hpp"
#include "core/base/json.hpp"

namespace quorel::store {

using Json = nlohmann::ordered_json;

AutoBackupStore::AutoBackupStore(const std::string& dataDir) {
  std::filesystem::create_directories(dataDir);
  db_ = std::make_unique<Db>((std::filesystem::path(dataDir) / kFile).string());
  db_->exec("PRAGMA busy_timeout=5000");
  db_->enableWal();
  Transaction tx(*db_);
  // Read inside the transaction, so that the tables and the version number are committed together.
  const auto version = db_->scalarInt("PRAGMA user_version");
  if (version > kVersion) {
    // The file keeps its newer version number. Reads go on working, while SQLite refuses the
    // writes of put and remove.
    tx.commit();
    db_->exec("PRAGMA query_only=1");
    return;
  }
  if (version < kVersion) {
    db_->exec("CREATE TABLE IF NOT EXISTS backups (id TEXT PRIMARY KEY NOT NULL, workspace_id, data TEXT NOT NULL)");
    db_->exec("CREATE INDEX IF NOT EXISTS \"backups.by_workspace\" ON backups (workspace_id, id)");
    db_->exec("PRAGMA user_version=" + std::to_string(kVersion));
  }
  tx.commit();
}

// Defined here because unique_ptr needs the complete Db to delete it, and the header only declares
// the class.
AutoBackupStore::~AutoBackupStore() = default;

void AutoBackupStore::put(const Json& record) {
  if (!record.contains("id") || !record["id"].is_string()) throw EngineError("A backup record needs an id");
  std::lock_guard lock(mu_);
  Stmt st(*db_,
          "INSERT INTO backups (id, workspace_id, data) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET "
          "workspace_id = excluded.workspace_id, data = excluded.data");
  st.bind(1, record["id"].get<std::string>()).bindJson(2, record.value("workspace_id", Json())).bind(3, record.dump());
  st.run();
}

std::optional<Json> AutoBackupStore::get(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt st(*db_, "SELECT data FROM backups WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return parseJson(st.textView(0));
}

std::vector<Json> AutoBackupStore::byWorkspace(const std::string& workspaceId) {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  // The index on (workspace_id, id) already yields this order. Ids compare as text, so "b10" comes
  // before "b9".
  Stmt st(*db_, "SELECT data FROM backups WHERE workspace_id = ?1 ORDER BY id");
  st.bind(1, workspaceId);
  while (st.step()) out.push_back(parseJson(st.textView(0)));
  return out;
}

void AutoBackupStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt st(*db_, "DELETE FROM backups WHERE id = ?1");
  st.bind(1, id).run();
}

}  // namespace quorel::store
