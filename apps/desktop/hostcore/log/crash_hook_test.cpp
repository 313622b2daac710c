#include "apps/desktop/hostcore/log/crash_hook.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "apps/desktop/hostcore/log/native_log.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using namespace quorel::host;

namespace {

volatile bool gKeepRecursing = true;

// Overflows the stack: each frame holds a buffer the compiler cannot drop.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!gKeepRecursing) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// Runs `crash` in a child with the hook installed; returns the entries it left.
std::vector<NativeLogEntry> crashInChild(const std::function<void()>& crash, int expectSignal,
                                         bool onOwnThread = true) {
  fs::path dir = fs::temp_directory_path() / ("quorel-crash-" + std::to_string(::getpid()) + "-" + std::to_string(expectSignal));
  fs::remove_all(dir);
  NativeLog log(dir);
  pid_t pid = ::fork();
  if (pid == 0) {
    log.append("info", "lifecycle", "Desktop runtime initialized");  // creates the file
    installCrashHook(log);
    // On a thread of its own, so the exception escapes to std::terminate rather than
    // to the test framework.
    if (onOwnThread)
      std::thread(crash).join();
    else
      crash();
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), expectSignal);
  }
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

TEST(CrashHook, StackOverflowIsStillLogged) {
  // The handler runs on an alternate stack: the thread that installed the hook has one,
  // and any other thread gets one by asking.
  struct Case {
    const char* name;
    std::function<void()> crash;
    bool onOwnThread;
  } cases[] = {
      {"installing thread", [] { recurse(0); }, false},
      {"worker thread", [] {
         ensureAltSignalStack();
         recurse(0);
       }, true},
  };
  for (const auto& c : cases) {
    auto entries = crashInChild(c.crash, SIGSEGV, c.onOwnThread);
    ASSERT_EQ(entries.size(), 2u) << c.name;
    EXPECT_EQ(entries[1].area, "panic") << c.name;
    EXPECT_EQ(entries[1].message, "Desktop runtime panic: SIGSEGV") << c.name;
  }
}
