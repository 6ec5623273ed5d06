// Foundation-style run loops: one per thread, created on first use. A thread's repeating timers
// fire only while that thread runs its loop. The main run loop also drains the main queue.
#pragma once

#include <functional>
#include <memory>

#include "platform/Dispatch.h"

namespace platform {

namespace detail {
struct RunLoopState;
struct TimerState;
struct RunLoopAccess;
}  // namespace detail

class RunLoop {
 public:
  // The calling thread's run loop.
  static RunLoop& current();
  // The main thread's run loop.
  static RunLoop& main();

  // Runs until `stop()`. A `stop()` that comes while the loop is not running makes the next
  // run return at once, as on the platform.
  void run();
  // Runs until `stop()` or until the clock reaches `limit`; returns false when it stopped early.
  bool runUntil(dispatch::Time limit);
  // Runs what is due now (posted blocks, due timers, main-queue work) without waiting.
  void runPending();
  void stop();

  // Schedules a block to run on this loop's thread the next time the loop runs.
  void perform(std::function<void()> block);

 private:
  explicit RunLoop(std::shared_ptr<detail::RunLoopState> state);
  std::shared_ptr<detail::RunLoopState> state_;
  friend struct detail::RunLoopAccess;
};

// A timer on a run loop (Foundation's scheduled timer).
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Handler = std::function<void(Timer&)>;

  // Schedules a timer on the calling thread's run loop; first fire after `interval` seconds.
  static std::shared_ptr<Timer> scheduled(double interval, bool repeats, Handler handler);

  void invalidate();
  bool isValid() const;
  // Runs the handler now (a repeating timer keeps its schedule; a one-shot one is invalidated).
  void fire();
  double interval() const;

  ~Timer();

 private:
  explicit Timer(std::shared_ptr<detail::TimerState> state);
  std::shared_ptr<detail::TimerState> state_;
  friend struct detail::RunLoopAccess;
};

}  // namespace platform
