#include <gtest/gtest.h>

#include "core/tasks/recurrence.hpp"

using namespace quorel::tasks;

namespace {

DayNum day(const char* key) { return *parseDayKey(key); }

TEST(Recurrence, ParsesAndWritesTheRuleSubset) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: invalid
  } cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,TH", "FREQ=WEEKLY;BYDAY=MO,TH"},
      {"RRULE:freq=daily;interval=1", "FREQ=DAILY"},
      {"INTERVAL=2;FREQ=MONTHLY;BYMONTHDAY=31", "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=31"},
      // Unknown parts go back after the known ones, in their order.
      {"WKST=SU;FREQ=YEARLY;X-NAME=a;BYMONTH=2;COUNT=3", "FREQ=YEARLY;BYMONTH=2;COUNT=3;WKST=SU;X-NAME=a"},
      {"FREQ=DAILY;UNTIL=20260115", "FREQ=DAILY;UNTIL=20260115T000000Z"},
      {"FREQ=DAILY;UNTIL=20260115T123000", "FREQ=DAILY;UNTIL=20260115T123000Z"},
      {"FREQ=DAILY;INTERVAL=0", "FREQ=DAILY"},
      {"FREQ=DAILY;INTERVAL=x", "FREQ=DAILY"},
      {"FREQ=WEEKLY;BYDAY=XX,FR", "FREQ=WEEKLY;BYDAY=FR"},
      {"FREQ=MONTHLY;BYMONTHDAY=0,32,15", "FREQ=MONTHLY;BYMONTHDAY=15"},
      {"FREQ=HOURLY", nullptr},
      {"INTERVAL=2", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseRule(c.in);
    if (!c.out) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(formatRule(*r), c.out) << c.in;
  }
}

TEST(Recurrence, OccursOnAndNextOccurrence) {
  struct Case {
    const char* rule;
    const char* anchor;
    const char* after;
    const char* next;  // "" for none
  } cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,TH", "2026-01-05", "2026-01-05", "2026-01-08"},  // Monday -> Thursday
      {"FREQ=WEEKLY;BYDAY=MO,TH", "2026-01-05", "2026-01-08", "2026-01-12"},
      {"FREQ=WEEKLY", "2026-01-07", "2026-01-07", "2026-01-14"},  // the anchor's weekday
      // Weeks run Monday to Sunday: the Monday after a Thursday anchor is the next week.
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", "2026-01-08", "2026-01-08", "2026-01-19"},
      {"FREQ=DAILY;INTERVAL=3", "2026-01-01", "2026-01-05", "2026-01-07"},
      {"FREQ=DAILY", "2026-01-10", "2026-01-01", "2026-01-10"},  // never before the anchor
      {"FREQ=DAILY;UNTIL=20260105", "2026-01-01", "2026-01-05", ""},
      {"FREQ=DAILY;UNTIL=20260105T235959Z", "2026-01-01", "2026-01-04", "2026-01-05"},
      // A month without the day falls on its last day; the anchor day comes back after.
      {"FREQ=MONTHLY", "2026-01-31", "2026-01-31", "2026-02-28"},
      {"FREQ=MONTHLY", "2026-01-31", "2026-02-28", "2026-03-31"},
      {"FREQ=MONTHLY", "2024-01-31", "2024-01-31", "2024-02-29"},
      {"FREQ=MONTHLY;BYMONTHDAY=30,31", "2026-01-30", "2026-01-31", "2026-02-28"},
      {"FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=1,15", "2026-01-15", "2026-01-15", "2026-03-01"},
      {"FREQ=YEARLY", "2024-02-29", "2024-02-29", "2025-02-28"},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "2024-02-29", "2025-02-28", "2026-02-28"},
      {"FREQ=YEARLY;BYMONTH=3,1;BYMONTHDAY=5", "2026-01-05", "2026-01-05", "2026-03-05"},
  };
  for (const auto& c : cases) {
    auto r = parseRule(c.rule);
    ASSERT_TRUE(r) << c.rule;
    auto next = nextOccurrence(*r, day(c.anchor), day(c.after));
    EXPECT_EQ(next ? dayKey(*next) : "", c.next) << c.rule << " after " << c.after;
    if (next) {
      EXPECT_TRUE(occursOn(*r, day(c.anchor), *next)) << c.rule << " on " << dayKey(*next);
      // Nothing in between occurs.
      for (DayNum d = std::max(day(c.after), day(c.anchor)) + 1; d < *next; ++d)
        EXPECT_FALSE(occursOn(*r, day(c.anchor), d)) << c.rule << " on " << dayKey(d);
    }
  }
  EXPECT_FALSE(occursOn(*parseRule("FREQ=DAILY"), day("2026-01-10"), day("2026-01-09")));
}

