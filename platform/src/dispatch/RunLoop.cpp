/*
 * Each thread's run loop works through one shared state: performs (blocks and markers) and timers
 * kept under one mutex, with a condition variable that `post`, `stop`, `wake` and `addTimer`
 * signal. Every pass of `processOnce` fires the due timers first, then the performs queued so far.
 * Between passes `waitLocked` sleeps until a signal, a stop, the run limit or the earliest timer
 * deadline on the real steady clock. A registry holds every state weakly so `allRunLoops` can
 * reach each live loop, and timers attach to the loop of the thread that schedules them.
 */
#include "platform/RunLoop.h"

#include <algorithm>

#include "dispatch/Activity.h"
#include "dispatch/ClockControl.h"
#include "dispatch/Deadlines.h"
#include "dispatch/RunLoopState.h"
#include "platform/Clock.h"

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;
using detail::RunLoopAccess;
using detail::RunLoopState;

// Foundation's floor for timer intervals; it keeps a zero interval from spinning.
constexpr double kMinimumTimerInterval = 0.0001;

// Weak entries: being listed keeps no loop alive, and an expired entry is pruned when the next
// state is made.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<RunLoopState>> loops;
};

Registry& registry() {
  // Never destroyed, so the registry stays usable from threads still running while statics are
  // torn down.
  static Registry& instance = *new Registry;
  return instance;
}

// Made lazily by `current()` for each thread other than the main one, and destroyed with its
// thread.
thread_local std::unique_ptr<RunLoop> currentLoop;

// The real-time moment at which the platform clock reads `uptime` (real time only).
Steady::time_point realTimePoint(double uptime) {
  // Maps by the offset from the real uptime now: uptime 12.5 read at real uptime 10 gives steady
  // now plus 2.5 s; a moment already past becomes now, as `steadyDeadlineAfter` clamps below at 0.
  return detail::steadyDeadlineAfter(uptime - detail::realUptimeSeconds());
}

}  // namespace

namespace detail {

std::shared_ptr<RunLoopState> makeRunLoopState() {
  auto state = std::make_shared<RunLoopState>();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.loops, [](const auto& loop) { return loop.expired(); });
  r.loops.push_back(state);
  return state;
}

void bindCurrentRunLoop(std::shared_ptr<RunLoopState> state) {
  currentLoop = std::make_unique<RunLoop>(RunLoopAccess::make(std::move(state)));
}

// Strong references are taken under the lock, so callers use the loops without holding the
// registry lock, and loops that died in the meantime are left out.
std::vector<std::shared_ptr<RunLoopState>> allRunLoops() {
  std::vector<std::shared_ptr<RunLoopState>> result;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& weak : r.loops) {
    if (auto loop = weak.lock()) result.push_back(std::move(loop));
  }
  return result;
}

// MARK: - State

// Notifications go out with the lock held: the loop's thread may destroy the state as soon as it
// sees the change, and it cannot see it before the lock is released.
void RunLoopState::post(std::function<void()> block) {
  {
    std::lock_guard lock(mutex);
    performs.push_back(Perform{std::move(block), nullptr});
    signaled = true;
    wakeUp.notify_all();
  }
  detail::Activity::posted();
}

// The flag turns true only after every perform queued before it has run, because `processOnce`
// runs performs in order; a waiter learns from it that the loop got this far.
RunLoopState::Marker RunLoopState::postMarker() {
  auto marker = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex);
    performs.push_back(Perform{nullptr, marker});
    signaled = true;
    wakeUp.notify_all();
  }
  return marker;
}

void RunLoopState::stop() {
  std::lock_guard lock(mutex);
  stopRequested = true;
  signaled = true;
  wakeUp.notify_all();
}

void RunLoopState::wake() {
  std::lock_guard lock(mutex);
  signaled = true;
  wakeUp.notify_all();
}

void RunLoopState::addTimer(std::shared_ptr<Timer> timer) {
  {
    std::lock_guard lock(mutex);
    TimerState& s = RunLoopAccess::state(*timer);
    // The first deadline is one interval after adding; `order` breaks ties between equal
    // deadlines.
    s.deadline = uptimeSeconds() + s.interval;
    s.order = nextTimerOrder++;
    timers.push_back(std::move(timer));
    signaled = true;
    wakeUp.notify_all();
  }
  detail::Activity::posted();
}

