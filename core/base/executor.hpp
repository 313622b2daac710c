#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorel {

// Gives the calling thread its own alternate signal stack (once; released when the
// thread ends), so a stack overflow on it still reaches the crash hook instead of
// killing the process silently. Every long-lived thread we start calls it first.
void ensureAltSignalStack();

// Runs tasks one at a time, in order, on its own thread; tasks may also be delayed.
// Used for work that must not interleave (one workspace's folder work, timers).
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();  // runs what is due, drops delayed tasks not yet due, joins
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> task);
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task);
  // Blocks until every task posted so far (and due) has run.
  void drain();
  bool onExecutorThread() const;

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  void loop();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::uint64_t seq_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::condition_variable idle_;
  std::thread thread_;
};

}  // namespace quorel
