#include "crash_hook.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "native_log.hpp"

namespace fs = std::filesystem;
using namespace quorel::host;

namespace {
// Runs `crash` in a child with the hook installed; returns the entries it left.
std::vector<NativeLogEntry> crashInChild(const std::function<void()>& crash, int expectSignal) {
  fs::path dir = fs::temp_directory_path() / ("quorel-crash-" + std::to_string(::getpid()) + "-" + std::to_string(expectSignal));
  fs::remove_all(dir);
  NativeLog log(dir);
  pid_t pid = ::fork();
  if (pid == 0) {
    log.append("info", "lifecycle", "Desktop runtime initialized");  // creates the file
    installCrashHook(log);
    // On a thread of its own, so the exception escapes to std::terminate rather than
    // to the test framework.
    std::thread(crash).join();
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), expectSignal);
  auto entries = log.read();
  fs::remove_all(dir);
  return entries;
}
}  // namespace

TEST(CrashHook, UncaughtExceptionsAndSignalsAreLogged) {
  struct Case {
    std::function<void()> crash;
    int signal;
    std::string message;
  } cases[] = {
      {[] { throw std::runtime_error("boom at https://x.example/cb?code=secret"); }, SIGABRT,
       "Desktop runtime panic: boom at https://x.example/cb?[redacted]"},
      {[] { throw 42; }, SIGABRT, "Desktop runtime panic"},
      {[] { ::raise(SIGSEGV); }, SIGSEGV, "Desktop runtime panic: SIGSEGV"},
  };
  for (const auto& c : cases) {
    auto entries = crashInChild(c.crash, c.signal);
    ASSERT_EQ(entries.size(), 2u) << c.message;
    EXPECT_EQ(entries[1].level, "error");
    EXPECT_EQ(entries[1].area, "panic");
    EXPECT_EQ(entries[1].message, c.message);
  }
}
