#pragma once
// Task recurrence: a subset of iCalendar RRULE values, the days a rule occurs on from
// its anchor (the task's due day), the next occurrence after a day, and the step of the
// chain when a recurring task is completed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tasks/days.hpp"

namespace quorel::tasks {

struct Rule {
  enum class Freq { Daily, Weekly, Monthly, Yearly };
  Freq freq = Freq::Daily;
  int interval = 1;
  std::vector<int> byDay;       // 0 = MO ... 6 = SU, as written
  std::vector<int> byMonthDay;  // 1..31
  std::vector<int> byMonth;     // 1..12
  std::optional<std::int64_t> untilMs;  // read as UTC
  std::optional<int> count;             // kept, not enforced
  std::vector<std::pair<std::string, std::string>> unknown;  // written back after the known parts

  std::optional<DayNum> untilDay() const;
};

// Nothing for a rule without FREQ or with another frequency. "RRULE:" may prefix it.
std::optional<Rule> parseRule(std::string_view text);
// FREQ first, INTERVAL only when not 1, BYDAY, BYMONTHDAY, BYMONTH, UNTIL, COUNT, then
// the unknown parts in their order.
std::string formatRule(const Rule& rule);

// Weeks are counted Monday to Sunday, months and years by the calendar; a month day the
// month lacks falls on the month's last day.
bool occursOn(const Rule& rule, DayNum anchor, DayNum day);
// The first day after `after` (and not before the anchor) on which the rule occurs;
// nothing past UNTIL or beyond the search bounds.
std::optional<DayNum> nextOccurrence(const Rule& rule, DayNum anchor, DayNum after);
// The days in [from, to] on which the rule occurs (at most `limit`).
std::vector<DayNum> occurrencesBetween(const Rule& rule, DayNum anchor, DayNum from, DayNum to, size_t limit = 1000);

struct ChainStep {
  std::string dueDate;     // "YYYY-MM-DD", with "THH:MM" when the completed task had a time
  std::string recurrence;  // the follow-up's rule text
};
// The follow-up of a completed recurring task due on `dueDate` (or `today` without one).
// A monthly or yearly rule that takes its day from the anchor gets that day written into
// the follow-up's rule, so a chain started on the 31st returns to the 31st after a
// shorter month. Nothing for an invalid rule or the end of the chain.
std::optional<ChainStep> nextInChain(std::string_view ruleText, std::string_view dueDate, DayNum today);

}  // namespace quorel::tasks
