/*
 * Checks the check-in log's text format and the streaks, rates and due days worked out from it.
 * Log text is parsed into entries keyed by day, which the tests read, change or write back as
 * text. Table rows carry their input or name into the failure message, so a new case is one more
 * row. Today is passed in as a fixed date, which keeps the results independent of the clock.
 */
#include <gtest/gtest.h>

#include "core/tasks/habits.hpp"

using namespace quorel::tasks;

namespace {

// For valid literals only: the optional is dereferenced without a check.
DayNum day(const char* key) { return *parseDayKey(key); }

TEST(CheckinLog, ReadsAndWritesTheCodec) {
  const auto log = parseCheckinLog("2026-01-01,2026-01-02:s,2026-01-03:m:2");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.at(day("2026-01-01")).state, CheckinState::Done);
  EXPECT_EQ(log.at(day("2026-01-02")).state, CheckinState::Skipped);
  EXPECT_EQ(log.at(day("2026-01-03")).state, CheckinState::Missed);
  EXPECT_EQ(log.at(day("2026-01-03")).count, 2);
  EXPECT_EQ(formatCheckinLog(log), "2026-01-01,2026-01-02:s,2026-01-03:m:2");

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-01-05:3", "2026-01-05:d:3"},                  // a count alone is done
      {"2026-01-05:d", "2026-01-05"},                      // a plain single done
      {"2026-01-05:p:0,2026-01-04:d:-2", "2026-01-04,2026-01-05:p"},  // non-positive counts are 1; sorted
      {"2026-01-05,2026-01-05:s", "2026-01-05:s"},         // the last entry of a date wins
      {"junk,2026-13-01,2026-01-05:x,2026-01-06:2:s,,2026-01-07:d:2:3, 2026-01-08 ", "2026-01-08"},
      {"", ""},
  };
  // Writing the parsed log back shows what was dropped as well as the short form. Of the junk row
  // only 2026-01-08 is left, without its spaces.
  for (const auto& c : cases) EXPECT_EQ(formatCheckinLog(parseCheckinLog(c.in)), c.out) << c.in;
}

TEST(Habits, StreaksAndRates) {
  const DayNum today = day("2026-01-15");  // a Thursday
  struct Case {
    const char* name;
    const char* cadence;
    const char* weekdays;
    // With 0 a single check-in makes the day done. With 2, the count of 1 on 13 January falls
    // short and cuts the run between the 12th and the 14th.
    double target;
    const char* log;
    int current, longest;
  } cases[] = {
      {"checked in yesterday, not yet today", "daily", "", 0, "2026-01-13,2026-01-14", 2, 2},
      {"only yesterday", "daily", "", 0, "2026-01-14", 1, 1},
      {"missed yesterday", "daily", "", 0, "2026-01-12,2026-01-13,2026-01-14:m", 0, 2},
      {"a gap breaks", "daily", "", 0, "2026-01-10,2026-01-11,2026-01-13,2026-01-14,2026-01-15", 3, 3},
      {"skipped and paused keep it", "daily", "", 0, "2026-01-11,2026-01-12:s,2026-01-13:p,2026-01-14", 2, 2},
      {"below target breaks", "daily", "", 2, "2026-01-12:d:2,2026-01-13,2026-01-14:d:3", 1, 1},
      {"today under the target does not break", "daily", "", 3, "2026-01-14:d:3,2026-01-15", 1, 1},
      {"weekdays skip the weekend", "weekdays", "", 0, "2026-01-08,2026-01-09,2026-01-12,2026-01-13,2026-01-14", 5, 5},
      {"custom Mon and Wed", "custom", "Mon,Wed", 0, "2026-01-05,2026-01-07,2026-01-12,2026-01-14", 4, 4},
      {"nothing logged", "daily", "", 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    Habit h;
    h.cadence = readCadence(c.cadence);
    h.weekdays = readWeekdays(c.weekdays);
    h.targetCount = c.target;
    h.log = parseCheckinLog(c.log);
    EXPECT_EQ(currentStreak(h, today), c.current) << c.name;
    EXPECT_EQ(longestStreak(h, today), c.longest) << c.name;
  }

  // Weekly: consecutive Monday-Sunday weeks with target_per_week done days; the current
  // week counts once reached and does not break the streak before.
  Habit weekly;
  weekly.cadence = "weekly";
  weekly.targetPerWeek = 2;
  // By weeks from Monday: 22 December, 29 December and 5 January have two days each, 12 January
  // only one so far, hence 3.
  weekly.log = parseCheckinLog("2025-12-22,2025-12-23,2025-12-29,2026-01-01,2026-01-05,2026-01-07,2026-01-12");
  EXPECT_EQ(currentStreak(weekly, today), 3);
  // A default Checkin counts as a done day, so the current week reaches its two and joins the
  // streak.
  weekly.log[day("2026-01-14")] = Checkin{};
  EXPECT_EQ(currentStreak(weekly, today), 4);
  EXPECT_EQ(longestStreak(weekly, today), 4);

  // Rates: done over due days that were neither skipped nor paused.
  Habit h;
  h.log = parseCheckinLog("2026-01-12,2026-01-13:s,2026-01-14:m,2026-01-15");
  EXPECT_DOUBLE_EQ(completionRate(h, today, 4), 2.0 / 3.0);  // 12 done, 13 skipped, 14 missed, 15 done
  EXPECT_EQ(completionRate(Habit{}, today, 30), 0.0);
  // Mondays always done, other days never: Monday is the best weekday.
  Habit mondays;
  mondays.log = parseCheckinLog("2025-12-29,2026-01-05,2026-01-12");
  // Weekday 0 is Monday. Without any log there is no best weekday, and the optional is empty.
  EXPECT_EQ(bestWeekday(mondays, today), 0);
  EXPECT_FALSE(bestWeekday(Habit{}, today));

  EXPECT_EQ(readCadence("hourly"), "daily");
  Habit weekends;
  weekends.cadence = "weekends";
  // 17 January 2026 is a Saturday, the 16th a Friday.
  EXPECT_TRUE(dueOn(weekends, day("2026-01-17")));
  EXPECT_FALSE(dueOn(weekends, day("2026-01-16")));
}

}  // namespace
