/*
 * Turns civil dates, day keys and millisecond instants into plain integer day numbers and back, so
 * that callers can add and compare days as ints. parseDayKey checks each field before dayFromYmd
 * builds the number, and dayKey goes the other way through ymdOf. Instants become days in UTC or,
 * through the time-zone database, in a named zone. Zone lookups catch standard exceptions and
 * answer with a fallback.
 */
#include "core/tasks/days.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdio>

namespace quorel::tasks {

namespace {
// Gives -1 at the first character that is not a digit or lies past the end. Signs are refused, so
// -1 can't be a parsed value.
int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}
}  // namespace

DayNum dayFromYmd(int y, int m, int d) {
  // Day 1 of the month plus the offset, so that d beyond the month rolls over.
  const auto first = date::sys_days(date::year(y) / date::month(static_cast<unsigned>(m)) / date::day(1));
  // For 1970-02-30, February 1 is day 31 and 29 more gives 60, which is March 2.
  return static_cast<DayNum>(first.time_since_epoch().count()) + (d - 1);
}

Ymd ymdOf(DayNum day) {
  const date::year_month_day ymd{date::sys_days(date::days(day))};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

int daysInMonth(int y, int m) {
  return static_cast<int>(static_cast<unsigned>(
      date::year_month_day_last(date::year(y), date::month_day_last(date::month(static_cast<unsigned>(m)))).day()));
}

// The remainder of a negative day is negative, hence the added 7: day -1 gives (-1 + 7 + 3) % 7 =
// 2, a Wednesday.
int weekdayOf(DayNum day) {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  return ((day % 7) + 7 + 3) % 7;
}

DayNum mondayOf(DayNum day) { return day - weekdayOf(day); }

std::optional<DayNum> parseDayKey(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') return std::nullopt;
  const int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  // The month is checked before daysInMonth is asked about it. "2023-02-29" fails here, as 29
  // exceeds 28.
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
  return dayFromYmd(y, m, d);
}

std::string dayKey(DayNum day) {
  const Ymd v = ymdOf(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", v.y, v.m, v.d);
  return buf;
}

DayNum utcDayOf(std::int64_t ms) {
  // Floor, not truncation: -1 ms belongs to day -1, while dividing towards zero would give day 0.
  const auto tp = date::floor<date::days>(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  return static_cast<DayNum>(tp.time_since_epoch().count());
}

bool isKnownTimeZone(const std::string& name) {
  if (name.empty()) return false;
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

std::string systemTimeZone() {
  try {
    if (const auto* z = date::current_zone()) return std::string(z->name());
  } catch (const std::exception&) {
  }
  return "UTC";
}

std::jthread readTimeZonesAhead() {
  return std::jthread([] {
    try {
      (void)date::get_tzdb();
    } catch (const std::exception&) {
      // The lookups report it (and fall back to UTC) when they need the database.
    }
  });
}

DayNum localDayOf(std::int64_t ms, const std::string& zone) {
  const std::chrono::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds(ms)};
  try {
    const auto* z = date::locate_zone(zone);
    // The shift to local time must come before the floor: 23:30 UTC on day 0 is already day 1 in a
    // zone one hour ahead.
    const auto local = z->to_local(t);
    return static_cast<DayNum>(date::floor<date::days>(local).time_since_epoch().count());
  } catch (const std::exception&) {
    return utcDayOf(ms);
  }
}

}  // namespace quorel::tasks
