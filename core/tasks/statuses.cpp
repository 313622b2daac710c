/*
 * Reads task statuses and task lists from stored JSON text, checks edits to the statuses, and
 * fills in what a task list leaves out. Stored text passes through readStatuses or readTaskLists
 * first; they drop bad entries and give the rest a fixed set of keys, which resolveTaskList and
 * cloudTaskList then index without checking. A status edit goes through editStatuses, directly or
 * by way of renameStatus, and gives back both the new list and the map from old to new names.
 * Nothing is saved here: storing the list and moving the tasks is left to the caller.
 */
#include "core/tasks/statuses.hpp"

#include <algorithm>

#include "core/base/base.hpp"

namespace quorel::tasks {

namespace {

// Slots 0 to 3 are the colours of the default statuses, so the first status added to those gets
// slot 4, "#8b5cf6". The length, 12, is written out again in nextStatusColor and must change with
// this table.
constexpr const char* kPalette[] = {"#94a3b8", "#3b82f6", "#f59e0b", "#22c55e", "#8b5cf6", "#ec4899",
                                    "#14b8a6", "#f97316", "#06b6d4", "#ef4444", "#84cc16", "#a855f7"};

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Missing keys, values that are not text and an `o` that is not an object all read as empty text,
// so callers need one test for emptiness.
std::string str(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer is never null and stays valid until the program ends, because it points into the
// static array.
const Json* findTemplate(const std::string& id) {
  static const Json templates = taskListTemplates();
  for (const auto& t : templates)
    if (t["id"] == id) return &t;
  return &templates[0];  // an unknown template means "project"
}

}  // namespace

std::string statusesKey(const std::string& ws) { return "quorel:taskStatuses:" + ws; }
std::string taskListsKey(const std::string& ws) { return "quorel:taskLists:" + (ws.empty() ? std::string("__default__") : ws); }

Json defaultStatuses() {
  return Json::array({{{"id", "Backlog"}, {"color", "#94a3b8"}, {"order", 0}},
                      {{"id", "Todo"}, {"color", "#3b82f6"}, {"order", 1}},
                      {{"id", "In Progress"}, {"color", "#f59e0b"}, {"order", 2}},
                      {{"id", "Done"}, {"color", "#22c55e"}, {"order", 3}}});
}

// An entry needs a non-empty text id to be kept; a bad colour or order is replaced instead of
// costing the entry.
Json readStatuses(const std::optional<std::string>& stored) {
  if (!stored) return defaultStatuses();
  const Json list = parseJsonOrDiscarded(*stored);
  if (!list.is_array()) return defaultStatuses();
  Json out = Json::array();
  for (const auto& e : list) {
    // is_object must come first: value() throws on anything else.
    if (!e.is_object() || !e.value("id", Json()).is_string() || e["id"].get<std::string>().empty()) continue;
    // A missing order becomes the number of entries kept so far. With A at order 5 followed by B
    // without one, B gets 1 and sorts before A.
    Json s = {{"id", e["id"]},
              {"color", e.value("color", Json()).is_string() ? e["color"] : Json(kPalette[0])},
              {"order", e.value("order", Json()).is_number() ? e["order"] : Json(static_cast<int>(out.size()))}};
    out.push_back(std::move(s));
  }
  if (out.empty()) return defaultStatuses();
  // Stable, so entries of equal order stay as stored. Compared as doubles because an order may be
  // whole or fractional.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["order"].get<double>() < b["order"].get<double>(); });
  return out;
}

std::string nextStatusColor(const Json& statuses) {
  for (const char* c : kPalette) {
    bool used = false;
    for (const auto& s : statuses) used = used || str(s, "color") == c;
    if (!used) return c;
  }
  // With the whole palette in use, colours repeat by list length: 12 statuses give slot 0, 13 give
  // slot 1.
  return kPalette[statuses.size() % 12];
}

std::vector<std::string> statusNames(const Json& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) out.push_back(str(s, "id"));
  return out;
}

StatusEdit editStatuses(const Json& current, const Json& wanted, const Json& renames) {
  if (!wanted.is_array() || wanted.empty()) throw EngineError("At least one status is required");
  StatusEdit edit;
  edit.statuses = Json::array();
  std::vector<std::string> lowered;
  for (const auto& w : wanted) {
    // An element may be a bare name or an object with an id; anything else yields empty text and
    // is refused below.
    const std::string name = trimmed(w.is_string() ? w.get<std::string>() : str(w, "id"));
    if (name.empty()) throw EngineError("Status name is required");
    const std::string low = lowerCase(name);
    if (std::find(lowered.begin(), lowered.end(), low) != lowered.end())
      throw EngineError("A status named \"" + name + "\" already exists");
    lowered.push_back(low);
    // A missing colour is chosen against the entries already accepted, not those still to come.
    const std::string color = w.is_object() && w.value("color", Json()).is_string() ? w["color"].get<std::string>()
                                                                                     : nextStatusColor(edit.statuses);
    // Order is the position in the wanted list; an order sent by the caller is ignored.
    edit.statuses.push_back({{"id", name}, {"color", color}, {"order", static_cast<int>(edit.statuses.size())}});
  }
  const auto names = statusNames(edit.statuses);
  auto present = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // Two statuses that swap names both get an entry, so the map has to be applied to a task's old
  // status once, not repeatedly.
  if (renames.is_object())
    for (auto it = renames.begin(); it != renames.end(); ++it)
      if (it.value().is_string() && it.key() != it.value().get<std::string>() && present(trimmed(it.value().get<std::string>())))
        edit.remap[it.key()] = trimmed(it.value().get<std::string>());
  // Names are matched exactly here: a status whose letter case changed needs a rename entry, or
  // its tasks move to the first status. front() exists because an empty list was refused above.
  for (const auto& old : statusNames(current))
    if (!present(old) && !edit.remap.count(old)) edit.remap[old] = names.front();
  return edit;
}

StatusEdit renameStatus(const Json& current, const std::string& from, const std::string& rawTo) {
  // Trimmed before the checks, so surrounding blanks cannot hide a clash; `from` must match a
  // stored name exactly.
  const std::string to = trimmed(rawTo);
  if (to.empty()) throw EngineError("Status name is required");
  const auto names = statusNames(current);
  if (std::find(names.begin(), names.end(), from) == names.end()) throw EngineError("Status \"" + from + "\" not found");
  if (lowerCase(to) == lowerCase(from)) throw EngineError("The new status name must differ from the old one");
  for (const auto& n : names)
    if (n != from && lowerCase(n) == lowerCase(to)) throw EngineError("A status named \"" + to + "\" already exists");
  // Working on a copy keeps the colour and position of the renamed status.
  Json wanted = current;
  for (auto& s : wanted)
    if (s["id"] == from) s["id"] = to;
  // The pair of texts becomes the object {from: to}, so the remapping holds this one rename.
  return editStatuses(current, wanted, Json{{from, to}});
}

// "project" must stay first: findTemplate falls back to element 0.
Json taskListTemplates() {
  return Json::array({{{"id", "project"}, {"icon", "lucide:Kanban"}, {"color", "#60a5fa"}, {"defaultView", "board"}, {"defaultStatus", "Todo"}},
                      {{"id", "personal"}, {"icon", "lucide:Heart"}, {"color", "#ec4899"}, {"defaultView", "list"}, {"defaultStatus", "Backlog"}},
                      {{"id", "planning"}, {"icon", "lucide:BookOpen"}, {"color", "#a855f7"}, {"defaultView", "list"}, {"defaultStatus", "Backlog"}},
                      {{"id", "operations"}, {"icon", "lucide:Briefcase"}, {"color", "#14b8a6"}, {"defaultView", "board"}, {"defaultStatus", "In Progress"}}});
}

// Null means the entry is refused. Otherwise all seven keys are present, null where the stored
// value is missing or of the wrong type.
Json normalizeTaskList(const Json& e) {
  if (!e.is_object() || !e.value("id", Json()).is_string() || !e.value("name", Json()).is_string()) return nullptr;
  // The type is tested through value() first, because operator[] on a const object must not be
  // given a missing key.
  auto textOrNull = [&](const char* k) { return e.value(k, Json()).is_string() ? e[k] : Json(); };
  const std::string view = str(e, "defaultView");
  return Json{{"id", e["id"]},
              {"name", e["name"]},
              {"icon", textOrNull("icon")},
              {"color", textOrNull("color")},
              {"templateId", textOrNull("templateId")},
              {"defaultView", view == "board" || view == "list" ? Json(view) : Json()},
              {"defaultStatus", textOrNull("defaultStatus")}};
}

// Unlike statuses, lists have no defaults: missing or unreadable text gives an empty array.
Json readTaskLists(const std::optional<std::string>& stored) {
  Json out = Json::array();
  if (!stored) return out;
  const Json list = parseJsonOrDiscarded(*stored);
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (Json n = normalizeTaskList(e); !n.is_null()) out.push_back(std::move(n));
  return out;
}

// Expects a list from normalizeTaskList. The stored fields stay as they are beside "effective", so
// a reader can still tell a chosen value from a fallback.
Json resolveTaskList(const Json& list, const std::vector<std::string>& statuses) {
  const Json& t = *findTemplate(str(list, "templateId"));
  Json out = list;
  const std::string wanted = str(list, "defaultStatus");
  std::string status = statuses.empty() ? std::string("Todo") : statuses.front();
  if (std::find(statuses.begin(), statuses.end(), wanted) != statuses.end()) status = wanted;
  out["effective"] = {{"icon", list["icon"].is_string() ? list["icon"] : t["icon"]},
                      {"color", list["color"].is_string() ? list["color"] : t["color"]},
                      {"defaultView", list["defaultView"].is_string() ? list["defaultView"] : t["defaultView"]},
                      {"defaultStatus", status}};
  return out;
}

// Also needs a normalized list; unset fields go out as null, without the template's fallbacks.
Json cloudTaskList(const Json& l, const std::string& ws, int position) {
  return Json{{"id", l["id"]},
              {"workspace_id", ws},
              {"name", l["name"]},
              {"icon", l["icon"]},
              {"color", l["color"]},
              {"template_id", l["templateId"]},
              {"default_view", l["defaultView"]},
              {"default_status", l["defaultStatus"]},
              {"position", position}};
}

}  // namespace quorel::tasks
