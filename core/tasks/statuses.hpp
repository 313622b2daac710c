#pragma once
// The workspace's task statuses and task lists as stored in settings, with their
// defaults, the template fallbacks and the status remapping of an edit.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorel::tasks {

using Json = nlohmann::ordered_json;

std::string statusesKey(const std::string& workspaceId);
std::string taskListsKey(const std::string& workspaceId);  // "__default__" without a workspace

// [{id, color, order}] sorted by order; the defaults for a missing, unreadable or empty list.
Json readStatuses(const std::optional<std::string>& stored);
Json defaultStatuses();
// The colour of a status added to the list: the first palette colour not yet used.
std::string nextStatusColor(const Json& statuses);
// The names in order.
std::vector<std::string> statusNames(const Json& statuses);

// The statuses to store for an edited list ([{id, color}] in the wanted order; `renames`
// old name -> new name), and the remapping of task statuses it implies: each renamed
// status to its new name, each removed one to the first remaining status. Throws for an
// empty list, an empty name or two names equal but for case.
struct StatusEdit {
  Json statuses;
  std::map<std::string, std::string> remap;
};
StatusEdit editStatuses(const Json& current, const Json& wanted, const Json& renames);
// Renaming one status in place: the new name must not be empty and must differ, but for
// case, from the old one and from every other status.
StatusEdit renameStatus(const Json& current, const std::string& from, const std::string& to);

// Task lists: [{id, name, icon, color, templateId, defaultView, defaultStatus}]; entries
// without a text id and name are dropped.
Json readTaskLists(const std::optional<std::string>& stored);
Json normalizeTaskList(const Json& entry);
// The four templates: {id, icon, color, defaultView, defaultStatus}.
Json taskListTemplates();
// A list with its template's fallbacks applied and its default status checked against
// the workspace's statuses, as {..., effective: {icon, color, defaultView, defaultStatus}}.
Json resolveTaskList(const Json& list, const std::vector<std::string>& statuses);
// The record mirrored to the cloud collection `task_lists`.
Json cloudTaskList(const Json& list, const std::string& workspaceId, int position);

}  // namespace quorel::tasks
