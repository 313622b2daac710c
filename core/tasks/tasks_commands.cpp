/*
 * Connects command names on the dispatcher to the task service, one handler per command. Each
 * handler picks its arguments out of the JSON, calls the service or the recurrence functions, and
 * gives back JSON; an absent result becomes null. The service is fetched through s.tasks() inside
 * the handler, on each call, so registering needs no open database and an open error surfaces in
 * the call that needed it. The recurrence commands work from their arguments alone and never touch
 * the service. List and cell results are already JSON text, so those two go through onRaw.
 */
#include "core/tasks/tasks_commands.hpp"

#include "core/base/base.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/tasks/recurrence.hpp"
#include "core/tasks/statuses.hpp"
#include "core/tasks/tasks.hpp"

namespace quorel::tasks {

namespace {

Json orNull(const std::optional<Json>& v) { return v ? *v : Json(); }

// A setter is an update of one field.
Dispatcher::Handler setter(const TasksServices& s, const char* arg, const char* field) {
  // The handler owns copies of both names, so it does not depend on the pointers it was built
  // from. A left-out argument reads as null, which is the same request as an explicit null: clear
  // the field.
  return [s, arg = std::string(arg), field = std::string(field)](const Json& a) {
    return orNull(s.tasks().updateTask(a["id"], Json{{field, a.value(arg, Json())}}));
  };
}

// Reads a required day argument. Text that is not a real day ends the command with an error naming
// the argument, so the recurrence functions only see valid day numbers.
DayNum dayArg(const Json& a, const char* key) {
  auto d = parseDayKey(a[key].get<std::string>());
  if (!d) throw EngineError(std::string("Invalid ") + key + " (expected YYYY-MM-DD)");
  return *d;
}

// Spells a parsed rule out for the interface. Both tables are indexed by number: kFreq must follow
// the order of the freq enum, and kDays counts from Monday as 0, so byDay {0, 3} gives ["MO",
// "TH"].
Json ruleJson(const Rule& r) {
  static const char* kFreq[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  static const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  Json days = Json::array();
  for (int d : r.byDay) days.push_back(kDays[d]);
  // A rule without an end has null for until and count, so a reader can tell "no limit" from a
  // number.
  return Json{{"freq", kFreq[static_cast<int>(r.freq)]},
              {"interval", r.interval},
              {"byDay", days},
              {"byMonthDay", r.byMonthDay},
              {"byMonth", r.byMonth},
              {"until", r.untilMs ? Json(isoFromMs(*r.untilMs)) : Json()},
              {"count", r.count ? Json(*r.count) : Json()},
              {"text", formatRule(r)}};
}

}  // namespace

void registerTasksCommands(Dispatcher& d, const TasksServices& s) {
  // Tasks.
  d.onRaw("listTasks", [s](const Json& a) { return s.tasks().listTasksJson(a["workspaceId"]); });
  d.on("getTask", [s](const Json& a) { return orNull(s.tasks().getTask(a["id"])); });
  d.on("getTaskProps", [s](const Json& a) { return s.tasks().getTaskProps(a["id"]); });
  d.on("createTask", [s](const Json& a) { return s.tasks().createTask(a); });
  d.on("updateTask", [s](const Json& a) { return orNull(s.tasks().updateTask(a["id"], a["changes"])); });
  d.on("updateTaskTitle", setter(s, "title", "title"));
  d.on("setTaskStatus", setter(s, "status", "status"));
  d.on("setTaskPriority", setter(s, "priority", "priority"));
  d.on("setTaskDueDate", setter(s, "dueDate", "dueDate"));
  d.on("setTaskAssignees", setter(s, "assignees", "assignees"));
  d.on("setTaskLabels", setter(s, "labels", "labels"));
  d.on("setTaskDescription", setter(s, "description", "description"));
  d.on("setTaskListId", setter(s, "taskListId", "taskListId"));
  d.on("setTaskRecurrence", setter(s, "recurrence", "recurrence"));
  d.on("setTaskSortOrder", setter(s, "sortOrder", "sortOrder"));
  d.on("moveTask", [s](const Json& a) {
    // Status and both neighbours are optional: a drop at the top of a column sends only nextId,
    // and one at the bottom only previousId.
    return orNull(s.tasks().moveTask(a["id"], optString(a, "status"), optString(a, "previousId"), optString(a, "nextId")));
  });
  d.on("isTaskAssignedToUser", [s](const Json& a) { return Json(s.tasks().isAssignedToUser(a["id"], a["userId"])); });
  // Statuses.
  d.on("getTaskStatuses", [s](const Json& a) { return s.tasks().statuses(a["workspaceId"]); });
  d.on("saveTaskStatuses", [s](const Json& a) {
    // Without renames the service gets null rather than an error.
    return s.tasks().saveStatuses(a["workspaceId"], a["statuses"], a.value("renames", Json()));
  });
  d.on("renameTaskStatus", [s](const Json& a) { return s.tasks().renameStatus(a["workspaceId"], a["from"], a["to"]); });
  d.on("addTaskStatus", [s](const Json& a) { return s.tasks().addStatus(a["workspaceId"], optString(a, "name")); });
  d.on("removeTaskStatus", [s](const Json& a) { return s.tasks().removeStatus(a["workspaceId"], a["name"]); });
  // Task lists.
  d.on("getTaskLists", [s](const Json& a) { return s.tasks().taskLists(a["workspaceId"]); });
  d.on("saveTaskLists", [s](const Json& a) { return s.tasks().saveTaskLists(a["workspaceId"], a["lists"]); });
  d.on("createTaskList", [s](const Json& a) {
    // The workspace id travels as its own parameter, so it is taken out of a copy; what remains is
    // the description of the list.
    Json input = a;
    input.erase("workspaceId");
    return s.tasks().createTaskList(a["workspaceId"], input);
  });
  d.on("updateTaskList", [s](const Json& a) { return orNull(s.tasks().updateTaskList(a["workspaceId"], a["id"], a["changes"])); });
  d.on("deleteTaskList", [s](const Json& a) {
    s.tasks().deleteTaskList(a["workspaceId"], a["id"]);
    // The service method returns nothing, but a handler must give a value.
    return Json();
  });
  d.on("getTaskListTemplates", [](const Json&) { return taskListTemplates(); });
  // Recurrence.
  d.on("parseRecurrence", [](const Json& a) {
    auto r = parseRule(a["rule"].get<std::string>());
    return r ? ruleJson(*r) : Json();
  });
  d.on("recurrenceOccurrences", [](const Json& a) {
    Json out = Json::array();
    auto r = parseRule(a["rule"].get<std::string>());
    // An unreadable rule gives an empty list here and null in nextRecurrence. The rule is parsed
    // before the days, so with a bad rule the days are not checked at all.
    if (!r) return out;
    for (DayNum day : occurrencesBetween(*r, dayArg(a, "anchor"), dayArg(a, "from"), dayArg(a, "to"))) out.push_back(dayKey(day));
    return out;
  });
  d.on("nextRecurrence", [](const Json& a) {
    auto r = parseRule(a["rule"].get<std::string>());
    if (!r) return Json();
    auto next = nextOccurrence(*r, dayArg(a, "anchor"), dayArg(a, "after"));
    return next ? Json(dayKey(*next)) : Json();
  });
  // Habits.
  d.on("listHabits", [s](const Json& a) { return s.tasks().listHabits(a["workspaceId"]); });
  d.on("toggleHabitCheckin", [s](const Json& a) { return s.tasks().toggleCheckin(a["habitId"], a["date"]); });
  d.on("setHabitCheckinState", [s](const Json& a) {
    return s.tasks().setCheckinState(a["habitId"], a["date"], optString(a, "state"));
  });
  d.on("incrementHabitCheckin", [s](const Json& a) {
    // One check-in is added when no amount is given.
    return s.tasks().incrementCheckin(a["habitId"], a["date"], a.contains("by") ? a["by"].get<double>() : 1.0);
  });
  d.on("setHabitArchived", [s](const Json& a) { return s.tasks().setArchived(a["habitId"], a["archived"].get<bool>()); });
  d.on("setHabitTargetCount", [s](const Json& a) { return s.tasks().setHabitField(a["habitId"], "target_count", a["targetCount"]); });
  d.on("setHabitTargetUnit", [s](const Json& a) { return s.tasks().setHabitField(a["habitId"], "target_unit", a["targetUnit"]); });
  d.on("setHabitReminderTime", [s](const Json& a) { return s.tasks().setHabitField(a["habitId"], "reminder_time", a["reminderTime"]); });
  d.on("setHabitReminderChannels", [s](const Json& a) {
    return s.tasks().setHabitField(a["habitId"], "reminder_channels", a["reminderChannels"]);
  });
  // Computed cells.
  d.onRaw("computeProperties", [s](const Json& a) {
    // Stays empty unless keys is an array, and empty means every computed property; an empty array
    // asks for none by name.
    std::optional<std::vector<std::string>> keys;
    if (a.contains("keys") && a["keys"].is_array()) keys = stringList(a["keys"]);
    return s.tasks().computeCellsJson(stringList(a["objectIds"]), keys);
  });
}

}  // namespace quorel::tasks
