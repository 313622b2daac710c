#include "apps/desktop/hostcore/log/crash_hook.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "apps/desktop/hostcore/log/native_log.hpp"

namespace quorel::host {

namespace {

int gLogFd = -1;
const NativeLog* gLog = nullptr;
std::terminate_handler gPreviousTerminate = nullptr;
struct sigaction gPrevious[32];

// --- signal path: async-signal-safe only ---------------------------------------------

size_t appendStr(char* buf, size_t pos, size_t cap, const char* s) {
  while (*s && pos + 1 < cap) buf[pos++] = *s++;
  return pos;
}

size_t appendNum(char* buf, size_t pos, size_t cap, long long v) {
  char tmp[24];
  int n = 0;
  if (v <= 0) {
    tmp[n++] = '0';
  } else {
    while (v > 0 && n < 23) {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  while (n > 0 && pos + 1 < cap) buf[pos++] = tmp[--n];
  return pos;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void onFatalSignal(int sig, siginfo_t*, void*) {
  if (gLogFd >= 0) {
    char line[256];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    size_t p = 0;
    p = appendStr(line, p, sizeof line, "{\"tsMs\":");
    p = appendNum(line, p, sizeof line, ms);
    p = appendStr(line, p, sizeof line, ",\"level\":\"error\",\"area\":\"panic\",\"message\":\"Desktop runtime panic: ");
    p = appendStr(line, p, sizeof line, signalName(sig));
    p = appendStr(line, p, sizeof line, "\",\"detail\":null}\n");
    ssize_t ignored = write(gLogFd, line, p);
    (void)ignored;
  }
  // Hand over to the previous disposition and re-raise so the process ends as it would have.
  sigaction(sig, &gPrevious[sig], nullptr);
  raise(sig);
}

// --- terminate path: an ordinary thread context ---------------------------------------

void onTerminate() {
  std::string message = "Desktop runtime panic";
  std::string detail = "unknown";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message += std::string(": ") + e.what();
    } catch (const std::string& s) {
      message += ": " + s;
    } catch (const char* s) {
      message += std::string(": ") + s;
    } catch (...) {
    }
    // C++ exceptions carry no throw location; the type is the best pointer we have.
    if (auto* t = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      detail = std::string("uncaught ") + (status == 0 && name ? name : t->name());
      std::free(name);
    }
  }
  if (gLog != nullptr) {
    NativeLogEntry e;
    e.tsMs = nowMs();
    e.level = "error";
    e.area = "panic";
    // Exception texts can carry URLs and tokens like any other message.
    e.message = redactText(message);
    e.detail = detail;
    gLog->appendEntry(e);
  }
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

// The thread's alternate signal stack, unmapped when the thread ends.

}  // namespace


void installCrashHook(const NativeLog& log) {
  gLog = &log;
  if (log.path()) gLogFd = ::open(log.path()->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  gPreviousTerminate = std::set_terminate(onTerminate);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onFatalSignal;
  // SA_ONSTACK: a stack overflow leaves no room on the thread's own stack for the handler.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  ensureAltSignalStack();
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, &gPrevious[sig]);
}

}  // namespace quorel::host
