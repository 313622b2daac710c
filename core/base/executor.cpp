#include "core/base/executor.hpp"

#include <algorithm>

namespace quorel {

SerialExecutor::SerialExecutor() : thread_([this] { loop(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialExecutor::post(std::function<void()> task) { postAfter(std::chrono::milliseconds(0), std::move(task)); }

void SerialExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    items_.push_back({std::chrono::steady_clock::now() + delay, ++seq_, std::move(task)});
  }
  cv_.notify_all();
}

bool SerialExecutor::onExecutorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::drain() {
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Wait for every item that was due when drain was called.
  idle_.wait(lock, [&] {
    return !busy_ && std::none_of(items_.begin(), items_.end(), [&](const Item& i) { return i.due <= now; });
  });
}

void SerialExecutor::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (items_.empty()) {
      if (stop_) return;
      cv_.wait(lock);
      continue;
    }
    auto it = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    const auto now = std::chrono::steady_clock::now();
    if (it->due > now) {
      if (stop_) {
        items_.clear();
        idle_.notify_all();
        return;
      }
      cv_.wait_until(lock, it->due);
      continue;
    }
    auto fn = std::move(it->fn);
    items_.erase(it);
    busy_ = true;
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

ThreadPool::ThreadPool(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { loop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPool::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void ThreadPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.erase(queue_.begin());
    ++running_;
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace quorel
