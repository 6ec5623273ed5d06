// Test time. While a ManualClock exists, the platform clock (dates, dispatch deadlines, run-loop
// timers) reads it instead of real time, and only `advance` moves it: a 30-second timer is tested
// in microseconds. Without one everything runs on real time.
#pragma once

#include <functional>

#include "platform/Value.h"

namespace platform::testing {

class ManualClock {
 public:
  static constexpr double kDefaultUptime = 1000;
  static constexpr Date kDefaultDate{1767225600};  // 2026-01-01 00:00:00 UTC
  // Longest real wait for work to finish in `advance` and `runUntilIdle`.
  static constexpr double kSettleSeconds = 10;

  // Work already delayed keeps its remaining time across the switch, in both directions.
  // Only one may exist at a time.
  explicit ManualClock(Date startDate = kDefaultDate, double startUptime = kDefaultUptime);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  double uptime() const;
  Date date() const;
  // Sets the wall clock; deadlines and uptime stay where they are.
  void setDate(Date date);

  // Moves the clock `seconds` forward. Every delayed block, timer source and run-loop timer due
  // by then runs in deadline order, with the clock reading its deadline while it runs. Run-loop
  // timers fire when their thread runs its loop, or when they belong to the calling thread's own
  // loop (on the main thread: the main run loop). After each firing this waits until the work
  // it set off is done, draining the calling thread's loop (the main queue on the main thread).
  // A repeating timer fires once per elapsed interval.
  void advance(double seconds);

  // Drains the calling thread's loop (the main queue on the main thread) and waits until the
  // queues and running loops are idle. False when they stayed busy for `kSettleSeconds`.
  bool runUntilIdle();
};

// For tests on real I/O: runs the main run loop until `predicate` holds; false when
// `realTimeoutSeconds` pass first. Call it on the main thread.
bool runMainUntil(const std::function<bool()>& predicate, double realTimeoutSeconds = 10);

}  // namespace platform::testing
