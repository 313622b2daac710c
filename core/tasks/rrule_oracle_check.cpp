// Compares task recurrence with python-dateutil's expansion of the same rules
// (tools/oracles/rrule_cases.py): the chain of follow-up tasks a completed task starts,
// and the days a calendar shows, from the same start.
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/tasks/recurrence.hpp"

using namespace quorel;
using namespace quorel::tasks;

namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Clamped months: every date dateutil gives is ours, and each of ours it lacks is the
// last day of a month shorter than the wanted day.
bool clampAgrees(const std::vector<std::string>& ours, const std::vector<std::string>& rfc, std::string& why) {
  std::set<std::string> mine(ours.begin(), ours.end());
  for (const auto& d : rfc)
    if (!mine.count(d)) return why = "missing " + d, false;
  std::set<std::string> theirs(rfc.begin(), rfc.end());
  for (const auto& d : ours) {
    if (theirs.count(d)) continue;
    const Ymd v = ymdOf(*parseDayKey(d));
    if (v.d != daysInMonth(v.y, v.m) || v.d >= 31) return why = "extra " + d + " is not a clamped month end", false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quorel_rrule_oracle_check CASES.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const auto cases = parseJson(text.str());
  int failures = 0;
  for (const auto& c : cases) {
    const std::string name = c["name"].get<std::string>(), rule = c["rule"].get<std::string>(),
                      start = c["start"].get<std::string>(), mode = c["mode"].get<std::string>();
    std::vector<std::string> expected;
    for (const auto& e : c["expected"]) expected.push_back(e.get<std::string>());
    const auto untilEnds = rule.find("UNTIL") != std::string::npos;
    // The chain: each completion creates the next task from the one before.
    std::vector<std::string> chain{start};
    std::string due = start, current = rule;
    auto more = [&] {
      if (chain.size() > 1000) return false;
      if (mode == "clamp") return chain.back() < expected.back();
      return chain.size() < expected.size() + (untilEnds ? 5 : 0);
    };
    while (more()) {
      auto step = nextInChain(current, due, 0);
      if (!step) break;
      chain.push_back(step->dueDate);
      due = step->dueDate;
      current = step->recurrence;
    }
    // The calendar: the days of the original rule from its anchor.
    std::vector<std::string> shown;
    const auto parsed = parseRule(rule);
    const DayNum anchor = *parseDayKey(start);
    const DayNum last = *parseDayKey(expected.back());
    const std::string time = start.size() > 10 ? start.substr(10) : "";
    for (DayNum d : occurrencesBetween(*parsed, anchor, anchor, untilEnds ? last + 400 : last)) shown.push_back(dayKey(d) + time);
    if (!untilEnds) chain.resize(std::min(chain.size(), mode == "clamp" ? chain.size() : expected.size()));
    if (mode == "clamp") {
      // Compare over the span dateutil covered.
      std::erase_if(chain, [&](const std::string& d) { return d > expected.back(); });
    }
    for (const auto& [what, ours] : {std::pair{"chain", chain}, std::pair{"calendar", shown}}) {
      std::string why;
      const bool ok = mode == "exact" ? ours == expected : clampAgrees(ours, expected, why);
      if (!ok) {
        ++failures;
        std::cerr << "FAIL " << name << " (" << what << ")\n  rule:     " << rule << "\n  dateutil: " << join(expected)
                  << "\n  ours:     " << join(ours) << (why.empty() ? "" : "\n  " + why) << "\n";
      }
    }
  }
  std::cout << cases.size() << " rules, " << failures << " disagreements\n";
  return failures == 0 ? 0 : 1;
}
