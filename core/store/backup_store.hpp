#pragma once
// The database "pb-auto-backups" (version 2) as its own file: store `backups` keyed by
// `id`, index `by_workspace` on `workspace_id`. The backup feature fills it.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorel::store {

class Db;

class AutoBackupStore {
 public:
  static constexpr const char* kFile = "auto-backups.sqlite3";
  static constexpr int kVersion = 2;

  explicit AutoBackupStore(const std::string& dataDir);
  ~AutoBackupStore();

  void put(const nlohmann::ordered_json& record);  // needs a string `id`
  std::optional<nlohmann::ordered_json> get(const std::string& id);
  std::vector<nlohmann::ordered_json> byWorkspace(const std::string& workspaceId);
  void remove(const std::string& id);

 private:
  std::unique_ptr<Db> db_;
  std::mutex mu_;
};

}  // namespace quorel::store
