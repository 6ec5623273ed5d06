#include "dispatch/WorkerPool.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "dispatch/ThreadName.h"

namespace platform::detail {

namespace {

// Idle workers leave after this long so a burst does not keep its threads for good.
constexpr std::chrono::seconds kIdleTimeout{10};

thread_local bool isWorkerThread = false;

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Never destroyed: workers may still be running when the process exits.
  static WorkerPool& pool = *new WorkerPool;
  return pool;
}

bool WorkerPool::reserveWorkerLocked() {
  if (tasks_.size() <= idle_) return false;
  if (workers_ - blocked_ >= kMaxRunningWorkers || workers_ >= kMaxWorkers) return false;
  ++workers_;
  return true;
}

void WorkerPool::submit(Task task) {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    spawn = reserveWorkerLocked();
  }
  if (spawn) {
    startWorker();
  } else {
    available_.notify_one();
  }
}

void WorkerPool::startWorker() {
  try {
    std::thread([this] { workerMain(); }).detach();
  } catch (const std::system_error& error) {
    // The tasks stay queued for the workers we have.
    std::fprintf(stderr, "dispatch: cannot start a worker thread: %s\n", error.what());
    std::lock_guard lock(mutex_);
    --workers_;
  }
}

WorkerPool::Blocking::Blocking() {
  if (!isWorkerThread) return;
  counted_ = true;
  WorkerPool& pool = shared();
  bool spawn = false;
  {
    std::lock_guard lock(pool.mutex_);
    ++pool.blocked_;
    // Tasks may be waiting because the running workers were at their limit.
    spawn = pool.reserveWorkerLocked();
  }
  if (spawn) pool.startWorker();
}

WorkerPool::Blocking::~Blocking() {
  if (!counted_) return;
  WorkerPool& pool = shared();
  std::lock_guard lock(pool.mutex_);
  --pool.blocked_;
}

void WorkerPool::workerMain() {
  setCurrentThreadName("dispatch-worker");
  isWorkerThread = true;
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
