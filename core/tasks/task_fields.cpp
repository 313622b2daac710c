/*
 * Converts tasks between stored property rows, the JSON view given to readers, and the changes
 * callers ask for. For reading, the values in a TaskData are appended straight to a string in two
 * parts: a head that depends on the task alone, then the child counts, so a cached head can be
 * reused when only the counts change. For writing, propertyChanges turns a request into rows to
 * set or nulls to clear. Both directions share one convention, lists kept as comma-separated text,
 * so splitList and joinList have to agree.
 */
#include "core/tasks/task_fields.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/base.hpp"
#include "core/model/values.hpp"

namespace quorel::tasks {

namespace {

// The task cache skips rows whose key is not listed here, so a new key read by appendTaskViewHead
// must be added too or its field will look missing.
constexpr std::string_view kTaskKeys[] = {"status",
                                          "priority",
                                          "due_date",
                                          "assignee",
                                          "tags",
                                          "labels",
                                          "description",
                                          "task_list_id",
                                          "recurrence",
                                          "sort_order",
                                          "external_calendar_key",
                                          "external_calendar_id",
                                          "external_calendar_provider",
                                          "external_calendar_state",
                                          "calendar_starts_at",
                                          "calendar_ends_at",
                                          "calendar_all_day",
                                          "external_calendar_url",
                                          "external_calendar_location"};

std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

void appendValue(std::string& out, const Json& v) {
  if (v.is_string()) appendJsQuoted(out, v.get_ref<const std::string&>());
  else out += jsStringify(v);
}

// The key is written without escaping, so it must be plain text with no quotes or backslashes.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

// A text field's text, empty when missing; `scratch` holds a number's text.
std::string_view textOf(const Json* v, std::string& scratch) {
  // The result points into `v` or into `scratch`, so it must be used before either changes; a
  // second call with the same scratch may overwrite the first one's text.
  if (!v) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_number()) return scratch = jsStringify(*v);
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return {};
}

// A text field as the view writes it: its text quoted, or null when missing or empty.
void appendText(std::string& out, const Json* v) {
  std::string scratch;
  const std::string_view text = textOf(v, scratch);
  if (text.empty()) out += "null";
  else appendJsQuoted(out, text);
}

// A text field: its text, or null when missing or empty.
Json textOrNull(const Json* v) {
  if (!v) return nullptr;
  if (v->is_string()) return v->get_ref<const std::string&>().empty() ? Json() : *v;
  if (v->is_number()) return jsStringify(*v);
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return nullptr;
}

void appendList(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    appendJsQuoted(out, items[i]);
  }
  out.push_back(']');
}

Json row(const char* kind, const Json& value) { return Json{{"valueType", kind}, {"value", value}}; }

}  // namespace

// Items are trimmed, and empty or repeated ones dropped, keeping first appearances in order: "a,
// b,,a" gives a and b.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // `start` may equal the size, after a trailing comma or for empty text; that last round yields
  // an empty item, which is dropped. Stepping past the final item then ends the loop.
  while (start <= text.size()) {
    size_t at = text.find(',', start);
    if (at == std::string_view::npos) at = text.size();
    std::string item = trimmed(text.substr(start, at - start));
    if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
    start = at + 1;
  }
  return out;
}

// Nothing is escaped: an item containing a comma comes back from splitList as two.
std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// Takes comma-separated text or an array, under the same trimming and duplicate rules as
// splitList. Array elements that are not text are skipped, and any other type gives an empty list.
std::vector<std::string> listArgument(const Json& value) {
  if (value.is_string()) return splitList(value.get_ref<const std::string&>());
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (!v.is_string()) continue;
    std::string item = trimmed(v.get_ref<const std::string&>());
    if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  return out;
}

std::string normalizeDueDate(std::string_view text) {
  std::string s = trimmed(text);
  // Turns "YYYY-MM-DD HH:MM", with or without more after it, into the form with a "T". The 16
  // characters guarantee that the indexes exist; just the separators are checked, not the digits,
  // and other text is returned trimmed.
  if (s.size() >= 16 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':') s[10] = 'T';
  return s;
}

// Letter case is ignored, "outlook" becomes "microsoft", and a name outside the known four becomes
// null.
Json calendarProvider(const Json& value) {
  if (!value.is_string()) return nullptr;
  const std::string p = lowerCase(value.get_ref<const std::string&>());
  if (p == "outlook") return "microsoft";
  if (p == "caldav" || p == "google" || p == "microsoft" || p == "ical") return p;
  return nullptr;
}

