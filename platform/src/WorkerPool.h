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

  // Enough for every blocked `sync` chain we expect; beyond it tasks wait for a free worker.
  static constexpr std::size_t kMaxWorkers = 64;

  static WorkerPool& shared();

  // Runs the task on a worker. A new worker starts whenever the queued tasks outnumber the idle
  // workers, so a worker blocked in `sync` never holds up the task it waits for.
  void submit(Task task);

 private:
  WorkerPool() = default;
  void workerMain();

  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<Task> tasks_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace platform::detail
