// Counts outstanding dispatched work and every post, so that the manual test clock can wait
// until the work it set off has finished. Costs two atomic operations per block otherwise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::detail {

class Activity {
 public:
  // A block was queued on a serial or global queue; `workDone()` follows when it has run (or was
  // dropped because its work item was cancelled).
  static void workQueued();
  static void workDone();
  // Something was posted that a waiter may want to look at (a run-loop perform, a main-queue
  // block, delayed work).
  static void posted();
  // Wakes waiters without counting as new work (a marker was handled, a loop stopped running).
  static void changed();

  static std::uint64_t epoch();
  static std::int64_t busy();

  // Waiters wait on `condition()` holding `mutex()`; notifiers never hold another lock of ours
  // while they take `mutex()`, so a waiter may take those locks inside its predicate.
  static std::mutex& mutex();
  static std::condition_variable& condition();

  // Registers a waiter for its lifetime; notifications are skipped while there is none.
  class Waiting {
   public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  };
};

}  // namespace platform::detail
