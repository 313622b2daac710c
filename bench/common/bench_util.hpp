#pragma once
// What the benchmark programs share: answers checked, calls timed, figures summed up, the
// page cache dropped, and the program started again for a first call in a fresh process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// The options the engine benchmarks share: [--dir PATH] [--keep] [--runs N] (at least 5),
// and --child WHAT when started again for a first call.
struct Options {
  std::string dir, child;
  bool keep = false, ownDir = false;
  int runs = 7;
};

inline Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) o.dir = argv[++i];
    else if (!std::strcmp(argv[i], "--child") && i + 1 < argc) o.child = argv[++i];
    else if (!std::strcmp(argv[i], "--keep")) o.keep = true;
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) o.runs = std::max(5, std::atoi(argv[++i]));
  }
  return o;
}

// For the parent run: this program's path for the children, and a temporary folder named
// after the benchmark when no --dir was given.
inline void prepareParent(Options& o, const std::string& name) {
  self = std::filesystem::read_symlink("/proc/self/exe").string();
  o.ownDir = o.dir.empty();
  if (o.ownDir) {
    std::string tmpl = "/tmp/quorel-bench-" + name + "-XXXXXX";
    o.dir = ::mkdtemp(tmpl.data());
  }
}

}  // namespace quorel::bench
