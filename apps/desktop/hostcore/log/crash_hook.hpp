#pragma once
// ensureAltSignalStack() gives a thread the stack the handlers run on.
#include "core/base/executor.hpp"
// Crash hook: uncaught exceptions (std::terminate) and fatal signals write an "error"
// entry with area "panic" to the native log, then hand over to what was installed before.
#include <filesystem>
#include <optional>

namespace quorel::host {

class NativeLog;

// Opens the log file once, so the signal path needs nothing but write(2). The signal
// handlers run on an alternate stack; the calling thread gets one here.
void installCrashHook(const NativeLog& log);


}  // namespace quorel::host
