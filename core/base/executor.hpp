#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorel {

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

// A small fixed pool for independent tasks (bridge commands, HTTP).
class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads = 2);
  ~ThreadPool();  // finishes queued tasks, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  void post(std::function<void()> task);
  void waitIdle();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::vector<std::function<void()>> queue_;
  unsigned running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorel
