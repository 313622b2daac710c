/*
 * Reads, writes and numbers tasks that live as an object record plus property rows, and keeps each
 * workspace's statuses and task lists as JSON settings. Task edits run through writeTask, which
 * wraps applyTaskChanges in a batch, retries without the recurrence step if that step failed, then
 * announces the touched ids and reads the view back. Status and list edits hold settingsMu_ from
 * reading the stored list until the new one is written, and carry the effect over to the tasks in
 * the same batch. Events go out after the batch has returned, so listeners that read the store
 * find the finished change.
 */
#include "core/tasks/tasks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "core/base/base.hpp"
#include "core/model/object_model.hpp"
#include "core/model/values.hpp"
#include "core/store/diagnostics.hpp"
#include "core/store/local_store.hpp"
#include "core/store/schema.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/sync/sync_queue.hpp"
#include "core/tasks/days.hpp"
#include "core/tasks/record_text.hpp"
#include "core/tasks/recurrence.hpp"
#include "core/tasks/statuses.hpp"
#include "core/tasks/cell_cache.hpp"
#include "core/tasks/task_cache.hpp"
#include "core/tasks/task_fields.hpp"
#include "quorel/names/tasks.hpp"

namespace quorel::tasks {

namespace {

// A missing field, a null, a non-text value or a record that is no object reads as empty, so
// callers test for one case instead of four.
std::string str(const Json& rec, const char* field) {
  auto it = rec.find(field);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The kept range is [a, b). A text of blanks alone ends with a equal to b and gives an empty
// string, which callers treat as "not given".
std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Read by position: getTask takes the key from column 1 and hands columnValue the offset 0, so the
// order here must match both. The last column reports that an encrypted value exists without
// fetching it.
constexpr const char* kRowColumns =
    "p.object_id, p.key, p.value_type, p.value_text, p.value_num, p.value_date, p.value_bool, p.value_ref, "
    "p.encrypted_value_text IS NOT NULL";

// The shape setProperties takes for a row to be written; a plain null in its place removes the
// row.
Json rowValue(const char* kind, const Json& value) { return Json{{"valueType", kind}, {"value", value}}; }

// Numbers stored as text are converted by JavaScript's rules. What is neither number nor text
// gives NaN, which moveTask rejects with isfinite and so treats as no order.
double numberOf(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return model::jsToNumber(v);
  return NAN;
}

}  // namespace

Tasks::Tasks(TasksContext ctx)
    : ctx_(std::move(ctx)), cache_(std::make_unique<TaskCache>()), cells_(std::make_unique<CellCache>()), timeZonesAhead_(readTimeZonesAhead()) {
  // Every write of the process keeps the stored task views current from here on, not only
  // the task commands'.
  try {
    // Called for its side effect of attaching the views; the returned store is not needed here.
    store();
  } catch (const std::exception&) {
    // Unavailable for now: attached at the first call that reaches it.
  }
}
Tasks::~Tasks() = default;

model::ObjectModel& Tasks::model() { return ctx_.model(); }
store::LocalStore& Tasks::store() {
  store::LocalStore& s = ctx_.store();
  // Once per store: a store opened again needs the hook again.
  if (s.serial() != viewsAttached_.load(std::memory_order_relaxed)) {
    // Attached before the serial is remembered: if this throws, the old serial stays and the next
    // call tries again.
    attachTaskViews(s);
    viewsAttached_ = s.serial();
  }
  return s;
}

// Repeated ids are sent once, in order of first appearance: a, b, a goes out as a, b. Call it
// after the batch, since listeners may read the store at once.
void Tasks::changed(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids)
    if (std::find(list.begin(), list.end(), Json(id)) == list.end()) list.push_back(id);
  ctx_.bus->emit(names::kTasksChanged, Json{{"taskIds", list}});
  ctx_.bus->emit("storage");
}

// The diagnostics sink is optional; stderr gets the line either way.
void Tasks::note(const char* severity, const std::string& event, const Json& details) {
  if (ctx_.diagnostics) ctx_.diagnostics->record(severity, "tasks", event, details);
  std::fprintf(stderr, "[tasks] %s %s\n", event.c_str(), jsStringify(details).c_str());
}

// ---- reading tasks ----

std::string Tasks::listTasksJson(const std::string& ws) { return cache_->list(store(), ws); }

// Three queries under one withDb call: the object, its rows, then its children's statuses. An
// unknown id, a deleted task or an object of another type gives nullopt.
std::optional<Json> Tasks::getTask(const std::string& id) {
  std::optional<TaskData> task;
  ChildCounts counts;
  store().withDb([&](store::Db& db) {
    // Kept prepared: every write of a task answers with its view.
    auto& obj = db.prepared(std::string("SELECT ") + kTaskColumns +
                            " FROM objects o WHERE o.id = ?1 AND o.type = 'task' AND COALESCE(o.is_deleted, 0) = 0");
    obj.bind(1, id);
    const bool found = obj.step();
    // The columns must be read before the reset below, which ends the current row. Each prepared
    // statement here is shared with later calls, so it is also reset on the path where nothing was
    // found.
    if (found) task = taskFromColumns(obj);
    obj.reset();
    if (!found) return;
    auto& rows = db.prepared(std::string("SELECT ") + kRowColumns + " FROM properties p WHERE p.object_id = ?1");
    rows.bind(1, id);
    while (rows.step()) {
      const std::string_view key = rows.textView(1);
      // Rows the view does not read are passed over before their value is decoded.
      if (!isTaskKey(key)) continue;
      Json v = columnValue(rows, 0);
      if (!v.is_null()) task->values.emplace_back(std::string(key), std::move(v));
    }
    rows.reset();
    auto& children = db.prepared(
        "SELECT COALESCE(NULLIF(st.value_text, ''), 'Todo') FROM objects o LEFT JOIN properties st ON "
        "st.object_id = o.id AND st.key = 'status' WHERE o.workspace_id = ?1 AND o.type = 'task' AND "
        "o.parent_id = ?2 AND COALESCE(o.is_deleted, 0) = 0");
    children.bind(1, task->workspaceId).bind(2, id);
    while (children.step()) {
      ++counts.children;
      if (children.textView(0) == kDoneStatus) ++counts.completed;
    }
    children.reset();
  });
  if (!task) return std::nullopt;
  return taskView(*task, counts);
}

// Unlike getTask, this returns every row of the object. An encrypted row appears with a null
// value, so its key shows but its content does not.
Json Tasks::getTaskProps(const std::string& id) {
  Json out = Json::object();
  for (const auto& row : store().getAllByIndex("properties", "_index_obj", id))
    out[str(row, "key")] = row.value("encrypted_value_text", Json()).is_string() ? Json() : model::readValue(row);
  return out;
}

bool Tasks::isAssignedToUser(const std::string& id, const std::string& userId) {
  auto t = getTask(id);
  return t && isAssignedTo(*t, userId);
}

// ---- writing tasks ----

bool Tasks::applyTaskChanges(const std::string& id, const Json& changes, bool advance, bool& advanced,
                             std::vector<std::string>& touched) {
  // False leaves touched empty, which writeTask turns into nullopt, with no event sent.
  auto rec = store().get("objects", id);
  if (!rec || str(*rec, "type") != "task" || rec->value("is_deleted", false) == true) return false;
  Json objectChanges = Json::object();
  if (changes.contains("title")) {
    const Json& t = changes["title"];
    // The title may be left out of the changes, but when present it must hold text after trimming.
    // The throw comes before the first write.
    const std::string title = t.is_string() ? trimmed(t.get<std::string>()) : std::string();
    if (title.empty()) throw EngineError("Task title is required");
    objectChanges["title"] = title;
  }
  if (changes.contains("icon")) objectChanges["icon"] = changes["icon"].is_string() ? changes["icon"] : Json();
  // Both spellings are accepted, and parent_id wins if both are given. Empty or non-text values
  // become null, which detaches the task from its parent.
  for (const char* key : {"parentId", "parent_id"})
    if (changes.contains(key)) objectChanges["parent_id"] = changes[key].is_string() && !changes[key].get<std::string>().empty() ? changes[key] : Json();
  if (!objectChanges.empty()) model().updateObject(id, objectChanges);
  const Json props = propertyChanges(changes);
  if (!props.empty()) model().setProperties(id, props);
  touched.push_back(id);
  // Judged by the change, not by the stored status: an edit that leaves status alone never
  // advances the chain, even on a task that is already Done.
  const bool done = props.contains("status") && props["status"].is_object() && props["status"]["value"] == kDoneStatus;
  if (advance && done) {
    // Set before the call, so that an exception from advanceChain reaches writeTask with the flag
    // up and is taken for a chain failure.
    advanced = true;
    if (auto next = advanceChain(id)) touched.push_back(*next);
  }
  return true;
}

// Creates the follow-up of a completed recurring task and returns its id, or nullopt when there is
// no rule or the rule yields no next date. Call it inside a batch: it creates an object and then
// writes rows on two tasks, which belong together.
std::optional<std::string> Tasks::advanceChain(const std::string& id) {
  // The completed task's own local record: a device that is offline, or a workspace that
  // is not in the cloud tier, advances its chains as well.
  auto rec = store().get("objects", id);
  if (!rec) return std::nullopt;
  Json values = Json::object();
  // Encrypted rows are left out, so an encrypted recurrence reads as no rule and the chain stops
  // here.
  for (const auto& row : store().getAllByIndex("properties", "_index_obj", id))
    if (!row.value("encrypted_value_text", Json()).is_string()) values[str(row, "key")] = model::readValue(row);
  auto text = [&](const char* key) -> std::string {
    auto it = values.find(key);
    return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string rule = text("recurrence");
  if (rule.empty()) return std::nullopt;
  // The day is taken in timeZone(), because near midnight the same instant falls on different
  // dates in different zones.
  const DayNum today = localDayOf(ctx_.clock->nowMs(), timeZone());
  const auto step = nextInChain(rule, text("due_date"), today);
  if (!step) return std::nullopt;
  model::CreateObjectInput in;
  in.workspaceId = str(*rec, "workspace_id");
  in.type = "task";
  if ((*rec)["title"].is_string()) in.title = str(*rec, "title");
  if ((*rec)["icon"].is_string()) in.icon = str(*rec, "icon");
  if ((*rec)["parent_id"].is_string() && !str(*rec, "parent_id").empty()) in.parentId = str(*rec, "parent_id");
  const std::string nextId = model().createObject(in)["id"];
  Json copy = Json::object();
  copy["status"] = rowValue("select", kDefaultStatus);
  if (!text("priority").empty()) copy["priority"] = rowValue("select", text("priority"));
  if (!text("assignee").empty()) copy["assignee"] = rowValue("text", joinList(splitList(text("assignee"))));
  // Labels may sit in the current tags row, the older labels row or both. Tags a, b and labels b,
  // c become a, b, c on the new task, in the tags row alone.
  std::vector<std::string> labels = splitList(text("tags"));
  for (auto& l : splitList(text("labels")))
    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
  if (!labels.empty()) copy["tags"] = rowValue("text", joinList(labels));
  if (!text("description").empty()) copy["description"] = rowValue("text", text("description"));
  if (!text("task_list_id").empty()) copy["task_list_id"] = rowValue("text", text("task_list_id"));
  copy["recurrence"] = rowValue("text", step->recurrence);
  copy["due_date"] = rowValue("date", step->dueDate);
  model().setProperties(nextId, copy);
  // The completed task keeps its status and stops recurring, so it never advances twice.
  model().setProperties(id, Json{{"recurrence", nullptr}});
  return nextId;
}

// The body may run twice, so it has to read what it needs from the store on each run and keep
// nothing from the first. A failure before the chain step is rethrown as it is; one after the flag
// was set leads to a second run with advance false.
std::optional<Json> Tasks::writeTask(
    const std::string& id, const std::function<void(bool advance, bool& advanced, std::vector<std::string>& touched)>& body) {
  std::vector<std::string> touched;
  bool advanced = false;
  try {
    model().batch([&] { body(true, advanced, touched); });
  } catch (const std::exception& e) {
    if (!advanced) throw;
    // The chain's failure must not undo the change the user made.
    note("error", "advanceRecurrenceChain failed:", Json{{"taskId", id}, {"error", e.what()}});
    // The ids gathered by the failed run, perhaps including a follow-up task that was not kept,
    // must not reach changed().
    touched.clear();
    model().batch([&] { body(false, advanced, touched); });
  }
  if (touched.empty()) return std::nullopt;
  changed(touched);
  return getTask(id);
}

// Object fields go to createObject and the remaining ones become property rows in the same batch.
// It does not pass through applyTaskChanges, so a task created as Done starts no follow-up.
Json Tasks::createTask(const Json& input) {
  const std::string title = input.value("title", Json()).is_string() ? trimmed(input["title"].get<std::string>()) : std::string();
  if (title.empty()) throw EngineError("Task title is required");
  const std::string ws = str(input, "workspaceId");
  Json fields = input;
  if (!fields.value("status", Json()).is_string() || trimmed(fields["status"].get<std::string>()).empty()) fields["status"] = kDefaultStatus;
  for (const char* k : {"workspaceId", "title", "parentId", "icon"}) fields.erase(k);
  // Converted before the batch, so an exception here leaves no half-made task.
  const Json props = propertyChanges(fields);
  std::string id;
  model().batch([&] {
    model::CreateObjectInput in;
    in.workspaceId = ws;
    in.type = "task";
    in.title = title;
    if (input.value("icon", Json()).is_string()) in.icon = str(input, "icon");
    if (!str(input, "parentId").empty()) in.parentId = str(input, "parentId");
    id = model().createObject(in)["id"];
    Json present = Json::object();
    // Nulls are requests to remove a row, and a new task has none to remove. An input with dueDate
    // null is simply stored without that row.
    for (auto it = props.begin(); it != props.end(); ++it)
      if (!it.value().is_null()) present[it.key()] = it.value();
    model().setProperties(id, present);
  });
  changed({id});
  auto view = getTask(id);
  if (!view) throw EngineError("Object " + id + " not found");
  return *view;
}

std::optional<Json> Tasks::updateTask(const std::string& id, const Json& changes) {
  if (!changes.is_object()) throw EngineError("updateTask expects an object of changes");
  return writeTask(id, [&](bool advance, bool& advanced, std::vector<std::string>& touched) {
    applyTaskChanges(id, changes, advance, advanced, touched);
  });
}

// Places a card between two neighbours by choosing a sort_order, changing the status too if one is
// given. Usually one number between, after or before the neighbours is enough; otherwise the whole
// target column is renumbered. An empty neighbour id means the same as none.
std::optional<Json> Tasks::moveTask(const std::string& id, const std::optional<std::string>& status,
                                    const std::optional<std::string>& previousId, const std::optional<std::string>& nextId) {
  return writeTask(id, [&](bool advance, bool& advanced, std::vector<std::string>& touched) {
    auto rec = store().get("objects", id);
    if (!rec || str(*rec, "type") != "task") return;
    const std::string ws = str(*rec, "workspace_id");
    // Gives nullopt for a neighbour without a finite order, which leads to renumbering below.
    auto orderOf = [&](const std::optional<std::string>& tid) -> std::optional<double> {
      if (!tid || tid->empty()) return std::nullopt;
      for (const auto& row : store().getAllByIndex("properties", "_index_obj", *tid))
        if (str(row, "key") == "sort_order") {
          const double n = numberOf(model::readValue(row));
          if (std::isfinite(n)) return n;
        }
      return std::nullopt;
    };
    const bool hasPrev = previousId && !previousId->empty(), hasNext = nextId && !nextId->empty();
    const auto p = orderOf(previousId), n = orderOf(nextId);
    std::optional<double> value;
    if (hasPrev && hasNext && p && n) {
      // Neighbours at 10 and 20 give 15. The gap test also rejects neighbours in reverse order,
      // and the strict comparison catches a midpoint that rounding has put onto one of them.
      const double mid = (*p + *n) / 2;
      if (*n - *p >= kMinSortGap && mid > *p && mid < *n) value = mid;
    } else if (hasPrev && !hasNext && p) {
      value = *p + kSortStep;
    } else if (hasNext && !hasPrev && n) {
      // Orders may become zero or negative; their relative size is what places the card.
      value = *n - kSortStep;
    } else if (!hasPrev && !hasNext) {
      value = 0;
    }
    Json changes = Json::object();
    if (status) changes["status"] = *status;
    if (value) {
      changes["sortOrder"] = *value;
      applyTaskChanges(id, changes, advance, advanced, touched);
      return;
    }
    // Too close to split, or a neighbour without an order: the column is numbered again
    // in its shown order with the card at its drop position.
    std::string target = status ? *status : std::string();
    if (target.empty()) {
      target = kDefaultStatus;
      for (const auto& row : store().getAllByIndex("properties", "_index_obj", id))
        if (str(row, "key") == "status" && !str(row, "value_text").empty()) target = str(row, "value_text");
    }
    // The column is read completely before anything is written, because the writes change the
    // order the query sorts by. The moved card is excluded and inserted again at its new place.
    std::vector<std::pair<std::string, std::optional<double>>> column;
    store().withDb([&](store::Db& db) {
      store::Stmt st(db,
                     "SELECT o.id, so.value_num FROM objects o LEFT JOIN properties st ON st.object_id = o.id AND st.key = "
                     "'status' LEFT JOIN properties so ON so.object_id = o.id AND so.key = 'sort_order' WHERE o.workspace_id "
                     "= ?1 AND o.type = 'task' AND COALESCE(o.is_deleted, 0) = 0 AND o.title <> '' AND "
                     "COALESCE(NULLIF(st.value_text, ''), 'Todo') = ?2 AND o.id <> ?3 ORDER BY so.value_num IS NULL, "
                     "so.value_num, o.created_at, o.id");
      st.bind(1, ws).bind(2, target).bind(3, id);
      while (st.step()) column.emplace_back(st.text(0), st.isNull(1) ? std::nullopt : std::optional<double>(st.real(1)));
    });
    // If neither neighbour is found in this column, the card goes to the end. When both are given,
    // the previous one decides.
    size_t at = column.size();
    for (size_t i = 0; i < column.size(); ++i) {
      if (hasPrev && column[i].first == *previousId) at = i + 1;
      else if (!hasPrev && hasNext && column[i].first == *nextId) at = i;
    }
    if (!hasPrev && !hasNext) at = 0;
    column.insert(column.begin() + static_cast<std::ptrdiff_t>(at), {id, std::nullopt});
    // Positions become 1, 2, 3 and so on times kSortStep. Dropping X between A and B of the column
    // A, B, C gives A 1, X 2, B 3, C 4 steps. A card that already has its number is not written or
    // announced, while one without an order always is.
    for (size_t i = 0; i < column.size(); ++i) {
      const double want = static_cast<double>(i + 1) * kSortStep;
      if (column[i].first == id) {
        changes["sortOrder"] = want;
        applyTaskChanges(id, changes, advance, advanced, touched);
      } else if (column[i].second != want) {
        model().setProperties(column[i].first, Json{{"sort_order", rowValue("number", want)}});
        touched.push_back(column[i].first);
      }
    }
  });
}

// ---- statuses ----

Json Tasks::statuses(const std::string& ws) { return readStatuses(ctx_.settings->get(statusesKey(ws))); }

// Stores the status list and moves tasks from old names to new ones as remap says. The callers
// hold settingsMu_. Tasks are written with setProperties directly, so a remap onto Done advances
// no recurrence.
void Tasks::writeStatuses(const std::string& ws, const Json& list, const std::map<std::string, std::string>& remap) {
  std::vector<std::string> touched;
  model().batch([&] {
    if (!remap.empty()) {
      std::vector<std::pair<std::string, std::string>> moves;
      store().withDb([&](store::Db& db) {
        store::Stmt st(db,
                       "SELECT o.id, COALESCE(NULLIF(st.value_text, ''), 'Todo') FROM objects o LEFT JOIN properties st ON "
                       "st.object_id = o.id AND st.key = 'status' WHERE o.workspace_id = ?1 AND o.type = 'task'");
        st.bind(1, ws);
        while (st.step())
          if (auto it = remap.find(st.text(1)); it != remap.end()) moves.emplace_back(st.text(0), it->second);
      });
      for (const auto& [tid, to] : moves) {
        model().setProperties(tid, Json{{"status", rowValue("select", to)}});
        touched.push_back(tid);
      }
      // A list's default status names a status as well and has to follow the rename. The lists are
      // stored again only if one of them changed, which avoids needless queue entries.
      const Json lists = readTaskLists(ctx_.settings->get(taskListsKey(ws)));
      Json next = lists;
      bool listsChanged = false;
      for (auto& l : next)
        if (auto it = remap.find(str(l, "defaultStatus")); it != remap.end()) {
          l["defaultStatus"] = it->second;
          listsChanged = true;
        }
      if (listsChanged) storeTaskLists(ws, next, lists);
    }
    // Last, so that a failed task write leaves the stored statuses as they were.
    ctx_.settings->set(statusesKey(ws), jsStringify(list));
  });
  if (!touched.empty()) changed(touched);
}

// The lock spans reading the current statuses and writing the result; otherwise two edits could
// start from the same list and the later would drop the earlier one's change.
Json Tasks::saveStatuses(const std::string& ws, const Json& list, const Json& renames) {
  std::lock_guard lock(settingsMu_);
  auto edit = editStatuses(statuses(ws), list, renames);
  writeStatuses(ws, edit.statuses, edit.remap);
  return edit.statuses;
}

Json Tasks::renameStatus(const std::string& ws, const std::string& from, const std::string& to) {
  std::lock_guard lock(settingsMu_);
  // The namespace qualifier is needed: inside the class the plain name finds this method, not the
  // free function.
  auto edit = tasks::renameStatus(statuses(ws), from, to);
  writeStatuses(ws, edit.statuses, edit.remap);
  return edit.statuses;
}

Json Tasks::addStatus(const std::string& ws, const std::optional<std::string>& name) {
  std::lock_guard lock(settingsMu_);
  Json current = statuses(ws);
  Json wanted = current;
  // A missing or blank name becomes "New status". The colour is picked from the list as it was
  // before the addition.
  wanted.push_back({{"id", name && !trimmed(*name).empty() ? trimmed(*name) : std::string("New status")},
                    {"color", nextStatusColor(current)}});
  auto edit = editStatuses(current, wanted, Json::object());
  writeStatuses(ws, edit.statuses, edit.remap);
  return edit.statuses;
}

Json Tasks::removeStatus(const std::string& ws, const std::string& name) {
  std::lock_guard lock(settingsMu_);
  Json current = statuses(ws);
  // Removal is an edit to a list without that entry; where its tasks go is decided by the remap
  // that editStatuses returns.
  Json wanted = Json::array();
  for (const auto& s : current)
    if (str(s, "id") != name) wanted.push_back(s);
  auto edit = editStatuses(current, wanted, Json::object());
  writeStatuses(ws, edit.statuses, edit.remap);
  return edit.statuses;
}

// ---- task lists ----

Json Tasks::taskLists(const std::string& ws) {
  const auto names = statusNames(statuses(ws));
  Json out = Json::array();
  for (const auto& l : readTaskLists(ctx_.settings->get(taskListsKey(ws)))) out.push_back(resolveTaskList(l, names));
  return out;
}

// In the cloud tier the difference to the previous lists is queued as well. From A, B to B, C it
// queues an update of B at position 0, a create of C at position 1 and a delete of A. Kept lists
// are queued even when unchanged, because their position is part of what is sent.
void Tasks::storeTaskLists(const std::string& ws, const Json& lists, const Json& previous) {
  // Inside a batch: the queue entries join its transaction.
  if (!ws.empty() && model().tier() == "cloud") {
    auto& q = ctx_.queue();
    auto had = [&](const Json& id) {
      for (const auto& p : previous)
        if (p["id"] == id) return true;
      return false;
    };
    for (size_t i = 0; i < lists.size(); ++i)
      q.enqueue("task_lists", str(lists[i], "id"), had(lists[i]["id"]) ? "update" : "create",
                cloudTaskList(lists[i], ws, static_cast<int>(i)), ws);
    for (const auto& p : previous) {
      bool kept = false;
      for (const auto& l : lists) kept = kept || l["id"] == p["id"];
      if (!kept) q.enqueue("task_lists", str(p, "id"), "delete", Json{{"id", p["id"]}}, ws);
    }
  }
  ctx_.settings->set(taskListsKey(ws), jsStringify(lists));
}

// Replaces the workspace's whole set of lists: what the input lacks is deleted. To change one
// list, pass the others along too, as the methods below do.
Json Tasks::saveTaskLists(const std::string& ws, const Json& input) {
  if (!input.is_array()) throw EngineError("Task lists must be a list");
  std::lock_guard lock(settingsMu_);
  Json lists = Json::array();
  for (const auto& e : input)
    if (Json n = normalizeTaskList(e); !n.is_null()) lists.push_back(std::move(n));
  const Json previous = readTaskLists(ctx_.settings->get(taskListsKey(ws)));
  std::vector<std::string> cleared;
  model().batch([&] {
    // A list that is gone takes its tasks' membership with it.
    for (const auto& p : previous) {
      bool kept = false;
      for (const auto& l : lists) kept = kept || l["id"] == p["id"];
      if (kept) continue;
      // Gathered before the writes, since clearing task_list_id removes the very rows the query
      // walks. Deleted tasks are cleared as well.
      std::vector<std::string> members;
      store().withDb([&](store::Db& db) {
        store::Stmt st(db,
                       "SELECT o.id FROM objects o JOIN properties p ON p.object_id = o.id AND p.key = 'task_list_id' WHERE "
                       "o.workspace_id = ?1 AND o.type = 'task' AND p.value_text = ?2");
        st.bind(1, ws).bind(2, str(p, "id"));
        while (st.step()) members.push_back(st.text(0));
      });
      for (const auto& m : members) {
        model().setProperties(m, Json{{"task_list_id", nullptr}});
        cleared.push_back(m);
      }
    }
    storeTaskLists(ws, lists, previous);
  });
  if (!cleared.empty()) changed(cleared);
  return taskLists(ws);
}

Json Tasks::createTaskList(const std::string& ws, const Json& input) {
  const std::string name = input.value("name", Json()).is_string() ? trimmed(input["name"].get<std::string>()) : std::string();
  if (name.empty()) throw EngineError("Task list name is required");
  Json entry = input;
  // Any id in the input is replaced by a new one, so creating can never overwrite an existing
  // list.
  entry["id"] = newId();
  entry["name"] = name;
  if (!entry.value("templateId", Json()).is_string()) entry["templateId"] = "project";
  // saveTaskLists takes the same lock again on this thread, so settingsMu_ must be a recursive
  // mutex. Holding it from here keeps another edit from slipping in between reading and saving.
  std::lock_guard lock(settingsMu_);
  Json lists = readTaskLists(ctx_.settings->get(taskListsKey(ws)));
  lists.push_back(normalizeTaskList(entry));
  const Json saved = saveTaskLists(ws, lists);
  // Returned from the saved result rather than from entry, so the caller gets the resolved form.
  for (const auto& l : saved)
    if (l["id"] == entry["id"]) return l;
  throw EngineError("Task list could not be saved");
}

std::optional<Json> Tasks::updateTaskList(const std::string& ws, const std::string& id, const Json& changes) {
  std::lock_guard lock(settingsMu_);
  Json lists = readTaskLists(ctx_.settings->get(taskListsKey(ws)));
  bool found = false;
  for (auto& l : lists) {
    if (str(l, "id") != id) continue;
    found = true;
    // The id is not among the fields that can change, as tasks refer to their list by it.
    for (const char* k : {"name", "icon", "color", "templateId", "defaultView", "defaultStatus"})
      if (changes.contains(k)) l[k] = changes[k];
    // Checked after merging: a change without a name passes on the stored one, while a blank or
    // null name throws before anything is saved.
    if (!l["name"].is_string() || trimmed(l["name"].get<std::string>()).empty()) throw EngineError("Task list name is required");
    l["name"] = trimmed(l["name"].get<std::string>());
  }
  if (!found) return std::nullopt;
  for (const auto& l : saveTaskLists(ws, lists))
    if (str(l, "id") == id) return l;
  return std::nullopt;
}

// Saving the remaining lists does the rest: saveTaskLists clears the members and queues the
// delete. An unknown id leaves the count unchanged, and nothing is written.
void Tasks::deleteTaskList(const std::string& ws, const std::string& id) {
  std::lock_guard lock(settingsMu_);
  const Json lists = readTaskLists(ctx_.settings->get(taskListsKey(ws)));
  Json kept = Json::array();
  for (const auto& l : lists)
    if (str(l, "id") != id) kept.push_back(l);
  if (kept.size() != lists.size()) saveTaskLists(ws, kept);
}

}  // namespace quorel::tasks
