#pragma once
// Crash hook: uncaught exceptions (std::terminate) and fatal signals write an "error"
// entry with area "panic" to the native log, then hand over to what was installed before.
#include <filesystem>
#include <optional>

namespace quorel::host {

class NativeLog;

// Opens the log file once, so the signal path needs nothing but write(2). The signal
// handlers run on an alternate stack; the calling thread gets one here.
void installCrashHook(const NativeLog& log);

// Gives the calling thread its own alternate signal stack (once; released when the
// thread ends), so a stack overflow on it still reaches the crash hook instead of
// killing the process silently. Every long-lived thread we start calls it first.
void ensureAltSignalStack();

}  // namespace quorel::host
