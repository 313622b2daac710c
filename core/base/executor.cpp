/*
 * Runs queued tasks on one owned thread and installs per-thread signal stacks. Posting stores a
 * task with its due time and a sequence number under the mutex and wakes the loop, which picks the
 * earliest due item, runs it unlocked and then signals idle_, on which drain waits.
 */
#include "core/base/executor.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>

namespace quorel {

namespace {
struct AltStack {
  void* mem = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (mem == nullptr) return;
    stack_t current{};
    // Disabled before the unmapping, so the kernel never holds a pointer to freed memory; a stack
    // someone else installed since is left in place.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == mem) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(mem, size);
  }
};
thread_local AltStack tAltStack;
}  // namespace

void ensureAltSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // The handler needs little; the margin is for the dynamic linker's first lookups.
  size_t size = std::max<size_t>(static_cast<size_t>(SIGSTKSZ), 64 * 1024);
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, size);
    return;
  }
  // Recorded only after the installation succeeded, so the thread-exit destructor frees nothing it
  // does not own.
  tAltStack.mem = mem;
  tAltStack.size = size;
}


// thread_ is declared last, so the mutex, queue and flags exist before loop() starts using them.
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
    // busy_ covers the running task, which has already left items_. It stays true until that task
    // returns, so drain must not be called from a task.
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
      // The earliest item is not due, so none is, and all can be dropped.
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
    // Unlocked while the task runs, so that it can post further tasks itself.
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

}  // namespace quorel
