/*
 * Converts the check-in log between text and a map ordered by day, and derives streaks, rates and
 * the best weekday by walking over days. The walks ask dueOn which days count, then look up the
 * entry and judge whether it reaches the target. Under cadences other than weekly, skipped and
 * paused days neither lengthen nor break a streak; weekly streaks count reached days per
 * Monday-based week. Today comes in as an argument and no state is kept between calls.
 */
#include "core/tasks/habits.hpp"

#include <algorithm>
#include <array>

namespace quorel::tasks {

namespace {

constexpr const char* kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Bounds the streak and weekday walks, so that a stray entry from a distant year can't make them
// step through centuries.
constexpr int kMaxDays = 3660;

std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// A count part: an optional minus sign and digits.
std::optional<long long> countPart(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') negative = true, ++i;
  // Nine digits at most keep the value below one billion, which lets the parser cast it to int. A
  // lone minus sign is refused too.
  if (i == s.size() || s.size() - i > 9) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

std::optional<CheckinState> stateLetter(std::string_view s) {
  if (s == "d") return CheckinState::Done;
  if (s == "s") return CheckinState::Skipped;
  if (s == "m") return CheckinState::Missed;
  if (s == "p") return CheckinState::Paused;
  return std::nullopt;
}

// The pointer leads into the map and holds only while that entry stays in the log.
const Checkin* entry(const Habit& h, DayNum day) {
  auto it = h.log.find(day);
  return it == h.log.end() ? nullptr : &it->second;
}

// With a target of 8, a done entry with count 5 is not reached. Without a target any done entry
// is.
bool reached(const Habit& h, const Checkin& c) {
  return c.state == CheckinState::Done && (h.targetCount <= 0 || c.count >= h.targetCount);
}

bool neutral(const Checkin& c) { return c.state == CheckinState::Skipped || c.state == CheckinState::Paused; }

// Stops at today, so check-ins dated later in the week don't count yet.
int doneDaysInWeek(const Habit& h, DayNum monday, DayNum today) {
  int n = 0;
  for (DayNum d = monday; d < monday + 7 && d <= today; ++d)
    if (const Checkin* c = entry(h, d); c && reached(h, *c)) ++n;
  return n;
}

// Guards against a Habit filled in without parsing: a target of 0 would make every week count as
// reached.
int weeklyTarget(const Habit& h) { return h.targetPerWeek >= 1 ? h.targetPerWeek : 3; }

}  // namespace

CheckinLog parseCheckinLog(std::string_view text) {
  CheckinLog log;
  size_t start = 0;
  // The <= lets the piece after the last comma be handled too; it may be empty, and start then
  // moves past the end and stops the loop.
  while (start <= text.size()) {
    size_t at = text.find(',', start);
    if (at == std::string_view::npos) at = text.size();
    const std::string item = trimmed(text.substr(start, at - start));
    start = at + 1;
    if (item.size() < 10) continue;
    auto day = parseDayKey(std::string_view(item).substr(0, 10));
    if (!day || (item.size() > 10 && item[10] != ':')) continue;
    Checkin c;
    bool ok = true;
    // Up to two parts after the date: a state letter and/or a count, in that order.
    std::vector<std::string> parts;
    // p stands on a colon at each turn: "2024-01-05:d:3" yields "d" and "3". A trailing colon
    // yields an empty part, which fails below and drops the entry.
    for (size_t p = 10; p < item.size();) {
      const size_t next = item.find(':', p + 1);
      parts.push_back(item.substr(p + 1, next == std::string::npos ? std::string::npos : next - p - 1));
      p = next == std::string::npos ? item.size() : next;
    }
    if (parts.size() > 2) ok = false;
    for (size_t i = 0; ok && i < parts.size(); ++i) {
      // A letter is valid only as the first part and a count only as the last, so ":3" and ":d:3"
      // pass while ":3:d" and ":3:4" drop the entry.
      if (auto s = stateLetter(parts[i]); s && i == 0) {
        c.state = *s;
      } else if (auto n = countPart(parts[i]); n && (i == parts.size() - 1)) {
        c.count = *n > 0 ? static_cast<int>(*n) : 1;
      } else {
        ok = false;
      }
    }
    if (ok) log[*day] = c;
  }
  return log;
}

std::string formatCheckinLog(const CheckinLog& log) {
  // Indexed by the value of CheckinState, so the letters must follow the order of the enum.
  static const char kLetters[] = {'d', 's', 'm', 'p'};
  std::string out;
  for (const auto& [day, c] : log) {
    if (!out.empty()) out.push_back(',');
    out += dayKey(day);
    // A single done is just "2024-01-05"; a done with count 3 becomes "2024-01-05:d:3" and a
    // single skip "2024-01-05:s".
    if (c.state == CheckinState::Done && c.count <= 1) continue;
    out.push_back(':');
    out.push_back(kLetters[static_cast<int>(c.state)]);
    if (c.count > 1) out += ":" + std::to_string(c.count);
  }
  return out;
}

const char* stateName(CheckinState s) {
  // Indexed by the enum value as well; a new state needs its place here and in stateFromName.
  static const char* names[] = {"done", "skipped", "missed", "paused"};
  return names[static_cast<int>(s)];
}

std::optional<CheckinState> stateFromName(std::string_view n) {
  if (n == "done") return CheckinState::Done;
  if (n == "skipped") return CheckinState::Skipped;
  if (n == "missed") return CheckinState::Missed;
  if (n == "paused") return CheckinState::Paused;
  return std::nullopt;
}

std::string readCadence(std::string_view text) {
  for (const char* c : {"daily", "weekdays", "weekends", "weekly", "custom"})
    if (text == c) return c;
  return "daily";
}

std::vector<int> readWeekdays(std::string_view text) {
  std::vector<int> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find(',', start);
    if (at == std::string_view::npos) at = text.size();
    const std::string item = trimmed(text.substr(start, at - start));
    start = at + 1;
    // Names must match exactly, case included. The order of the text is kept and repeats are
    // dropped: "Sat,Mon,Sat" gives 5, 0.
    for (int i = 0; i < 7; ++i)
      if (item == kWeekdays[i] && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  }
  return out;
}

// Wraps any number into the week, negative ones too: 7 gives "Mon" and -1 gives "Sun".
const char* weekdayName(int wd) { return kWeekdays[((wd % 7) + 7) % 7]; }

bool dueOn(const Habit& h, DayNum day) {
  const int wd = weekdayOf(day);
  if (h.cadence == "weekdays") return wd <= 4;
  if (h.cadence == "weekends") return wd >= 5;
  // A custom habit without weekdays is never due, so its streaks and rate stay 0.
  if (h.cadence == "custom") return std::find(h.weekdays.begin(), h.weekdays.end(), wd) != h.weekdays.end();
  return true;  // daily, weekly
}

int currentStreak(const Habit& h, DayNum today) {
  if (h.log.empty()) return 0;
  // The map is sorted by day, so its first key is the earliest entry. The walks end there, as
  // nothing older can add to a streak.
  const DayNum first = h.log.begin()->first;
  int streak = 0;
  if (h.cadence == "weekly") {
    const DayNum thisMonday = mondayOf(today);
    for (int w = 0; w <= kMaxDays / 7; ++w) {
      const DayNum monday = thisMonday - 7 * w;
      // Ends at the first week that lies wholly before the earliest entry; a week containing that
      // entry is still examined.
      if (monday + 6 < first) break;
      const bool ok = doneDaysInWeek(h, monday, today) >= weeklyTarget(h);
      if (ok) ++streak;
      else if (w > 0) break;  // the current week counts once reached, and never breaks it
    }
    return streak;
  }
  for (int i = 0; i < kMaxDays; ++i) {
    const DayNum day = today - i;
    if (day < first) break;
    // Days that are not due are passed over even when they have an entry, so an extra check-in
    // doesn't lengthen the streak.
    if (!dueOn(h, day)) continue;
    const Checkin* c = entry(h, day);
    if (!c) {
      if (day == today) continue;  // today may still come
      break;
    }
    // Going back from an empty today through done, skipped, done and an empty due day gives 2:
    // today and the skip are passed over and the gap ends it. An entry marked missed ends the
    // streak even today.
    if (reached(h, *c)) ++streak;
    else if (neutral(*c)) continue;
    else if (day == today && c->state == CheckinState::Done) continue;  // today's count is still growing
    else break;
  }
  return streak;
}

int longestStreak(const Habit& h, DayNum today) {
  if (h.log.empty()) return 0;
  // Covers at most kMaxDays days, today included.
  const DayNum first = std::max(h.log.begin()->first, today - (kMaxDays - 1));
  int best = 0, run = 0;
  if (h.cadence == "weekly") {
    for (DayNum monday = mondayOf(first); monday <= today; monday += 7) {
      // best is raised as the run grows, so a run still open at the end needs no further check.
      if (doneDaysInWeek(h, monday, today) >= weeklyTarget(h)) best = std::max(best, ++run);
      else if (monday + 6 < today) run = 0;
    }
    return best;
  }
  for (DayNum day = first; day <= today; ++day) {
    if (!dueOn(h, day)) continue;
    const Checkin* c = entry(h, day);
    if (c && reached(h, *c)) best = std::max(best, ++run);
    else if (c && neutral(*c)) continue;
    else if (day != today) run = 0;
  }
  return best;
}

double completionRate(const Habit& h, DayNum today, int days) {
  if (days < 1) days = 30;
  int done = 0, due = 0;
  // Today is included, so 30 days run from today - 29. Three done days, one skipped and one empty
  // give 3 / 4 = 0.75. Due days before the first entry count as not done.
  for (DayNum day = today - days + 1; day <= today; ++day) {
    if (!dueOn(h, day)) continue;
    const Checkin* c = entry(h, day);
    if (c && neutral(*c)) continue;
    ++due;
    if (c && reached(h, *c)) ++done;
  }
  return due == 0 ? 0.0 : static_cast<double>(done) / due;
}

std::optional<int> bestWeekday(const Habit& h, DayNum today) {
  if (h.log.empty()) return std::nullopt;
  std::array<int, 7> done{}, due{};
  // Begins at the first entry, unlike completionRate, so days before the habit was used don't
  // lower a weekday's rate.
  const DayNum first = std::max(h.log.begin()->first, today - (kMaxDays - 1));
  for (DayNum day = first; day <= today; ++day) {
    if (!dueOn(h, day)) continue;
    const Checkin* c = entry(h, day);
    if (c && neutral(*c)) continue;
    const int wd = weekdayOf(day);
    ++due[wd];
    if (c && reached(h, *c)) ++done[wd];
  }
  std::optional<int> best;
  double bestRate = -1;
  for (int wd = 0; wd < 7; ++wd) {
    if (due[wd] == 0) continue;
    const double rate = static_cast<double>(done[wd]) / due[wd];
    // The strict comparison gives a tie to the earlier weekday: Monday and Wednesday both at 3 / 4
    // yield Monday. Starting from -1 lets a weekday with rate 0 be chosen when none is better.
    if (rate > bestRate) bestRate = rate, best = wd;
  }
  return best;
}

}  // namespace quorel::tasks
