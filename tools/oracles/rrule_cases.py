#!/usr/bin/env python3
"""Reference expansions of task recurrence rules by python-dateutil (Debian's
python3-dateutil), written as JSON for quorel_rrule_oracle_check.

Each case: the rule, its start (YYYY-MM-DD, or YYYY-MM-DDTHH:MM as wall-clock time in
`zone`), the mode and the first occurrences dateutil gives (the start included, as it
matches the rule). Mode "exact": the engine must give the same dates. Mode "clamp": the
rule names a month day some months lack; RFC 5545 skips those months, the engine falls
on their last day instead, so dateutil's dates must be a subset of the engine's.
"""
import itertools
import json
import sys
from datetime import datetime

from dateutil import tz
from dateutil.rrule import rrulestr

CASES = [
    # name, rule, start, zone, mode, how many
    ("daily every 3 days over a leap day", "FREQ=DAILY;INTERVAL=3", "2024-02-20", None, "exact", 20),
    ("daily over a year end", "FREQ=DAILY", "2025-12-28", None, "exact", 10),
    ("weekly MO,TH from a Monday", "FREQ=WEEKLY;BYDAY=MO,TH", "2026-01-05", None, "exact", 20),
    ("fortnightly MO,WE,FR over a year end", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR", "2025-12-29", None, "exact", 30),
    ("fortnightly TU,TH from a Thursday", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH", "2026-01-08", None, "exact", 20),
    ("weekly on the start's weekday", "FREQ=WEEKLY;INTERVAL=3", "2026-02-26", None, "exact", 12),
    ("monthly 1st, 15th, 28th over a leap February", "FREQ=MONTHLY;BYMONTHDAY=1,15,28", "2024-01-01", None, "exact", 36),
    ("monthly on the start's day", "FREQ=MONTHLY", "2024-01-15", None, "exact", 24),
    ("quarterly on the 10th over year ends", "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=10", "2023-11-10", None, "exact", 12),
    ("yearly 1 March over leap years", "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1", "2023-03-01", None, "exact", 8),
    ("yearly on 28 February", "FREQ=YEARLY", "2024-02-28", None, "exact", 8),
    ("yearly in two months", "FREQ=YEARLY;BYMONTH=1,7;BYMONTHDAY=31", "2025-01-31", None, "exact", 8),
    ("every other year", "FREQ=YEARLY;INTERVAL=2;BYMONTH=6;BYMONTHDAY=15", "2025-06-15", None, "exact", 6),
    ("daily until a day", "FREQ=DAILY;UNTIL=20260310", "2026-03-01", None, "exact", 30),
    ("weekly until a day", "FREQ=WEEKLY;BYDAY=TU,FR;UNTIL=20260331", "2026-03-03", None, "exact", 30),
    # Wall-clock times across daylight-saving changes.
    ("daily 09:30 over the spring change in Oslo", "FREQ=DAILY", "2026-03-26T09:30", "Europe/Oslo", "exact", 8),
    ("Sundays 02:30 over the spring change in Oslo", "FREQ=WEEKLY;BYDAY=SU", "2026-03-22T02:30", "Europe/Oslo", "exact", 4),
    ("daily 01:30 over the autumn change in New York", "FREQ=DAILY", "2026-10-30T01:30", "America/New_York", "exact", 6),
    ("monthly 23:45 over both changes in Sydney", "FREQ=MONTHLY;BYMONTHDAY=5", "2026-03-05T23:45", "Australia/Sydney", "exact", 10),
    # Month days some months lack.
    ("monthly on the 31st", "FREQ=MONTHLY", "2026-01-31", None, "clamp", 8),
    ("monthly on the 30th and 31st", "FREQ=MONTHLY;BYMONTHDAY=30,31", "2026-01-30", None, "clamp", 14),
    ("yearly on 29 February", "FREQ=YEARLY", "2024-02-29", None, "clamp", 3),
    ("every other month on the 31st", "FREQ=MONTHLY;INTERVAL=2", "2025-12-31", None, "clamp", 6),
]


def expand(rule, start, zone, count):
    if "T" in start:
        dt = datetime.strptime(start, "%Y-%m-%dT%H:%M")
        fmt = "%Y-%m-%dT%H:%M"
    else:
        dt = datetime.strptime(start, "%Y-%m-%d")
        fmt = "%Y-%m-%d"
    if zone:
        dt = dt.replace(tzinfo=tz.gettz(zone))
    return [d.strftime(fmt) for d in itertools.islice(rrulestr(rule, dtstart=dt), count)]


def main():
    out = []
    for name, rule, start, zone, mode, count in CASES:
        out.append({"name": name, "rule": rule, "start": start, "zone": zone, "mode": mode,
                    "expected": expand(rule, start, zone, count)})
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        json.dump(out, f, indent=2)


if __name__ == "__main__":
    main()
