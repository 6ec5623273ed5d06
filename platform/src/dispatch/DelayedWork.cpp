#include "dispatch/DelayedWork.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "dispatch/Activity.h"
#include "dispatch/ClockControl.h"
#include "dispatch/Deadlines.h"
#include "dispatch/ThreadName.h"
#include "platform/Clock.h"

namespace platform::detail {

DelayedWork& DelayedWork::shared() {
  // Never destroyed: its thread runs until the process exits.
  static DelayedWork& instance = *new DelayedWork;
  return instance;
}

std::uint64_t DelayedWork::add(double deadline, Fire fire) {
  std::uint64_t id = 0;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    items_.emplace(Key{deadline, id}, std::move(fire));
    deadlines_.emplace(id, deadline);
    startThreadLocked();
    // Most additions are time-outs far beyond the current wake-up: waking the thread only to
    // sleep again would cost two thread switches each.
    if (deadline < wakeAt_) {
      changedFlag_ = true;
      wake = true;
    }
  }
  if (wake) changed_.notify_one();
  Activity::posted();
  return id;
}

void DelayedWork::remove(std::uint64_t id) {
  Fire dropped;  // destroyed outside the lock: its captures may own anything
  std::lock_guard lock(mutex_);
  const auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return;
  const auto item = items_.find(Key{found->second, id});
  dropped = std::move(item->second);
  items_.erase(item);
  deadlines_.erase(found);
}

std::optional<double> DelayedWork::earliestDeadline() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  return items_.begin()->first.first;
}

bool DelayedWork::fireOneDue() {
  Fire fire;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty() || items_.begin()->first.first > uptimeSeconds()) return false;
    // Counted before it leaves the list, so that a waiter never sees it in neither place.
    Activity::workQueued();
    const auto first = items_.begin();
    deadlines_.erase(first->first.second);
    fire = std::move(first->second);
    items_.erase(first);
  }
  fire();
  fire = nullptr;
  Activity::workDone();
  return true;
}

void DelayedWork::shiftDuring(const std::function<double()>& switchClock) {
  {
    std::lock_guard lock(mutex_);
    const double delta = switchClock();
    std::map<Key, Fire> shifted;
    for (auto& [key, fire] : items_) {
      shifted.emplace(Key{key.first + delta, key.second}, std::move(fire));
      deadlines_[key.second] = key.first + delta;
    }
    items_ = std::move(shifted);
    changedFlag_ = true;
  }
  changed_.notify_one();
}

void DelayedWork::clockChanged() {
  {
    std::lock_guard lock(mutex_);
    changedFlag_ = true;
  }
  changed_.notify_one();
}

void DelayedWork::startThreadLocked() {
  if (threadStarted_) return;
  threadStarted_ = true;
  std::thread([this] { threadMain(); }).detach();
}

void DelayedWork::threadMain() {
  setCurrentThreadName("dispatch-timers");
  std::unique_lock lock(mutex_);
  for (;;) {
    changedFlag_ = false;
    wakeAt_ = -std::numeric_limits<double>::infinity();
    if (!items_.empty() && items_.begin()->first.first <= uptimeSeconds()) {
      lock.unlock();
      fireOneDue();
      lock.lock();
      continue;
    }
    // A manual clock moves only when a test advances it, which fires the work itself; new work
    // that is already due wakes this thread through `add`.
    const bool manual = manualClockActive();
    if (items_.empty() || manual) {
      if (!manual) wakeAt_ = std::numeric_limits<double>::infinity();
      changed_.wait(lock, [this] { return changedFlag_; });
      continue;
    }
    const double wait = items_.begin()->first.first - realUptimeSeconds();
    if (std::isfinite(wait)) {
      wakeAt_ = items_.begin()->first.first;
      changed_.wait_until(lock, steadyDeadlineAfter(wait), [this] { return changedFlag_; });
    } else {
      changed_.wait(lock, [this] { return changedFlag_; });
    }
  }
}

}  // namespace platform::detail