void RunLoopState::removeTimer(const Timer* timer) {
  std::shared_ptr<Timer> removed;  // released outside the lock: its handler may own anything
  std::lock_guard lock(mutex);
  const auto found =
      std::find_if(timers.begin(), timers.end(), [&](const auto& t) { return t.get() == timer; });
  // An unknown timer, or a one-shot already taken out by `takeDueTimersLocked`, is ignored.
  if (found == timers.end()) return;
  removed = std::move(*found);
  timers.erase(found);
}

std::optional<double> RunLoopState::earliestTimerDeadline() {
  std::lock_guard lock(mutex);
  std::optional<double> earliest;
  for (const auto& timer : timers) {
    if (!earliest || RunLoopAccess::state(*timer).deadline < *earliest)
      earliest = RunLoopAccess::state(*timer).deadline;
  }
  return earliest;
}

// Caller holds `mutex`; `signaled` makes the next `waitLocked` return at once rather than sleep
// toward a deadline that has moved.
void RunLoopState::shiftTimersLocked(double delta) {
  for (const auto& timer : timers) RunLoopAccess::state(*timer).deadline += delta;
  signaled = true;
}

bool RunLoopState::isRunning() {
  std::lock_guard lock(mutex);
  return running > 0;
}

bool RunLoopState::hasDueWork() {
  std::lock_guard lock(mutex);
  if (!performs.empty()) return true;
  const double now = uptimeSeconds();
  return std::any_of(timers.begin(), timers.end(), [now](const auto& timer) {
    return RunLoopAccess::state(*timer).deadline <= now;
  });
}

std::vector<std::shared_ptr<Timer>> RunLoopState::takeDueTimersLocked() {
  const double now = uptimeSeconds();
  std::vector<std::shared_ptr<Timer>> due;
  for (const auto& timer : timers) {
    if (RunLoopAccess::state(*timer).deadline <= now) due.push_back(timer);
  }
  // Equal deadlines fire in the order the timers were added.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    const TimerState& x = RunLoopAccess::state(*a);
    const TimerState& y = RunLoopAccess::state(*b);
    return x.deadline != y.deadline ? x.deadline < y.deadline : x.order < y.order;
  });
  // Repeating timers get their next deadline before any handler runs; one-shots leave the list but
  // stay alive through `due`.
  for (const auto& timer : due) {
    TimerState& s = RunLoopAccess::state(*timer);
    if (s.repeats) {
      // Missed firings collapse into this one, as on the platform.
      s.deadline = detail::nextRepeatingDeadline(s.deadline, s.interval, now);
    } else {
      std::erase(timers, timer);
    }
  }
  return due;
}

void RunLoopState::processOnce() {
  // The due timers are taken in one step, so each fires at most once per pass however slow
  // the handlers are.
  std::vector<std::shared_ptr<Timer>> due;
  {
    std::lock_guard lock(mutex);
    due = takeDueTimersLocked();
  }
  for (const auto& timer : due) {
    TimerState& s = RunLoopAccess::state(*timer);
    // A timer invalidated by an earlier handler in the same pass is skipped.
    if (s.valid.load()) s.handler(*timer);
    if (!s.repeats) s.valid.store(false);
  }
  // The references go before the performs run.
  due.clear();

  std::deque<Perform> batch;
  {
    std::lock_guard lock(mutex);
    // Only the performs posted so far are taken; those the blocks post wait for the next pass, so
    // a block that reposts itself cannot keep the timers waiting.
    batch.swap(performs);
  }
  for (Perform& perform : batch) {
    if (perform.block) {
      perform.block();
      perform.block = nullptr;
    }
    if (perform.marker) {
      perform.marker->store(true);
      // Lets waiters on the shared activity notice that the marker is set.
      detail::Activity::changed();
    }
  }
}

void RunLoopState::waitLocked(std::unique_lock<std::mutex>& lock, std::optional<double> limit,
                              std::optional<Steady::time_point> realLimit) {
  // A signal that came since the last pass is used up here, and no wait happens.
  if (signaled || stopRequested || !performs.empty()) {
    signaled = false;
    return;
  }
  std::optional<double> until = limit;
  for (const auto& timer : timers) {
    if (!until || RunLoopAccess::state(*timer).deadline < *until)
      until = RunLoopAccess::state(*timer).deadline;
  }
  // The earliest timer or the limit is already due: return without sleeping.
  if (until && *until <= uptimeSeconds()) return;
  // A manual clock moves only when a test advances it, and that wakes every running loop.
  if (until && !detail::manualClockActive()) {
    const auto timerPoint = realTimePoint(*until);
    // With both a timer and a caller's real limit, the earlier one bounds the sleep.
    realLimit = realLimit ? std::min(*realLimit, timerPoint) : timerPoint;
  }
  const auto woken = [this] { return signaled || stopRequested; };
  if (realLimit) {
    wakeUp.wait_until(lock, *realLimit, woken);
  } else {
    wakeUp.wait(lock, woken);
  }
  // Reset so the next call sleeps until a new signal.
  signaled = false;
}

