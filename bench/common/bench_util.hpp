#pragma once
// What the benchmark programs share: answers checked, calls timed, figures summed up, the
// page cache dropped, and the program started again for a first call in a fresh process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace quorel::bench {

inline bool wrong = false;  // a wrong answer was seen: the run ends with exit code 2
inline std::string self;    // this program, started again for first calls

inline void check(bool ok, const std::string& what) {
  if (ok) return;
  std::cerr << "WRONG ANSWER: " << what << "\n";
  wrong = true;
}

inline double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline double timed(const std::function<void()>& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return msSince(t);
}

struct Stats {
  double min, median, p95;
};
inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// As root only; false when the kernel refused (the caller reports the cache as warm).
inline bool dropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3";
  return static_cast<bool>(f.flush());
}

// Runs this program again with `args` (a shell command line's tail) and returns the time
// its last line prints; a failed or silent child counts as a wrong answer.
inline double childMs(const std::string& args, const std::string& what) {
  FILE* p = ::popen((self + " " + args).c_str(), "r");
  char buf[128] = {0};
  std::string last;
  while (p && std::fgets(buf, sizeof buf, p)) last = buf;
  const int rc = p ? ::pclose(p) : -1;
  check(rc == 0 && !last.empty(), "child " + what + " failed");
  return last.empty() ? 0 : std::stod(last);
}

}  // namespace quorel::bench
