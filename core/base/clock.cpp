/*
 * Turns epoch milliseconds into ISO 8601 text and back, in UTC. Both directions split the time
 * into whole days and a remainder within the day, and two mirrored helpers map day numbers to
 * calendar dates without tables or the C library's time zone state. Parsing moves a small cursor
 * over the text and yields nothing when characters are left over.
 */
#include "core/base/clock.hpp"

#include <chrono>
#include <cstdio>

namespace quorel {

// Reads the time through the virtual nowMs, so a ManualClock formats its own time.
std::string Clock::nowIso() const { return isoFromMs(nowMs()); }

std::int64_t SystemClock::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Clock& systemClock() {
  static SystemClock c;
  return c;
}

// Days from civil date (proleptic Gregorian), after H. Hinnant.
static std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February therefore count
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts days from 1 March: for 1 April the month index is 1 and (153 + 2) / 5 gives 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

static void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on an era's final day:
  // 146096 becomes 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string isoFromMs(std::int64_t ms) {
  std::int64_t days = ms / 86400000;
  std::int64_t rem = ms % 86400000;
  // Times before 1970 leave a negative remainder, so a day is borrowed: -1 ms becomes day -1 with
  // 86399999 ms, the last millisecond of 1969.
  if (rem < 0) {
    rem += 86400000;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  const int h = static_cast<int>(rem / 3600000);
  const int mi = static_cast<int>(rem / 60000 % 60);
  const int s = static_cast<int>(rem / 1000 % 60);
  const int milli = static_cast<int>(rem % 1000);
  char buf[40];
  if (y >= 0 && y <= 9999)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  h, mi, s, milli);
  else
    std::snprintf(buf, sizeof buf, "%+07lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m,
                  d, h, mi, s, milli);
  return buf;
}

namespace {
// A cursor over the text. A failed digits call keeps what it has consumed, so callers give up and
// don't try another form.
struct Reader {
  std::string_view s;
  size_t i = 0;
  bool digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};
}  // namespace

std::optional<std::int64_t> msFromIso(std::string_view iso) {
  Reader r{iso};
  // Omitted parts keep these defaults, so "2026" alone means midnight on 1 January.
  int y, mo = 1, d = 1, h = 0, mi = 0, s = 0, ms = 0;
  if (!r.digits(4, y)) return std::nullopt;
  if (r.eat('-')) {
    if (!r.digits(2, mo)) return std::nullopt;
    if (r.eat('-') && !r.digits(2, d)) return std::nullopt;
  }
  std::int64_t offsetMin = 0;
  if (r.eat('T') || r.eat(' ')) {
    if (!r.digits(2, h) || !r.eat(':') || !r.digits(2, mi)) return std::nullopt;
    if (r.eat(':')) {
      if (!r.digits(2, s)) return std::nullopt;
      if (r.eat('.')) {
        // ".5" gives 500 ms. From the fourth digit on the scale is 0, so finer fractions are
        // dropped without rounding.
        int scale = 100, any = 0;
        while (r.i < iso.size() && iso[r.i] >= '0' && iso[r.i] <= '9') {
          ms += (iso[r.i] - '0') * scale;
          scale /= 10;
          ++r.i;
          any = 1;
        }
        if (!any) return std::nullopt;
      }
    }
    if (r.eat('Z')) {
    } else if (r.i < iso.size() && (iso[r.i] == '+' || iso[r.i] == '-')) {
      int sign = iso[r.i] == '-' ? -1 : 1;
      ++r.i;
      int oh, om;
      if (!r.digits(2, oh)) return std::nullopt;
      r.eat(':');
      if (!r.digits(2, om)) return std::nullopt;
      offsetMin = sign * (oh * 60 + om);
    }
  }
  if (!r.done()) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || s > 59) return std::nullopt;
  std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time runs ahead of UTC for a positive offset, so the offset is subtracted.
  return days * 86400000 + h * 3600000LL + mi * 60000LL + s * 1000LL + ms - offsetMin * 60000;
}

}  // namespace quorel