// The first row wins if a key occurs twice. The pointer leads into `values` and is lost once that
// vector changes.
const Json* TaskData::value(std::string_view key) const {
  for (const auto& [k, v] : values)
    if (k == key) return &v;
  return nullptr;
}

// A status that is not text counts as missing here, whereas textOf would convert a number or
// boolean.
std::string TaskData::status() const {
  const Json* v = value("status");
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return kDefaultStatus;
}

bool isTaskKey(std::string_view key) {
  return std::find(std::begin(kTaskKeys), std::end(kTaskKeys), key) != std::end(kTaskKeys);
}

void appendTaskView(std::string& out, const TaskData& t, const ChildCounts& counts) {
  appendTaskViewHead(out, t);
  appendTaskViewCounts(out, counts);
}

// Leaves the JSON object open: appendTaskViewCounts must follow to close it. Nothing about
// children belongs here, since the cache keeps this text while child counts change.
void appendTaskViewHead(std::string& out, const TaskData& t) {
  out.push_back('{');
  appendKey(out, "id", true);
  appendJsQuoted(out, t.id);
  appendKey(out, "workspace_id");
  appendJsQuoted(out, t.workspaceId);
  appendKey(out, "title");
  appendValue(out, t.title.is_string() ? t.title : Json());
  appendKey(out, "icon");
  appendValue(out, t.icon.is_string() ? t.icon : Json());
  appendKey(out, "created_at");
  appendJsQuoted(out, t.createdAt);
  appendKey(out, "updated_at");
  // A task without an update time reports its creation time.
  appendJsQuoted(out, t.updatedAt.empty() ? t.createdAt : t.updatedAt);
  appendKey(out, "parent_id");
  appendValue(out, t.parentId.is_string() && !t.parentId.get_ref<const std::string&>().empty() ? t.parentId : Json());
  appendKey(out, "status");
  appendJsQuoted(out, t.status());
  for (const char* key : {"priority", "due_date"}) {
    appendKey(out, key);
    appendText(out, t.value(key));
  }
  std::string scratch;
  // splitList copies its items, so `scratch` is free to be used again for the labels below.
  const auto assignees = splitList(textOf(t.value("assignee"), scratch));
  appendKey(out, "assignees");
  appendList(out, assignees);
  appendKey(out, "assignee");
  if (assignees.empty()) out += "null";
  else appendJsQuoted(out, assignees.front());
  // Labels are the union of two stored keys, tags first: tags "a,b" with labels "b,c" gives a, b,
  // c.
  std::vector<std::string> labels;
  for (const char* key : {"tags", "labels"})
    for (auto& l : splitList(textOf(t.value(key), scratch)))
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(std::move(l));
  appendKey(out, "labels");
  appendList(out, labels);
  for (const char* key : {"description", "task_list_id", "recurrence"}) {
    appendKey(out, key);
    appendText(out, t.value(key));
  }
  appendKey(out, "sort_order");
  {
    // Accepts a number or numeric text. Empty text is kept from the conversion because
    // JavaScript's rules would make it 0; whatever is not finite is written as null.
    const Json* v = t.value("sort_order");
    double n = NAN;
    if (v && v->is_number()) n = v->get<double>();
    else if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) n = model::jsToNumber(*v);
    out += std::isfinite(n) ? jsNumberToString(n) : "null";
  }
  appendKey(out, "external_calendar");
  // The key decides whether there is an external calendar at all: without it the other calendar
  // rows are ignored.
  const Json key = textOrNull(t.value("external_calendar_key"));
  if (!key.is_string()) {
    out += "null";
  } else {
    Json cal = {{"key", key},
                {"id", textOrNull(t.value("external_calendar_id"))},
                {"provider", calendarProvider(textOrNull(t.value("external_calendar_provider")))},
                {"state", textOrNull(t.value("external_calendar_state"))},
                {"starts_at", textOrNull(t.value("calendar_starts_at"))},
                {"ends_at", textOrNull(t.value("calendar_ends_at"))},
                {"all_day", false},
                {"url", textOrNull(t.value("external_calendar_url"))},
                {"location", textOrNull(t.value("external_calendar_location"))}};
    // Just the boolean true and the exact text "true" count; a 1 or "True" leaves all_day false.
    const Json* allDay = t.value("calendar_all_day");
    cal["all_day"] = allDay && (*allDay == Json(true) || *allDay == Json("true"));
    out += jsStringify(cal);
  }
}

