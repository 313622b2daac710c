#pragma once
// How a task's fields live in its property rows: the reserved keys, their kinds and
// encodings, and the task view handed to screens.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::tasks {

using Json = nlohmann::ordered_json;

inline constexpr const char* kDoneStatus = "Done";
inline constexpr const char* kDefaultStatus = "Todo";

// Comma-separated values, trimmed, empty ones dropped, duplicates removed (first kept).
std::vector<std::string> splitList(std::string_view text);
std::string joinList(const std::vector<std::string>& items);
// A list argument: an array of texts or one comma-separated text.
std::vector<std::string> listArgument(const Json& value);
// "YYYY-MM-DD HH:MM" is stored as "YYYY-MM-DDTHH:MM"; other texts as given.
std::string normalizeDueDate(std::string_view text);
// "outlook" reads as "microsoft"; anything outside the known providers as none.
Json calendarProvider(const Json& value);

// One task as read from the store: the object's fields and its task rows' values
// (readers' values: text, number or boolean; null rows are left out).
struct TaskData {
  std::string id, workspaceId, createdAt, updatedAt;
  Json title, icon, parentId;
  std::vector<std::pair<std::string, Json>> values;
  const Json* value(std::string_view key) const;
  std::string status() const;  // "Todo" when absent or empty
};

struct ChildCounts {
  int children = 0, completed = 0;
};

// The view: id, workspace_id, title, icon, created_at, updated_at, parent_id, status,
// priority, due_date, assignees, assignee, labels, description, task_list_id, recurrence,
// sort_order, external_calendar, child_count, completed_child_count, derived_progress.
void appendTaskView(std::string& out, const TaskData& task, const ChildCounts& counts);
// The view in two parts: the task's own fields (an open object), then the counts that
// depend on its children and close it.
void appendTaskViewHead(std::string& out, const TaskData& task);
void appendTaskViewCounts(std::string& out, const ChildCounts& counts);
Json taskView(const TaskData& task, const ChildCounts& counts);

// Whether the key is one of the task rows the view reads.
bool isTaskKey(std::string_view key);

// The property changes (for ObjectModel::setProperties) of a task update: keys status,
// priority, dueDate / due_date (a date, null, or {dueDate, externalStartsAt,
// externalEndsAt}), assignees / assignee, labels, description, taskListId /
// task_list_id, recurrence, sortOrder / sort_order. Null or an empty list removes the
// row; labels go to `tags` and remove the older `labels` row.
Json propertyChanges(const Json& changes);

// A task is assigned to a user when it has no assignees or the user is among them.
bool isAssignedTo(const Json& taskView, const std::string& userId);

}  // namespace quorel::tasks
