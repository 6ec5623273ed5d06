#include "WorkerPool.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "ThreadName.h"

namespace platform::detail {

namespace {

// Idle workers leave after this long so a burst does not keep its threads for good.
constexpr std::chrono::seconds kIdleTimeout{10};

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Never destroyed: workers may still be running when the process exits.
  static WorkerPool& pool = *new WorkerPool;
  return pool;
}

void WorkerPool::submit(Task task) {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && workers_ < kMaxWorkers) {
      ++workers_;
      spawn = true;
    }
  }
  if (!spawn) {
    available_.notify_one();
    return;
  }
  try {
    std::thread([this] { workerMain(); }).detach();
  } catch (const std::system_error& error) {
    // The task stays queued for the workers we have.
    std::fprintf(stderr, "dispatch: cannot start a worker thread: %s\n", error.what());
    std::lock_guard lock(mutex_);
    --workers_;
  }
}

void WorkerPool::workerMain() {
  setCurrentThreadName("dispatch-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    while (tasks_.empty()) {
      ++idle_;
      const bool woken =
          available_.wait_for(lock, kIdleTimeout, [this] { return !tasks_.empty(); });
      --idle_;
      if (!woken) {
        --workers_;
        return;
      }
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
}

}  // namespace platform::detail