// Continues the head's text: its first key starts with a comma and its last character closes the
// object.
void appendTaskViewCounts(std::string& out, const ChildCounts& counts) {
  appendKey(out, "child_count");
  out += std::to_string(counts.children);
  appendKey(out, "completed_child_count");
  out += std::to_string(counts.completed);
  appendKey(out, "derived_progress");
  // Zero children means no progress rather than 0 and avoids the division. Otherwise the
  // percentage is rounded with halves going up: 1 of 8 is 12.5 and becomes 13, 1 of 3 becomes 33.
  if (counts.children == 0) out += "null";
  else out += std::to_string(static_cast<int>(std::floor(100.0 * counts.completed / counts.children + 0.5)));
  out.push_back('}');
}

// Parses the text form instead of building the object separately, so the two cannot drift apart.
Json taskView(const TaskData& task, const ChildCounts& counts) {
  std::string text;
  appendTaskView(text, task, counts);
  return parseJson(text);
}

// In the result, a key left out means no change, null means clear the row, and an object is the
// row to write. A wrong type in a text field or sort_order throws, so no partial result is
// returned.
Json propertyChanges(const Json& c) {
  Json out = Json::object();
  // When both spellings are present the first one wins. A null pointer means the key is absent,
  // which differs from a key holding null.
  auto has = [&](const char* a, const char* b = nullptr) -> const Json* {
    if (c.contains(a)) return &c[a];
    if (b && c.contains(b)) return &c[b];
    return nullptr;
  };
  // Blank text clears the field just as null does; other text is stored trimmed.
  auto text = [&](const char* key, const char* kind, const Json* v) {
    if (!v) return;
    if (v->is_null() || (v->is_string() && trimmed(v->get_ref<const std::string&>()).empty())) out[key] = nullptr;
    else if (v->is_string()) out[key] = row(kind, trimmed(v->get_ref<const std::string&>()));
    else throw EngineError(std::string("Task field ") + key + " expects a text or null");
  };
  text("status", "select", has("status"));
  text("priority", "select", has("priority"));
  if (const Json* v = has("dueDate", "due_date")) {
    // The object form can carry calendar times beside the due date. Its parts are independent:
    // with externalStartsAt alone, the due date is left unchanged.
    if (v->is_object()) {
      text("due_date", "date", v->contains("dueDate") ? &(*v)["dueDate"] : nullptr);
      if (v->contains("externalStartsAt")) text("calendar_starts_at", "date", &(*v)["externalStartsAt"]);
      if (v->contains("externalEndsAt")) text("calendar_ends_at", "date", &(*v)["externalEndsAt"]);
    } else {
      text("due_date", "date", v);
    }
    // A cleared due date is null, not an object, and has no value to normalize. The calendar times
    // are not rewritten.
    if (out.contains("due_date") && out["due_date"].is_object())
      out["due_date"]["value"] = normalizeDueDate(out["due_date"]["value"].get<std::string>());
  }
  if (const Json* v = has("assignees", "assignee")) {
    // An empty list clears the row, and so does null, which listArgument turns into an empty list.
    const auto ids = listArgument(*v);
    out["assignee"] = ids.empty() ? Json() : row("text", joinList(ids));
  }
  if (const Json* v = has("labels")) {
    const auto labels = listArgument(*v);
    // All labels go into "tags" and the "labels" row is cleared; since the view merges both, an
    // old row left there would bring removed labels back.
    out["tags"] = labels.empty() ? Json() : row("text", joinList(labels));
    out["labels"] = nullptr;
  }
  if (const Json* v = has("description")) {
    // Not trimmed, unlike the other texts: leading blanks and line breaks are kept, even in a
    // description made of nothing else.
    if (v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) out["description"] = nullptr;
    else if (v->is_string()) out["description"] = row("text", *v);
    else throw EngineError("Task field description expects a text or null");
  }
  text("task_list_id", "text", has("taskListId", "task_list_id"));
  text("recurrence", "text", has("recurrence"));
  if (const Json* v = has("sortOrder", "sort_order")) {
    if (v->is_null()) out["sort_order"] = nullptr;
    else if (v->is_number() && std::isfinite(v->get<double>())) out["sort_order"] = row("number", *v);
    else throw EngineError("Task field sort_order expects a number or null");
  }
  return out;
}

bool isAssignedTo(const Json& view, const std::string& userId) {
  // The conditional yields a temporary copy, which the reference keeps alive until the function
  // returns.
  const Json& a = view.contains("assignees") ? view["assignees"] : Json();
  // A task with nobody assigned counts as everyone's, so the answer is true for whichever user is
  // asked about.
  if (!a.is_array() || a.empty()) return true;
  return std::find(a.begin(), a.end(), Json(userId)) != a.end();
}

}  // namespace quorel::tasks
