#pragma once
// Crash hook: uncaught exceptions (std::terminate) and fatal signals write an "error"
// entry with area "panic" to the native log, then hand over to what was installed before.
#include <filesystem>
#include <optional>

namespace quorel::host {

class NativeLog;

// Opens the log file once, so the signal path needs nothing but write(2).
void installCrashHook(const NativeLog& log);

}  // namespace quorel::host
