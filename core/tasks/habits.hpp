#pragma once
// Habits: the check-in log codec, cadences, and the streak and rate calculations over
// day keys of the user's time zone.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks/days.hpp"

namespace quorel::tasks {

enum class CheckinState { Done, Skipped, Missed, Paused };

struct Checkin {
  CheckinState state = CheckinState::Done;
  int count = 1;
};

using CheckinLog = std::map<DayNum, Checkin>;

// Entries YYYY-MM-DD[:state][:count], state one of d s m p; entries that do not match
// are ignored, a missing state is done, a missing or non-positive count is 1, and the
// last entry of a date wins.
CheckinLog parseCheckinLog(std::string_view text);
// Sorted by date; the state letter only when the entry is not a plain single done, the
// count only when above 1.
std::string formatCheckinLog(const CheckinLog& log);

const char* stateName(CheckinState s);  // "done", "skipped", "missed", "paused"
std::optional<CheckinState> stateFromName(std::string_view name);

struct Habit {
  std::string cadence = "daily";  // daily, weekdays, weekends, weekly, custom
  std::vector<int> weekdays;      // 0 = Mon ... 6 = Sun, for "custom"
  int targetPerWeek = 3;          // for "weekly"
  double targetCount = 0;         // check-ins per day to count as done; 0 = one
  CheckinLog log;
};

// "daily" for anything unknown; weekday names "Mon".."Sun".
std::string readCadence(std::string_view text);
std::vector<int> readWeekdays(std::string_view text);
const char* weekdayName(int wd);

bool dueOn(const Habit& h, DayNum day);
int currentStreak(const Habit& h, DayNum today);
int longestStreak(const Habit& h, DayNum today);
// Done due days over due days that were neither paused nor skipped, in the last `days`
// days up to today; 0 without any.
double completionRate(const Habit& h, DayNum today, int days = 30);
// The weekday (0 = Mon) with the highest rate of done among its due days that were
// neither paused nor skipped, since the first entry; nothing without any.
std::optional<int> bestWeekday(const Habit& h, DayNum today);

}  // namespace quorel::tasks