bool RunLoopState::run(std::optional<double> limit) {
  {
    std::lock_guard lock(mutex);
    // A stop requested while the loop was not running is used up here: this run returns false at
    // once.
    if (stopRequested) {
      stopRequested = false;
      return false;
    }
    ++running;
  }
  // Lowers `running` on every way out, and lets activity waiters notice it.
  struct Leave {
    RunLoopState& state;
    ~Leave() {
      {
        std::lock_guard lock(state.mutex);
        --state.running;
      }
      detail::Activity::changed();
    }
  } leave{*this};

  for (;;) {
    processOnce();
    std::unique_lock lock(mutex);
    if (stopRequested) {
      stopRequested = false;
      return false;
    }
    // Returns true when the limit is reached, false when stopped.
    if (limit && uptimeSeconds() >= *limit) return true;
    // Performs posted during the pass are run without waiting.
    if (!performs.empty()) continue;
    waitLocked(lock, limit, std::nullopt);
  }
}

void RunLoopState::waitAndProcess(Steady::time_point waitLimit) {
  {
    std::unique_lock lock(mutex);
    // Counted as running while it waits and processes one pass, so `isRunning` reports true
    // meanwhile.
    ++running;
    waitLocked(lock, std::nullopt, waitLimit);
  }
  processOnce();
  {
    std::lock_guard lock(mutex);
    --running;
  }
  detail::Activity::changed();
}

}  // namespace detail

// MARK: - RunLoop

RunLoop::RunLoop(std::shared_ptr<detail::RunLoopState> state) : state_(std::move(state)) {}

RunLoop& RunLoop::current() {
  // On the main thread `current()` always gives the main loop, never a thread-local one.
  if (dispatch::isMainThread()) return main();
  if (!currentLoop) detail::bindCurrentRunLoop(detail::makeRunLoopState());
  return *currentLoop;
}

RunLoop& RunLoop::main() {
  // Never destroyed: the main queue posts to it from any thread until the process exits.
  static RunLoop& loop = *new RunLoop(detail::makeRunLoopState());
  return loop;
}

void RunLoop::run() {
  state_->run(std::nullopt);
}

bool RunLoop::runUntil(dispatch::Time limit) {
  return state_->run(limit.uptime);
}

void RunLoop::runPending() {
  state_->processOnce();
}

void RunLoop::stop() {
  state_->stop();
}

void RunLoop::perform(std::function<void()> block) {
  state_->post(std::move(block));
}

// MARK: - Timer

Timer::Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::scheduled(double interval, bool repeats, Handler handler) {
  auto state = std::make_shared<detail::TimerState>();
  // Intervals at or below the floor become the floor: 0 or -1 gives 0.0001.
  state->interval = interval > kMinimumTimerInterval ? interval : kMinimumTimerInterval;
  state->repeats = repeats;
  state->handler = std::move(handler);
  const auto& loop = RunLoopAccess::state(RunLoop::current());
  // The timer holds its loop only weakly; a timer that outlives its loop keeps nothing alive.
  state->loop = loop;
  auto timer = std::shared_ptr<Timer>(new Timer(std::move(state)));
  loop->addTimer(timer);
  return timer;
}

void Timer::invalidate() {
  state_->valid.store(false);
  // With the loop gone there is no list to remove the timer from.
  if (auto loop = state_->loop.lock()) loop->removeTimer(this);
}

bool Timer::isValid() const {
  return state_->valid.load();
}

// Runs the handler on the calling thread now, leaving the deadline unchanged; a one-shot is
// invalidated afterwards.
void Timer::fire() {
  if (!state_->valid.load()) return;
  state_->handler(*this);
  if (!state_->repeats) invalidate();
}

double Timer::interval() const {
  return state_->interval;
}

}  // namespace platform
