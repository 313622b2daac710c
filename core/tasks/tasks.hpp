#pragma once
// The task domain over the object model: task views with child counts, task writes as
// single transactions, the recurrence chain, board order, statuses and task lists; the
// habit operations; computed (formula and rollup) cells.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks/habits.hpp"

namespace quorel {
class Clock;
class EventBus;
namespace store {
class LocalStore;
class SettingsStore;
class Diagnostics;
}  // namespace store
namespace sync {
class SyncQueue;
}
namespace model {
class ObjectModel;
}
}  // namespace quorel

namespace quorel::tasks {

using Json = nlohmann::ordered_json;
class TaskCache;
class CellCache;

struct TasksContext {
  std::function<model::ObjectModel&()> model;
  std::function<store::LocalStore&()> store;
  std::function<sync::SyncQueue&()> queue;
  store::SettingsStore* settings = nullptr;
  EventBus* bus = nullptr;
  Clock* clock = nullptr;
  store::Diagnostics* diagnostics = nullptr;  // optional
  // The signed-in user's time zone from their user record, when known.
  std::function<std::optional<std::string>()> userTimeZone;
};

// Board order: a card dropped between two neighbours takes their mean; below this gap
// the column is renumbered instead.
inline constexpr double kMinSortGap = 1.0 / 1024;
inline constexpr double kSortStep = 1024;

class Tasks {
 public:
  explicit Tasks(TasksContext ctx);
  ~Tasks();

  // The workspace's tasks (not trashed), newest first, with child counts: JSON text.
  std::string listTasksJson(const std::string& workspaceId);
  std::optional<Json> getTask(const std::string& id);
  // Every property row value of the task by key.
  Json getTaskProps(const std::string& id);
  // {workspaceId, title, status?, priority?, dueDate?, assignees?, labels?, description?,
  //  taskListId?, recurrence?, sortOrder?, parentId?, icon?}: one transaction.
  Json createTask(const Json& input);
  // Changes: title, icon, parentId and the fields of propertyChanges(); one transaction.
  // A change to "Done" of a recurring task advances its chain in the same transaction;
  // when that fails, the change is written without it and the failure logged.
  std::optional<Json> updateTask(const std::string& id, const Json& changes);
  // Moves a card on the board: optional new status, and a sort order between the
  // neighbours (ids, either may be null); the column is renumbered when the gap is too
  // small or a neighbour has no order. One transaction.
  std::optional<Json> moveTask(const std::string& id, const std::optional<std::string>& status,
                               const std::optional<std::string>& previousId, const std::optional<std::string>& nextId);
  bool isAssignedToUser(const std::string& id, const std::string& userId);

  // Statuses.
  Json statuses(const std::string& workspaceId);
  Json saveStatuses(const std::string& workspaceId, const Json& statuses, const Json& renames);
  Json renameStatus(const std::string& workspaceId, const std::string& from, const std::string& to);
  Json addStatus(const std::string& workspaceId, const std::optional<std::string>& name);
  Json removeStatus(const std::string& workspaceId, const std::string& name);

  // Task lists (resolved: with their `effective` fallbacks).
  Json taskLists(const std::string& workspaceId);
  Json saveTaskLists(const std::string& workspaceId, const Json& lists);
  Json createTaskList(const std::string& workspaceId, const Json& input);
  std::optional<Json> updateTaskList(const std::string& workspaceId, const std::string& id, const Json& changes);
  void deleteTaskList(const std::string& workspaceId, const std::string& id);

  // Habits.
  std::string timeZone();
  std::string todayKey();
  Json listHabits(const std::string& workspaceId);
  std::optional<Json> getHabit(const std::string& id);
  Json toggleCheckin(const std::string& habitId, const std::string& date);
  Json setCheckinState(const std::string& habitId, const std::string& date, const std::optional<std::string>& state);
  Json incrementCheckin(const std::string& habitId, const std::string& date, double by);
  Json setArchived(const std::string& habitId, bool archived);
  // target_count (number as text), target_unit, reminder_time, reminder_channels.
  Json setHabitField(const std::string& habitId, const std::string& key, const Json& value);

  // Formula and rollup cells of the objects: {objectId: {key: text}}, for the computed
  // properties of each object's schema (only `keys` when given). JSON text.
  std::string computeCellsJson(const std::vector<std::string>& objectIds, const std::optional<std::vector<std::string>>& keys);

 private:
  model::ObjectModel& model();
  store::LocalStore& store();
  void changed(const std::vector<std::string>& taskIds);
  void note(const char* severity, const std::string& event, const Json& details);
  // Inside a batch: false when the task does not exist.
  bool applyTaskChanges(const std::string& id, const Json& changes, bool advance, bool& advanced,
                        std::vector<std::string>& touched);
  // Inside a batch: the follow-up's id, if one was created.
  std::optional<std::string> advanceChain(const std::string& id);
  void writeStatuses(const std::string& workspaceId, const Json& statuses, const std::map<std::string, std::string>& remap);
  void storeTaskLists(const std::string& workspaceId, const Json& lists, const Json& previous);
  std::optional<Json> writeTask(const std::string& id,
                                const std::function<void(bool advance, bool& advanced, std::vector<std::string>& touched)>& body);
  Json habitRecord(const Json& object, const std::vector<Json>& rows, int today);
  // What an edit of the check-in log announces: a check-in (with the entry) or its
  // removal, and whether a streak that drops to 0 is reported as broken.
  struct CheckinEdit {
    bool checkin = true;
    bool mayBreakStreak = false;
  };
  Json editCheckin(const std::string& habitId, const std::string& date,
                   const std::function<CheckinEdit(CheckinLog&, DayNum)>& edit);

  TasksContext ctx_;
  std::unique_ptr<TaskCache> cache_;
  std::unique_ptr<CellCache> cells_;  // what computed cells read, kept between calls
  std::recursive_mutex settingsMu_;  // read-modify-write of the statuses and task lists
  std::atomic<std::uint64_t> viewsAttached_{0};  // the store whose commits keep the task views
  // The time-zone database, read while the interface starts rather than in the first
  // completion of a recurring task. Last: joined first.
  std::jthread timeZonesAhead_;
};

}  // namespace quorel::tasks
