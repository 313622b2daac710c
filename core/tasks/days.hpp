#pragma once
// Civil days as day numbers (days since 1970-01-01), the "YYYY-MM-DD" day keys of tasks
// and habits, and today's day key in an IANA time zone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorel::tasks {

using DayNum = int;

struct Ymd {
  int y = 1970, m = 1, d = 1;
};

DayNum dayFromYmd(int y, int m, int d);  // d may exceed the month: it is not clamped here
Ymd ymdOf(DayNum day);
int daysInMonth(int y, int m);
// 0 = Monday ... 6 = Sunday.
int weekdayOf(DayNum day);
// The Monday on or before the day.
DayNum mondayOf(DayNum day);

// "YYYY-MM-DD" (also the date part of "YYYY-MM-DDTHH:MM..."); nothing for other texts
// or impossible dates.
std::optional<DayNum> parseDayKey(std::string_view text);
std::string dayKey(DayNum day);
// The UTC day of an instant.
DayNum utcDayOf(std::int64_t ms);

// Whether an IANA zone name is known to the system's time-zone database.
bool isKnownTimeZone(const std::string& name);
// The system's zone name ("UTC" when it cannot be told).
std::string systemTimeZone();
// Reads the system's time-zone database on a thread of its own: the first zone lookup of
// a process reads every zone file's entry (about 10 ms, more with a cold disk cache).
// The thread is joined when the returned handle is destroyed.
std::jthread readTimeZonesAhead();
// The day an instant falls on in a zone; an unknown zone counts as UTC.
DayNum localDayOf(std::int64_t ms, const std::string& zone);

}  // namespace quorel::tasks
