#include "platform/testing/ManualClock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "dispatch/Activity.h"
#include "dispatch/ClockControl.h"
#include "dispatch/Deadlines.h"
#include "dispatch/DelayedWork.h"
#include "dispatch/RunLoopState.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace platform::testing {

namespace {

using Steady = std::chrono::steady_clock;
using platform::detail::Activity;
using platform::detail::DelayedWork;
using LoopState = platform::detail::RunLoopState;

// Switches the clock with every holder of deadlines locked, so that nobody compares a deadline
// on one scale with a clock reading on the other. `switchAndMeasure` switches the clock and
// returns how far deadlines move so that each keeps its remaining time.
void switchClock(const std::function<double()>& switchAndMeasure) {
  const auto loops = platform::detail::allRunLoops();
  DelayedWork::shared().shiftDuring([&] {
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(loops.size());
    for (const auto& loop : loops) held.emplace_back(loop->mutex);
    const double delta = switchAndMeasure();
    for (const auto& loop : loops) loop->shiftTimersLocked(delta);
    return delta;
  });
}

void wakeEverything() {
  DelayedWork::shared().clockChanged();
  for (const auto& loop : platform::detail::allRunLoops()) loop->wake();
}

// Brings the process to rest at the current time: fires what is due and waits for the work it
// sets off, serving the calling thread's own loop meanwhile (work elsewhere may wait for it).
class Settler {
 public:
  Settler() : own_(platform::detail::RunLoopAccess::state(RunLoop::current())) {}

  bool settle() {
    const auto limit = platform::detail::steadyDeadlineAfter(ManualClock::kSettleSeconds);
    for (;;) {
      const auto epoch = Activity::epoch();
      if (!waitFor([] { return Activity::busy() == 0; }, limit)) return false;
      for (const auto& loop : runningLoops()) {
        // The loop fires its due timers and runs what was posted before the marker.
        const auto marker = loop->postMarker();
        if (!waitFor([&] { return marker->load() || !loop->isRunning(); }, limit)) return false;
      }
      if (DelayedWork::shared().fireOneDue()) continue;
      if (own_->hasDueWork()) {
        own_->processOnce();
        continue;
      }
      if (Activity::epoch() == epoch && Activity::busy() == 0) return true;
      if (Steady::now() >= limit) return false;
    }
  }

  // The earliest deadline of anything that `settle` would fire.
  std::optional<double> nextDeadline() {
    std::optional<double> next = DelayedWork::shared().earliestDeadline();
    const auto consider = [&](const std::shared_ptr<LoopState>& loop) {
      const auto deadline = loop->earliestTimerDeadline();
      if (deadline && (!next || *deadline < *next)) next = deadline;
    };
    consider(own_);
    for (const auto& loop : runningLoops()) consider(loop);
    return next;
  }

 private:
  std::vector<std::shared_ptr<LoopState>> runningLoops() {
    auto loops = platform::detail::allRunLoops();
    std::erase_if(loops, [&](const auto& loop) { return loop == own_ || !loop->isRunning(); });
    return loops;
  }

  template <typename Done>
  bool waitFor(const Done& done, Steady::time_point limit) {
    Activity::Waiting waiting;
    for (;;) {
      if (own_->hasDueWork()) own_->processOnce();
      std::unique_lock lock(Activity::mutex());
      if (done()) return true;
      if (own_->hasDueWork()) continue;
      if (Activity::condition().wait_until(lock, limit) == std::cv_status::timeout) return done();
    }
  }

  std::shared_ptr<LoopState> own_;
};

void reportUnsettled(const char* during) {
  std::fprintf(stderr,
               "ManualClock: work was still running after %.0f s of real time during %s; "
               "a block may be waiting for something the test has not done yet\n",
               ManualClock::kSettleSeconds, during);
}

}  // namespace

ManualClock::ManualClock(Date startDate, double startUptime) {
  if (platform::detail::manualClockActive()) {
    std::fprintf(stderr, "ManualClock: another manual clock is installed\n");
    std::abort();
  }
  switchClock([&] {
    const double delta = startUptime - platform::detail::realUptimeSeconds();
    platform::detail::installManualClock(startUptime, startDate.secondsSince1970 - startUptime);
    return delta;
  });
  wakeEverything();
}

ManualClock::~ManualClock() {
  switchClock([] {
    const double delta = platform::detail::realUptimeSeconds() - uptimeSeconds();
    platform::detail::removeManualClock();
    return delta;
  });
  wakeEverything();
}

double ManualClock::uptime() const {
  return uptimeSeconds();
}

Date ManualClock::date() const {
  return currentDate();
}

void ManualClock::setDate(Date date) {
  platform::detail::setManualDateMinusUptime(date.secondsSince1970 - uptime());
}

void ManualClock::advance(double seconds) {
  const double target = uptime() + std::max(0.0, seconds);
  Settler settler;
  bool settled = settler.settle();
  // Guards against an item that stays due without firing (its loop stopped meanwhile).
  int stalled = 0;
  while (settled) {
    const auto next = settler.nextDeadline();
    if (!next || *next > target) break;
    if (*next > uptime()) {
      platform::detail::setManualUptime(*next);
      stalled = 0;
    } else if (++stalled > 1000) {
      break;
    }
    settled = settler.settle();
  }
  if (uptime() < target) platform::detail::setManualUptime(target);
  if (settled) settled = settler.settle();
  if (!settled) reportUnsettled("advance");
}

bool ManualClock::runUntilIdle() {
  const bool settled = Settler().settle();
  if (!settled) reportUnsettled("runUntilIdle");
  return settled;
}

bool runMainUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) {
  if (!dispatch::isMainThread()) {
    std::fprintf(stderr, "runMainUntil: called off the main thread\n");
    std::abort();
  }
  // Polls at this pace too, for predicates that other threads make true without posting.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto& loop = platform::detail::RunLoopAccess::state(RunLoop::main());
  const auto limit = platform::detail::steadyDeadlineAfter(realTimeoutSeconds);
  for (;;) {
    if (predicate()) return true;
    const auto now = Steady::now();
    if (now >= limit) return false;
    loop->waitAndProcess(std::min(limit, now + kPoll));
  }
}

}  // namespace platform::testing
