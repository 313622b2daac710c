#pragma once
// The task list of the workspace last asked for, kept in memory between calls: reading
// 20,000 tasks and their rows again for every list costs far more than reading again
// the few written since. A write observer on the store notes the objects whose records
// or task rows changed; they are read again from the store before the next list, so a
// write that rolled back leaves nothing behind.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/tasks/task_fields.hpp"

namespace quorel::store {
class Db;
class LocalStore;
class ObjectWriteNotes;
class Stmt;
}  // namespace quorel::store

namespace quorel::tasks {

// The object columns a task is read from, in the order taskFromColumns takes them.
inline constexpr const char* kTaskColumns = "o.id, o.data, o.created_at, o.updated_at, o.parent_id, o.workspace_id";
TaskData taskFromColumns(store::Stmt& st);
// The value a reader takes from a row read as kPropertyValueColumns starting at `col`
// (null when only the encrypted form is stored).
Json columnValue(store::Stmt& st, int col);

// Brings the stored views ("task_views") of the tasks noted as owed up to date: the
// commit hook of every transaction of the store (attachTaskViews), so a task's view
// commits or rolls back with the write that changed it.
void resolveTaskViews(store::Db& db);
void attachTaskViews(store::LocalStore& store);

class TaskCache {
 public:
  TaskCache();
  ~TaskCache();
  // The workspace's tasks (not trashed), newest first, with child counts: JSON text.
  // Kept between calls; a whole read (the first of a process, another workspace,
  // another process's commit) takes the stored views.
  std::string list(store::LocalStore& store, const std::string& workspaceId);
  // The same evaluated from the object and property records alone, with nothing kept or
  // stored: what the stored views and the kept list must equal.
  static std::string listFromRecords(store::LocalStore& store, const std::string& workspaceId);

 private:
  struct Listing;
  std::mutex mu_;  // one list at a time
  std::unique_ptr<store::ObjectWriteNotes> notes_;
  std::unique_ptr<Listing> listing_;
};

}  // namespace quorel::tasks
