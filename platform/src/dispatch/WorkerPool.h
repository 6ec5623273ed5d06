// The one set of worker threads behind every dispatch queue except the main queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::detail {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Workers that are not blocked in `sync`; beyond it tasks wait for a free worker.
  static constexpr std::size_t kMaxRunningWorkers = 64;
  // All workers, blocked ones included: the last resort against runaway `sync` chains.
  static constexpr std::size_t kMaxWorkers = 512;

  static WorkerPool& shared();

  // Runs the task on a worker. A new worker starts whenever the queued tasks outnumber the idle
  // workers, so a worker blocked in `sync` never holds up the task it waits for.
  void submit(Task task);

  // Marks the calling worker as blocked (waiting in `sync`) for its lifetime, so that it does not
  // count against `kMaxRunningWorkers`. Does nothing on threads outside the pool.
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    bool counted_ = false;
  };

 private:
  WorkerPool() = default;
  // With the lock held: whether the queued tasks need one more worker; counts it when so.
  bool reserveWorkerLocked();
  void startWorker();
  void workerMain();

  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<Task> tasks_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
};

}  // namespace platform::detail
