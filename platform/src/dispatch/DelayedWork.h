// Work that waits for a deadline on the platform clock: `asyncAfter` and timer sources. One
// thread hands each item to its queue when the deadline comes; under the manual test clock the
// clock only moves when the test advances it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform::detail {

class DelayedWork {
 public:
  using Fire = std::function<void()>;

  static DelayedWork& shared();

  // `fire` runs on the timer thread (or the thread advancing a manual clock) and must only hand
  // work on; it may add items. Returns an id for `remove`.
  std::uint64_t add(double deadline, Fire fire);
  // Drops the item at once, with its captures; an id that has fired or is unknown is ignored.
  void remove(std::uint64_t id);

  std::optional<double> earliestDeadline();
  // Fires the earliest item if it is due now; false when none is.
  bool fireOneDue();
  // Switches the clock between real and manual time: `switchClock` switches it and returns how
  // far deadlines move so that each keeps its remaining time. No item is looked at meanwhile.
  void shiftDuring(const std::function<double()>& switchClock);
  // Makes the timer thread look at the clock again.
  void clockChanged();

 private:
  DelayedWork() = default;
  void startThreadLocked();
  void threadMain();

  using Key = std::pair<double, std::uint64_t>;  // deadline, then order of adding

  std::mutex mutex_;
  std::condition_variable changed_;
  bool changedFlag_ = false;
  // The deadline the timer thread sleeps until: an item due no earlier needs no wake-up. Minus
  // infinity while the thread is busy, or under a manual clock, where every addition wakes it.
  double wakeAt_ = -std::numeric_limits<double>::infinity();
  bool threadStarted_ = false;
  std::uint64_t nextId_ = 1;
  std::map<Key, Fire> items_;
  std::unordered_map<std::uint64_t, double> deadlines_;
};

}  // namespace platform::detail
