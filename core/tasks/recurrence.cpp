/*
 * Turns recurrence rule text into a Rule and back, and works out the days a rule falls on.
 * Everything is counted from an anchor day: intervals step in days, Monday weeks, months or years
 * from it, and missing parts of a rule take their weekday, day or month from it. occursOn tests
 * one day while nextOccurrence searches forward, so a change to the interval or clamping rules has
 * to reach both. occurrencesBetween repeats that search, and nextInChain parses a rule, takes one
 * step and writes the rule for the follow-up. No state is kept between calls.
 */
#include "core/tasks/recurrence.hpp"

#include <algorithm>
#include <cstdio>

#include "core/base/clock.hpp"

namespace quorel::tasks {

namespace {

// The index is the weekday number, Monday 0, as stored in byDay and compared with weekdayOf.
constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

// Empty pieces are kept: "a,,b" gives three and an empty text gives one. Callers have to drop the
// ones they cannot use.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(std::string(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// At most nine digits, so the largest value, 999999999, still fits an int. Zero, signs and other
// characters give nothing, which keeps a parsed interval at 1 or more and so usable as a divisor.
std::optional<int> positiveInt(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v > 0 ? std::optional<int>(v) : std::nullopt;
}

// Unreadable, out-of-range and repeated numbers are dropped one by one and the rest keep their
// written order: "0,32,15" within 1 to 31 gives just 15.
std::vector<int> intList(std::string_view s, int lo, int hi) {
  std::vector<int> out;
  for (const auto& part : split(s, ',')) {
    auto v = positiveInt(trim(part));
    if (v && *v >= lo && *v <= hi && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

// YYYYMMDD or YYYYMMDDTHHMMSS, with an optional "Z"; always read as UTC.
std::optional<std::int64_t> parseUntil(std::string_view s) {
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.remove_suffix(1);
  // Reads n digits from a position; -1 marks a non-digit or the end of the text, which the range
  // checks below then refuse.
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() != 8 && s.size() != 15) return std::nullopt;
  const int y = num(0, 4), m = num(4, 2), d = num(6, 2);
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  if (s.size() == 15) {
    if (s[8] != 'T' && s[8] != 't') return std::nullopt;
    hh = num(9, 2), mm = num(11, 2), ss = num(13, 2);
    // Second 60 is accepted for leap seconds and comes out as the first second of the next minute.
    if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) return std::nullopt;
  }
  return static_cast<std::int64_t>(dayFromYmd(y, m, d)) * 86400000LL + (hh * 3600LL + mm * 60LL + ss) * 1000LL;
}

// Months on one running scale, so differences work across years: December 2025 is 24311 and
// January 2026 is 24312.
int monthIndex(const Ymd& v) { return v.y * 12 + (v.m - 1); }

// Whether the day of the month is one of the wanted days, a day beyond the month's
// length falling on its last day.
bool monthDayMatches(const Ymd& v, const std::vector<int>& wanted) {
  const int len = daysInMonth(v.y, v.m);
  for (int w : wanted)
    if (std::min(w, len) == v.d) return true;
  return false;
}

// The wanted days of one month, clamped to its length, ascending and distinct.
std::vector<DayNum> daysOfMonth(int y, int m, const std::vector<int>& wanted) {
  const int len = daysInMonth(y, m);
  std::vector<DayNum> out;
  for (int w : wanted) out.push_back(dayFromYmd(y, m, std::min(w, len)));
  std::sort(out.begin(), out.end());
  // Clamping can make two wanted days equal, as 30 and 31 both become 28 February 2026. unique
  // only removes neighbours, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<DayNum> Rule::untilDay() const {
  if (!untilMs) return std::nullopt;
  // The time of day is dropped, so the whole UTC day of UNTIL still counts, even when it is given
  // as midnight.
  return utcDayOf(*untilMs);
}

std::optional<Rule> parseRule(std::string_view text) {
  std::string body = trim(text);
  if (upper(body.substr(0, 6)) == "RRULE:") body = body.substr(6);
  Rule rule;
  bool haveFreq = false;
  for (const auto& rawPart : split(body, ';')) {
    const std::string part = trim(rawPart);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    // Without a "=" eq is npos, so the whole part becomes the key and the value stays empty.
    const std::string key = upper(trim(part.substr(0, eq)));
    const std::string value = eq == std::string::npos ? std::string() : trim(part.substr(eq + 1));
    if (key == "FREQ") {
      const std::string f = upper(value);
      if (f == "DAILY") rule.freq = Rule::Freq::Daily;
      else if (f == "WEEKLY") rule.freq = Rule::Freq::Weekly;
      else if (f == "MONTHLY") rule.freq = Rule::Freq::Monthly;
      else if (f == "YEARLY") rule.freq = Rule::Freq::Yearly;
      else return std::nullopt;
      haveFreq = true;
    } else if (key == "INTERVAL") {
      rule.interval = positiveInt(value).value_or(1);
    } else if (key == "BYDAY") {
      // A repeated BYDAY replaces the earlier one instead of adding to it.
      rule.byDay.clear();
      for (const auto& d : split(upper(value), ',')) {
        const std::string t = trim(d);
        for (int i = 0; i < 7; ++i)
          if (t == kDays[i] && std::find(rule.byDay.begin(), rule.byDay.end(), i) == rule.byDay.end()) rule.byDay.push_back(i);
      }
    } else if (key == "BYMONTHDAY") {
      rule.byMonthDay = intList(value, 1, 31);
    } else if (key == "BYMONTH") {
      rule.byMonth = intList(value, 1, 12);
    } else if (key == "UNTIL") {
      rule.untilMs = parseUntil(value);
    } else if (key == "COUNT") {
      rule.count = positiveInt(value);
    } else {
      // The key is kept in upper case; formatRule writes these parts back last.
      rule.unknown.emplace_back(key, value);
    }
  }
  if (!haveFreq) return std::nullopt;
  return rule;
}

std::string formatRule(const Rule& r) {
  static const char* kFreq[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  // The names are picked by enum value, so their order must match Rule::Freq.
  std::string out = std::string("FREQ=") + kFreq[static_cast<int>(r.freq)];
  if (r.interval != 1) out += ";INTERVAL=" + std::to_string(r.interval);
  auto list = [&](const char* key, const std::vector<int>& v, bool days) {
    if (v.empty()) return;
    out += std::string(";") + key + "=";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + (days ? std::string(kDays[v[i]]) : std::to_string(v[i]));
  };
  list("BYDAY", r.byDay, true);
  list("BYMONTHDAY", r.byMonthDay, false);
  list("BYMONTH", r.byMonth, false);
  if (r.untilMs) {
    const std::string iso = isoFromMs(*r.untilMs);  // 2026-01-15T00:00:00.000Z
    // Cuts fixed positions out of the ISO text, giving 20260115T000000Z for the example above.
    out += ";UNTIL=" + iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "T" + iso.substr(11, 2) + iso.substr(14, 2) +
           iso.substr(17, 2) + "Z";
  }
  if (r.count) out += ";COUNT=" + std::to_string(*r.count);
  for (const auto& [k, v] : r.unknown) out += ";" + k + "=" + v;
  return out;
}

bool occursOn(const Rule& r, DayNum anchor, DayNum day) {
  // Leaving here for days before the anchor keeps the differences below from going negative.
  if (day < anchor) return false;
  if (auto until = r.untilDay(); until && day > *until) return false;
  const Ymd a = ymdOf(anchor), v = ymdOf(day);
  switch (r.freq) {
    case Rule::Freq::Daily:
      return (day - anchor) % r.interval == 0;
    case Rule::Freq::Weekly: {
      // Weeks run Monday to Sunday, so days of the anchor's week that come before it
      // belong to that week and not to the next one.
      const int weeks = (mondayOf(day) - mondayOf(anchor)) / 7;
      // With interval 2 and a Thursday anchor on 2026-01-08, Monday the 12th is in week 1 and
      // refused, Monday the 19th is in week 2 and allowed.
      if (weeks % r.interval != 0) return false;
      const int wd = weekdayOf(day);
      if (r.byDay.empty()) return wd == weekdayOf(anchor);
      return std::find(r.byDay.begin(), r.byDay.end(), wd) != r.byDay.end();
    }
    case Rule::Freq::Monthly: {
      if ((monthIndex(v) - monthIndex(a)) % r.interval != 0) return false;
      return monthDayMatches(v, r.byMonthDay.empty() ? std::vector<int>{a.d} : r.byMonthDay);
    }
    case Rule::Freq::Yearly: {
      if ((v.y - a.y) % r.interval != 0) return false;
      const auto months = r.byMonth.empty() ? std::vector<int>{a.m} : r.byMonth;
      if (std::find(months.begin(), months.end(), v.m) == months.end()) return false;
      return monthDayMatches(v, r.byMonthDay.empty() ? std::vector<int>{a.d} : r.byMonthDay);
    }
  }
  return false;
}

std::optional<DayNum> nextOccurrence(const Rule& r, DayNum anchor, DayNum after) {
  const auto until = r.untilDay();
  // Candidates come in ascending order, so the first one past UNTIL ends the search.
  auto accept = [&](DayNum d) -> std::optional<DayNum> {
    if (until && d > *until) return std::nullopt;
    return d;
  };
  const Ymd a = ymdOf(anchor);
  switch (r.freq) {
    case Rule::Freq::Daily: {
      if (after < anchor) return accept(anchor);
      // Whole intervals already passed, plus one. Anchor 1 January, interval 3, after 5 January: 4
      // / 3 + 1 = 2, so 1 + 2 * 3 gives the 7th.
      const int k = (after - anchor) / r.interval + 1;
      return accept(anchor + k * r.interval);
    }
    case Rule::Freq::Weekly: {
      DayNum d = std::max(after + 1, anchor);
      // Bounds the search to about five years; a rule whose next allowed week lies further off
      // gives nothing.
      const DayNum limit = d + 5 * 365;
      while (d <= limit) {
        if (until && d > *until) return std::nullopt;
        const int weeks = (mondayOf(d) - mondayOf(anchor)) / 7;
        if (weeks % r.interval != 0) {
          // Jump to the Monday of the next week the interval allows.
          const int next = (weeks / r.interval + 1) * r.interval;
          // From week 1 with interval 2, next is 2: the anchor's Monday 2026-01-05 plus 14 days is
          // the 19th. next is above weeks, so d moves forward on each jump.
          d = mondayOf(anchor) + next * 7;
          continue;
        }
        if (occursOn(r, anchor, d)) return d;
        ++d;
      }
      return std::nullopt;
    }
    case Rule::Freq::Monthly: {
      const auto wanted = r.byMonthDay.empty() ? std::vector<int>{a.d} : r.byMonthDay;
      const int since = std::max(0, monthIndex(ymdOf(std::max(after, anchor))) - monthIndex(a));
      // Rounds down to an allowed month, which may be the month of `after` or an earlier one; days
      // already passed are skipped in the loop. Each allowed month has at least one wanted day
      // thanks to the clamping, so the second month tried gives a candidate at the latest.
      int k = since / r.interval * r.interval;
      for (int p = 0; p <= 5 * 365 / 28; ++p, k += r.interval) {
        const int mi = monthIndex(a) + k;
        // Undoes monthIndex: year from the quotient, month from the remainder plus one.
        for (DayNum d : daysOfMonth(mi / 12, mi % 12 + 1, wanted)) {
          if (d <= after || d < anchor) continue;
          return accept(d);
        }
      }
      return std::nullopt;
    }
    case Rule::Freq::Yearly: {
      auto months = r.byMonth.empty() ? std::vector<int>{a.m} : r.byMonth;
      // BYMONTH keeps its written order, but the first match is returned. With "3,1" and day 5,
      // the search after 2026-03-05 would otherwise give March 2027 before January 2027.
      std::sort(months.begin(), months.end());
      const auto wanted = r.byMonthDay.empty() ? std::vector<int>{a.d} : r.byMonthDay;
      const int since = std::max(0, ymdOf(std::max(after, anchor)).y - a.y);
      int k = since / r.interval * r.interval;
      // Looks at most 50 years past `since`, so a longer interval finds nothing once the anchor
      // year's days are used up.
      for (; k <= since + 50; k += r.interval) {
        for (int m : months)
          for (DayNum d : daysOfMonth(a.y + k, m, wanted)) {
            if (d <= after || d < anchor) continue;
            return accept(d);
          }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<DayNum> occurrencesBetween(const Rule& r, DayNum anchor, DayNum from, DayNum to, size_t limit) {
  std::vector<DayNum> out;
  // nextOccurrence looks strictly after its day, so starting one day earlier lets the first day
  // itself be found.
  DayNum after = std::max(from, anchor) - 1;
  while (out.size() < limit) {
    auto next = nextOccurrence(r, anchor, after);
    if (!next || *next > to) break;
    out.push_back(*next);
    // Moving on to the day just found makes the list strictly ascending, without repeats.
    after = *next;
  }
  return out;
}

std::optional<ChainStep> nextInChain(std::string_view ruleText, std::string_view dueDate, DayNum today) {
  auto rule = parseRule(ruleText);
  if (!rule) return std::nullopt;
  const auto due = parseDayKey(dueDate);
  const DayNum anchor = due.value_or(today);
  // Counted from the due day, not from the day of completion: a daily task due on the 5th and
  // completed on the 10th is followed by one due on the 6th. `today` matters only when no due date
  // can be read.
  auto next = nextOccurrence(*rule, anchor, anchor);
  if (!next) return std::nullopt;
  ChainStep step;
  step.dueDate = dayKey(*next);
  // "YYYY-MM-DDTHH:MM": the time of day goes with the chain.
  if (due && dueDate.size() >= 16 && (dueDate[10] == 'T' || dueDate[10] == ' ')) step.dueDate += "T" + std::string(dueDate.substr(11, 5));
  Rule follow = *rule;
  const Ymd a = ymdOf(anchor);
  // The follow-up is anchored on its own due day; a day taken from the anchor would be
  // lost once a shorter month clamped it.
  if ((follow.freq == Rule::Freq::Monthly || follow.freq == Rule::Freq::Yearly) && follow.byMonthDay.empty() && a.d > 28) {
    // Days up to 28 exist in every month and need no note. A yearly task due 2024-02-29 is
    // followed on 2025-02-28 with BYMONTHDAY=29 and BYMONTH=2 in its rule, which brings the chain
    // back to the 29th in 2028.
    follow.byMonthDay = {a.d};
    if (follow.freq == Rule::Freq::Yearly && follow.byMonth.empty()) follow.byMonth = {a.m};
  }
  step.recurrence = formatRule(follow);
  // A rule the user wrote keeps its text when nothing had to be added.
  if (follow.byMonthDay == rule->byMonthDay && follow.byMonth == rule->byMonth) step.recurrence = std::string(ruleText);
  return step;
}

}  // namespace quorel::tasks