TEST(Recurrence, TheChainKeepsTimeAndAnchorDay) {
  struct Case {
    const char* rule;
    const char* due;
    const char* nextDue;  // "" for the end of the chain
    const char* nextRule;
  } cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,TH", "2026-01-05", "2026-01-08", "FREQ=WEEKLY;BYDAY=MO,TH"},
      {"FREQ=DAILY", "2026-03-28T09:30", "2026-03-29T09:30", "FREQ=DAILY"},
      {"FREQ=DAILY", "2026-03-28 09:30", "2026-03-29T09:30", "FREQ=DAILY"},
      {"FREQ=DAILY;UNTIL=20260104", "2026-01-05", "", ""},
      // The day the first task took from its anchor is written into the rule, so the
      // follow-up due on 28 February returns to the 31st.
      {"FREQ=MONTHLY", "2026-01-31", "2026-02-28", "FREQ=MONTHLY;BYMONTHDAY=31"},
      {"FREQ=MONTHLY;BYMONTHDAY=31", "2026-02-28", "2026-03-31", "FREQ=MONTHLY;BYMONTHDAY=31"},
      {"FREQ=YEARLY", "2024-02-29", "2025-02-28", "FREQ=YEARLY;BYMONTHDAY=29;BYMONTH=2"},
      {"FREQ=MONTHLY", "2026-01-15", "2026-02-15", "FREQ=MONTHLY"},
      {"not a rule", "2026-01-15", "", ""},
  };
  for (const auto& c : cases) {
    auto step = nextInChain(c.rule, c.due, day("2026-06-01"));
    EXPECT_EQ(step ? step->dueDate : "", c.nextDue) << c.rule;
    if (step) EXPECT_EQ(step->recurrence, c.nextRule) << c.rule;
  }
  // Without a due date the chain starts today.
  auto step = nextInChain("FREQ=DAILY", "", day("2026-06-01"));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->dueDate, "2026-06-02");
}

TEST(Days, LocalDayFollowsTheZoneAcrossDaylightSaving) {
  // 2026-03-29 01:30 UTC is 03:30 in Oslo (summer time began at 01:00 UTC), and still
  // the 28th in New York.
  const std::int64_t ms = (static_cast<std::int64_t>(day("2026-03-29")) * 86400 + 5400) * 1000;
  EXPECT_EQ(dayKey(localDayOf(ms, "Europe/Oslo")), "2026-03-29");
  EXPECT_EQ(dayKey(localDayOf(ms, "America/New_York")), "2026-03-28");
  EXPECT_EQ(dayKey(localDayOf(ms, "Pacific/Kiritimati")), "2026-03-29");
  // 2026-10-25 22:30 UTC: winter time in Oslo since 01:00 UTC, so 23:30 local.
  const std::int64_t autumn = (static_cast<std::int64_t>(day("2026-10-25")) * 86400 + 81000) * 1000;
  EXPECT_EQ(dayKey(localDayOf(autumn, "Europe/Oslo")), "2026-10-25");
  EXPECT_EQ(dayKey(localDayOf(autumn + 3600000, "Europe/Oslo")), "2026-10-26");
  EXPECT_EQ(dayKey(localDayOf(ms, "Not/AZone")), "2026-03-29");  // unknown: UTC
  EXPECT_TRUE(isKnownTimeZone("Europe/Oslo"));
  EXPECT_FALSE(isKnownTimeZone("Not/AZone"));
  EXPECT_FALSE(parseDayKey("2026-02-30"));
  EXPECT_EQ(dayKey(*parseDayKey("2024-02-29T10:00")), "2024-02-29");
}

}  // namespace
