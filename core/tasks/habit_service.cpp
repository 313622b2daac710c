// The habit operations of Tasks: records with their streaks and rates, and check-in
// edits as one read-modify-write of the log each.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/base/base.hpp"
#include "core/model/object_model.hpp"
#include "core/model/values.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/tasks/tasks.hpp"
#include "quorel/names/tasks.hpp"

namespace quorel::tasks {

namespace {

// A missing field and one that is not a text both read as empty, so callers can compare the result
// without testing first.
std::string str(const Json& rec, const char* field) {
  auto it = rec.find(field);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Brings a stored value to text or null: an empty text becomes null, a number its text form, and
// other kinds null.
Json textOrNull(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty() ? Json() : v;
  if (v.is_number()) return jsStringify(v);
  return nullptr;
}

// NAN stands for "no usable number", including an empty text. Callers test with isfinite, which
// turns it away along with infinities.
double number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return model::jsToNumber(v);
  return NAN;
}

// Keeps the values by key beside the calculated habit, because habitRecord also reports fields
// that Habit doesn't hold, such as target_unit.
struct ParsedHabit {
  Habit habit;
  Json values = Json::object();
};

// A row with an encrypted text is passed over, so its key counts as absent and the defaults below
// apply. If a key occurs twice, the later row wins.
ParsedHabit parseHabit(const std::vector<Json>& rows) {
  ParsedHabit p;
  for (const auto& row : rows)
    if (!row.value("encrypted_value_text", Json()).is_string()) p.values[str(row, "key")] = model::readValue(row);
  auto text = [&](const char* k) {
    auto it = p.values.find(k);
    return it != p.values.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.habit.cadence = readCadence(text("cadence"));
  p.habit.weekdays = readWeekdays(text("weekdays"));
  const double perWeek = p.values.contains("target_per_week") ? number(p.values["target_per_week"]) : NAN;
  // The fraction is cut off, so 2.9 becomes 2. Values below 1, like 0.5, and those that are not
  // numbers give 3.
  p.habit.targetPerWeek = std::isfinite(perWeek) && perWeek >= 1 ? static_cast<int>(perWeek) : 3;
  const double target = p.values.contains("target_count") ? number(p.values["target_count"]) : NAN;
  // Unlike the weekly target this keeps its fraction: with 2.5 a day is reached at a count of 3.
  // Zero means that no count is required.
  p.habit.targetCount = std::isfinite(target) && target > 0 ? target : 0;
  p.habit.log = parseCheckinLog(text("checkins_log"));
  return p;
}

}  // namespace

// The context's zone comes first, then the stored setting, then the system's. A name the time-zone
// database doesn't know is passed over in favour of the next source.
std::string Tasks::timeZone() {
  if (ctx_.userTimeZone)
    if (auto z = ctx_.userTimeZone(); z && isKnownTimeZone(*z)) return *z;
  if (auto z = ctx_.settings->get(names::kSettingTimeZone); z && isKnownTimeZone(*z)) return *z;
  return systemTimeZone();
}

std::string Tasks::todayKey() { return dayKey(localDayOf(ctx_.clock->nowMs(), timeZone())); }

// Nothing derived here is read from storage: streaks, rate and best weekday are calculated from
// the parsed log. The caller passes today, so that all of them refer to the same day.
Json Tasks::habitRecord(const Json& object, const std::vector<Json>& rows, int today) {
  const ParsedHabit p = parseHabit(rows);
  const Habit& h = p.habit;
  auto value = [&](const char* k) { return p.values.contains(k) ? textOrNull(p.values[k]) : Json(); };
  Json weekdays = Json::array();
  for (int wd : h.weekdays) weekdays.push_back(weekdayName(wd));
  Json checkins = Json::array();
  // This array and checkins_log below both come from the parsed log, so they agree, run in date
  // order and leave out entries that couldn't be parsed.
  for (const auto& [day, c] : h.log) checkins.push_back({{"date", dayKey(day)}, {"state", stateName(c.state)}, {"count", c.count}});
  const auto best = bestWeekday(h, today);
  // Only the first ten characters are reported, so "2024-03-05T08:00" comes out as "2024-03-05".
  const Json archived = value("archived_at");
  return Json{{"id", object.value("id", Json())},
              {"workspace_id", object.value("workspace_id", Json())},
              {"title", object.value("title", Json())},
              {"icon", object.value("icon", Json())},
              {"created_at", object.value("created_at", Json())},
              {"cadence", h.cadence},
              {"weekdays", weekdays},
              {"target_per_week", h.targetPerWeek},
              {"archived_at", archived.is_string() ? Json(archived.get<std::string>().substr(0, 10)) : Json()},
              {"target_count", h.targetCount > 0 ? Json(h.targetCount) : Json()},
              {"target_unit", value("target_unit")},
              {"reminder_time", value("reminder_time")},
              {"reminder_channels", value("reminder_channels")},
              {"checkins_log", formatCheckinLog(h.log)},
              {"checkins", checkins},
              {"due_today", dueOn(h, today)},
              {"current_streak", currentStreak(h, today)},
              {"longest_streak", longestStreak(h, today)},
              {"completion_rate", completionRate(h, today, 30)},
              {"best_weekday", best ? Json(weekdayName(*best)) : Json()}};
}

Json Tasks::listHabits(const std::string& ws) {
  // The zone is read once and the day derived from it, so the reported today, the reported zone
  // and the streaks can't disagree.
  const std::string zone = timeZone();
  const DayNum today = localDayOf(ctx_.clock->nowMs(), zone);
  auto objects = model().listObjectsLocal(ws, "habit");
  std::erase_if(objects, [](const Json& o) { return o.value("is_template", false) == true; });
  // Creation times are compared as texts; a habit without one sorts first. The stable sort leaves
  // equal times in the order the model gave them.
  std::stable_sort(objects.begin(), objects.end(), [](const Json& a, const Json& b) { return str(a, "created_at") < str(b, "created_at"); });
  std::vector<std::string> ids;
  for (const auto& o : objects) ids.push_back(str(o, "id"));
  // The properties of all habits are fetched in one call and then grouped by owner. A habit
  // without rows gets an empty list, and so the defaults of parseHabit.
  std::unordered_map<std::string, std::vector<Json>> rows;
  for (auto& row : model().getProperties(ids)) rows[str(row, "object_id")].push_back(std::move(row));
  Json habits = Json::array();
  for (const auto& o : objects) habits.push_back(habitRecord(o, rows[str(o, "id")], today));
  return Json{{"today", dayKey(today)}, {"timeZone", zone}, {"habits", habits}};
}

// Gives nothing for an unknown id, an object of another type or a deleted one. An archived habit
// is still returned.
std::optional<Json> Tasks::getHabit(const std::string& id) {
  auto rec = store().get("objects", id);
  if (!rec || str(*rec, "type") != "habit" || rec->value("is_deleted", false) == true) return std::nullopt;
  return habitRecord(*rec, store().getAllByIndex("properties", "_index_obj", id), localDayOf(ctx_.clock->nowMs(), timeZone()));
}

// Shared path of the check-in edits. The callback changes the parsed log in place and reports what
// it did; this method loads, saves and sends the events. An error thrown in the batch leaves the
// method before any event is sent.
Json Tasks::editCheckin(const std::string& habitId, const std::string& date,
                        const std::function<CheckinEdit(CheckinLog&, DayNum)>& edit) {
  const auto day = parseDayKey(date);
  // parseDayKey also accepts a date followed by a time, so the length test limits the input to the
  // bare ten-character key.
  if (!day || date.size() != 10) throw EngineError("Invalid date " + date + " (expected YYYY-MM-DD)");
  // Taken once, so that the streaks before and after the edit are measured against the same day
  // even around midnight.
  const DayNum today = localDayOf(ctx_.clock->nowMs(), timeZone());
  Json rec;
  CheckinEdit what;
  int before = 0, after = 0;
  std::optional<Checkin> entry;
  model().batch([&] {
    auto obj = store().get("objects", habitId);
    if (!obj || str(*obj, "type") != "habit") throw EngineError("Object " + habitId + " not found");
    rec = *obj;
    ParsedHabit p = parseHabit(store().getAllByIndex("properties", "_index_obj", habitId));
    // Must be calculated ahead of the edit, which changes the very log that the streak is read
    // from.
    before = currentStreak(p.habit, today);
    what = edit(p.habit.log, *day);
    after = currentStreak(p.habit, today);
    // Copied out, because the parsed habit ends with this lambda and the event below still needs
    // the state and count.
    if (auto it = p.habit.log.find(*day); it != p.habit.log.end()) entry = it->second;
    // The whole log is written anew in its normal form. When the last entry is gone, null is
    // stored rather than an empty text.
    const std::string text = formatCheckinLog(p.habit.log);
    model().setProperties(habitId, Json{{"checkins_log", text.empty() ? Json() : Json{{"valueType", "text"}, {"value", text}}}});
  });
  const Json title = rec.value("title", Json());
  const Json ws = rec.value("workspace_id", Json());
  if (what.checkin && entry)
    ctx_.bus->emit(names::kHabitCheckin, Json{{"habitId", habitId}, {"habitTitle", title}, {"date", date},
                                              {"state", stateName(entry->state)}, {"count", entry->count}, {"workspaceId", ws}});
  else if (!what.checkin)
    ctx_.bus->emit(names::kHabitUncheckin, Json{{"habitId", habitId}, {"habitTitle", title}, {"date", date}, {"workspaceId", ws}});
  // Sent only when the streak falls to zero. An edit that shortens it from 5 to 2 is not reported
  // as a break.
  if (what.mayBreakStreak && before > 0 && after == 0)
    ctx_.bus->emit(names::kHabitStreakBroken,
                   Json{{"habitId", habitId}, {"habitTitle", title}, {"previousStreak", before}, {"workspaceId", ws}});
  return *getHabit(habitId);
}

// Removes a done entry whatever its count, and turns any other state or an empty day into a single
// done. Toggling a skipped day twice therefore leaves it empty, not skipped.
Json Tasks::toggleCheckin(const std::string& habitId, const std::string& date) {
  return editCheckin(habitId, date, [](CheckinLog& log, DayNum day) {
    auto it = log.find(day);
    if (it != log.end() && it->second.state == CheckinState::Done) {
      log.erase(it);
      return CheckinEdit{false, true};
    }
    log[day] = Checkin{CheckinState::Done, 1};
    return CheckinEdit{true, false};
  });
}

Json Tasks::setCheckinState(const std::string& habitId, const std::string& date, const std::optional<std::string>& state) {
  std::optional<CheckinState> s;
  if (state) {
    // The name is checked before anything is loaded, so an unknown state changes nothing. An
    // absent state means that the entry is to be cleared.
    s = stateFromName(*state);
    if (!s) throw EngineError("Unknown check-in state " + *state);
  }
  return editCheckin(habitId, date, [&](CheckinLog& log, DayNum day) {
    if (!s) {
      log.erase(day);
      return CheckinEdit{false, false};
    }
    log[day] = Checkin{*s, 1};
    // Among the states set here, only missed can lead to the streak-broken event.
    return CheckinEdit{true, *s == CheckinState::Missed};
  });
}

Json Tasks::incrementCheckin(const std::string& habitId, const std::string& date, double by) {
  // The range is checked before the cast, so the step fits an int.
  if (!std::isfinite(by) || by < 1 || by > 1e6) throw EngineError("Increment must be a whole number of at least 1");
  const int step = static_cast<int>(by);
  return editCheckin(habitId, date, [&](CheckinLog& log, DayNum day) {
    auto it = log.find(day);
    // A done entry grows up to 1000000: 999999 plus 5 stays at the cap. Any other state is
    // replaced, and counting begins at the step. Parsed counts have at most nine digits, so the
    // sum can't overflow an int.
    if (it != log.end() && it->second.state == CheckinState::Done) it->second.count = std::min(it->second.count + step, 1000000);
    else log[day] = Checkin{CheckinState::Done, step};
    return CheckinEdit{true, false};
  });
}

// Archiving stores today's day key in the user's zone; undoing it clears the field.
Json Tasks::setArchived(const std::string& habitId, bool archived) {
  return setHabitField(habitId, "archived_at", archived ? Json(todayKey()) : Json());
}

Json Tasks::setHabitField(const std::string& habitId, const std::string& key, const Json& value) {
  const char* kind = key == "archived_at" ? "date" : "text";
  Json v = value;
  // A numeric target_count is turned into text, as parseHabit reads either form. Numbers for other
  // keys are refused below.
  if (key == "target_count" && v.is_number()) v = jsStringify(v);
  if (!(v.is_null() || v.is_string())) throw EngineError("Habit field " + key + " expects a text or null");
  model().batch([&] {
    auto obj = store().get("objects", habitId);
    if (!obj || str(*obj, "type") != "habit") throw EngineError("Object " + habitId + " not found");
    // Null and an empty text both clear the field. Null is tested first because it can't be read
    // as a string.
    const bool clear = v.is_null() || v.get<std::string>().empty();
    model().setProperties(habitId, Json{{key, clear ? Json() : Json{{"valueType", kind}, {"value", v}}}});
  });
  return *getHabit(habitId);
}

}  // namespace quorel::tasks
