// The inside of run loops and their timers, shared with the dispatch main queue, `Thread` and
// the manual test clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/RunLoop.h"

namespace platform::detail {

struct RunLoopState : std::enable_shared_from_this<RunLoopState> {
  using Steady = std::chrono::steady_clock;
  using Marker = std::shared_ptr<std::atomic<bool>>;

  struct Perform {
    std::function<void()> block;
    Marker marker;  // set once every perform queued before it has run
  };

  // Queues a block for the next pass of the loop and wakes it.
  void post(std::function<void()> block);
  // Queues a marker: the loop sets it after firing what is due and running the performs queued
  // before it. Markers do not count as new work.
  Marker postMarker();
  void stop();

  // Schedules the timer's first firing one interval from now.
  void addTimer(std::shared_ptr<Timer> timer);
  void removeTimer(const Timer* timer);
  std::optional<double> earliestTimerDeadline();
  // With `mutex` held: moves every timer by `delta` (the clock switched scales).
  void shiftTimersLocked(double delta);

  bool isRunning();
  // Performs are waiting or a timer is due on the platform clock.
  bool hasDueWork();
  // Fires the due timers in deadline order, then runs the performs queued at the start.
  void processOnce();
  // Runs until `stop()` (false) or until the platform clock reaches `limit` (true).
  bool run(std::optional<double> limit);
  // Waits for work until `waitLimit` (real time), then handles what is due. Counts as running.
  void waitAndProcess(Steady::time_point waitLimit);
  // Wakes the loop to look at its timers and the clock again.
  void wake();

  std::mutex mutex;
  std::condition_variable wakeUp;
  std::deque<Perform> performs;
  std::vector<std::shared_ptr<Timer>> timers;
  std::uint64_t nextTimerOrder = 0;
  bool signaled = false;
  bool stopRequested = false;
  int running = 0;

 private:
  // With the lock held: waits for a post, a stop, the next timer or `realLimit`.
  void waitLocked(std::unique_lock<std::mutex>& lock, std::optional<double> limit,
                  std::optional<Steady::time_point> realLimit);
  // Takes the timers due now in firing order and moves each to its next firing.
  std::vector<std::shared_ptr<Timer>> takeDueTimersLocked();
};

struct TimerState {
  std::weak_ptr<RunLoopState> loop;
  double interval = 0;
  bool repeats = false;
  Timer::Handler handler;
  std::atomic<bool> valid{true};
  // Guarded by the loop's mutex.
  double deadline = 0;
  std::uint64_t order = 0;
};

// The way from a run loop or timer handle to its inside.
struct RunLoopAccess {
  static RunLoop make(std::shared_ptr<RunLoopState> state) { return RunLoop(std::move(state)); }
  static const std::shared_ptr<RunLoopState>& state(const RunLoop& loop) { return loop.state_; }
  static TimerState& state(const Timer& timer) { return *timer.state_; }
};

// Makes `state` the calling thread's run loop (a `Thread` brings its own).
void bindCurrentRunLoop(std::shared_ptr<RunLoopState> state);
std::shared_ptr<RunLoopState> makeRunLoopState();
// Every run loop that still exists.
std::vector<std::shared_ptr<RunLoopState>> allRunLoops();

}  // namespace platform::detail
