// Delayed work and timers, driven by the manual clock: no test here waits for real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/testing/ManualClock.h"

namespace {

using platform::Thread;
using platform::Timer;
using platform::dispatch::QualityOfService;
using platform::dispatch::Queue;
using platform::dispatch::Time;
using platform::dispatch::TimerSource;
using platform::dispatch::WorkItem;
using platform::testing::ManualClock;
using platform::testing::runMainUntil;

// Uptime a default ManualClock starts at; Event times are offsets from it, so an expected
// {"global", 3} means the clock read kStart + 3 when the handler ran.
constexpr double kStart = ManualClock::kDefaultUptime;

// One recorded handler run; the defaulted equality lets whole vectors be compared, so both order
// and times are checked.
struct Event {
  std::string what;
  double at;  // clock reading while it ran, relative to the start
  friend bool operator==(const Event&, const Event&) = default;
};

// Lets gtest print a mismatched Event as "name@offset" instead of raw bytes.
void PrintTo(const Event& event, std::ostream* os) {
  *os << event.what << "@" << event.at;
}

// Log shared by handlers running on dispatch queues, run-loop threads and the main thread, while
// the test reads it; every access goes through the mutex.
class Recorder {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    // The clock is read under the lock. Under a ManualClock this is the manual reading, so a
    // handler fired when advance() passes 5 records 5.
    events_.push_back(Event{std::move(what), platform::uptimeSeconds() - kStart});
  }
  // Returns a copy, so callers iterate without holding the lock while handlers may still append.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Offsets only, for tests whose entries all carry the same name.
  std::vector<double> times() {
    std::vector<double> result;
    for (const auto& event : events()) result.push_back(event.at);
    return result;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class ManualClockTest : public ::testing::Test {
 public:
  // Runs `setup` on `thread`'s loop and waits until it has.
  void onThread(Thread& thread, std::function<void()> setup) {
    // Both `done` and `setup` are captured by reference from this frame. The function therefore
    // waits until the thread has run the lambda before returning.
    std::atomic<bool> done{false};
    thread.perform([&] {
      setup();
      done = true;
    });
    // Keeps the main run loop turning while waiting, so work the thread hands to the main queue
    // can still proceed.
    ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  }

  // While it exists, delayed work and timers follow its readings instead of real time, so each
  // test starts at kStart and advances without waiting.
  ManualClock clock;
  Recorder recorder;
};

// Eight kinds of delayed work on different queues, threads and run loops get distinct deadlines.
// The expected log is sorted purely by deadline, and each entry also confirms where it ran.
TEST_F(ManualClockTest, DelayedWorkAndTimersRunInDeadlineOrderOnTheirOwnQueues) {
  const Queue serialA = Queue::serial("com.tessary.tests.a");
  const Queue serialB = Queue::serial("com.tessary.tests.b", QualityOfService::utility);
  Thread thread("tests.timers");
  thread.start();

  // Each entry names where it ran, checked against where it should have.
  const auto on = [&](const Queue& queue, std::string what) {
    // The queue and name are copied because the closure runs long after `on` returns. The recorder
    // is reached through the captured fixture.
    return [&, queue, what] { recorder.add(queue.isCurrent() ? what : what + " (wrong queue)"); };
  };
  serialA.asyncAfter(Time::after(5), on(serialA, "serialA"));
  Queue::global().asyncAfter(Time::after(3), on(Queue::global(), "global"));
  Queue::main().asyncAfter(Time::after(4), on(Queue::main(), "main"));
  // A WorkItem is posted the same way as a plain closure and lands at 2.5, between mainTimer at 2
  // and global at 3.
  serialA.asyncAfter(Time::after(2.5), WorkItem::make(on(serialA, "workItem")));
  const auto source = TimerSource::make(serialB);
  source->setEventHandler(on(serialB, "source"));
  // An interval of 0 makes the source fire once. RescheduledSourceKeepsOnlyTheNewSchedule relies
  // on the same rule.
  source->schedule(Time::after(1), 0);
  // A source does nothing until resumed; SourceNeverResumed expects zero firings without this
  // call.
  source->resume();
  // Created on the test thread, so it goes on the main run loop. `false` makes it one-shot.
  const auto mainTimer = Timer::scheduled(2, false, [&](Timer&) { recorder.add("mainTimer"); });
  std::shared_ptr<Timer> threadTimer;
  // Scheduled from inside the thread's loop so the timer belongs to that loop; its handler checks
  // it fires there.
  onThread(thread, [&] {
    threadTimer = Timer::scheduled(3.5, false, [&](Timer&) {
      recorder.add(thread.isCurrent() ? "threadTimer" : "threadTimer (wrong thread)");
    });
  });
  // Work posted by a firing runs before the next deadline.
  Queue::global().asyncAfter(Time::after(6), [&] {
    // Fires at 6, and its follow-up work must fit between this deadline and the next.
    recorder.add("relay");
    // Posted with no delay, yet expected at 6: advance() runs work posted by a firing before
    // moving the clock on.
    Queue::main().async(on(Queue::main(), "relayed"));
    // The deadline is taken from the clock as it reads during the firing, 6 + 0.5 = 6.5.
    serialB.asyncAfter(Time::after(0.5), on(serialB, "chained"));
  });

  // The first small step proves nothing fires early; 0.5 is before the earliest deadline at 1.
  clock.advance(0.5);
  EXPECT_TRUE(recorder.events().empty());
  // Brings the total to 10, past the last deadline of 6.5.
  clock.advance(9.5);

  EXPECT_EQ(recorder.events(), (std::vector<Event>{
                                   {"source", 1},
                                   {"mainTimer", 2},
                                   {"workItem", 2.5},
                                   {"global", 3},
                                   {"threadTimer", 3.5},
                                   {"main", 4},
                                   {"serialA", 5},
                                   {"relay", 6},
                                   {"relayed", 6},
                                   {"chained", 6.5},
                               }));
  // advance() leaves the clock exactly at the requested reading, not at the last deadline it
  // fired.
  EXPECT_DOUBLE_EQ(clock.uptime(), kStart + 10);
}

// A 30-second repeating timer of each kind, fired by advancing 95 seconds.
struct RepeatingCase {
  // Also becomes the generated test name.
  const char* name;
  // Starts the timer; `fired` records one firing; returns what keeps the timer alive.
  std::function<std::shared_ptr<void>(ManualClockTest&, Thread&, std::function<void()> fired)>
      start;
};

void PrintTo(const RepeatingCase& c, std::ostream* os) {
  *os << c.name;
}

// Keeps a run-loop timer until the test ends; the loop would otherwise hold it for good.
std::shared_ptr<void> untilTestEnds(std::shared_ptr<Timer> timer) {
  // An empty shared_ptr<void> still runs its deleter when the last copy goes away. Dropping the
  // returned handle therefore invalidates the timer, which the captured pointer keeps alive until
  // then.
  return std::shared_ptr<void>(nullptr, [timer](void*) { timer->invalidate(); });
}

// Starts a source that first fires at 30 and then every 30 seconds. The handler asserts it runs on
// `queue` before counting.
std::shared_ptr<void> startSource(const Queue& queue, std::function<void()> fired) {
  auto source = TimerSource::make(queue);
  source->setEventHandler([queue, fired] {
    queue.assertCurrent();
    fired();
  });
  source->schedule(Time::after(30), 30);
  source->resume();
  // The source is handed back as the keep-alive; SourceWhoseLastHandleIsDropped shows that a
  // source with no remaining handle stops firing.
  return source;
}

class RepeatingTimerTest : public ManualClockTest,
                           public ::testing::WithParamInterface<RepeatingCase> {
 protected:
  // Constructed for each test and started in the test body, before a case schedules on it.
  Thread thread{"tests.repeating"};
};

// A single advance of 95 must deliver one firing per elapsed interval, at 30, 60 and 90, rather
// than one coalesced firing. The next two steps land at 119 and then exactly 120, so firings stay
// on multiples of the interval from the start and do not drift.
TEST_P(RepeatingTimerTest, FiresOncePerElapsedInterval) {
  thread.start();
  // `keep` lives to the end of the test, so the timer keeps firing through all three advances.
  const auto keep = GetParam().start(*this, thread, [this] { recorder.add("fire"); });
  clock.advance(95);
  EXPECT_EQ(recorder.times(), (std::vector<double>{30, 60, 90}));
  clock.advance(24);
  EXPECT_EQ(recorder.times().size(), 3u);
  clock.advance(1);
  EXPECT_EQ(recorder.times(), (std::vector<double>{30, 60, 90, 120}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RepeatingTimerTest,
    ::testing::Values(RepeatingCase{"MainRunLoopTimer",
                                    [](ManualClockTest&, Thread&, std::function<void()> fired) {
                                      // Built on the test thread, so it uses the main run loop,
                                      // which the manual clock drives through advance().
                                      return untilTestEnds(
                                          Timer::scheduled(30, true, [fired](Timer&) { fired(); }));
                                    }},
                      RepeatingCase{
                          "RunLoopTimerOnAThread",
                          [](ManualClockTest& test, Thread& thread, std::function<void()> fired) {
                            std::shared_ptr<Timer> timer;
                            test.onThread(thread, [&] {
                              // A firing on any other thread is not counted. It then shows up as a
                              // missing time in the expected list.
                              timer = Timer::scheduled(30, true, [&thread, fired](Timer&) {
                                if (thread.isCurrent()) fired();
                              });
                            });
                            // onThread has already waited, so `timer` is set by the time it is
                            // wrapped here.
                            return untilTestEnds(timer);
                          }},
                      RepeatingCase{"SourceOnSerialQueue",
                                    [](ManualClockTest&, Thread&, std::function<void()> fired) {
                                      // A fresh serial queue, so no other test's work shares it.
                                      return startSource(Queue::serial("com.tessary.tests.ping"),
                                                         fired);
                                    }},
                      RepeatingCase{"SourceOnGlobalQueue",
                                    [](ManualClockTest&, Thread&, std::function<void()> fired) {
                                      return startSource(Queue::global(), fired);
                                    }},
                      RepeatingCase{"SourceOnMainQueue",
                                    [](ManualClockTest&, Thread&, std::function<void()> fired) {
                                      return startSource(Queue::main(), fired);
                                    }}),
    [](const auto& c) { return std::string(c.param.name); });

// Work that is cancelled (or whose timer is stopped) before it is due; `expected` firings
// happen before that.
struct CancelCase {
  // Generated test name.
  const char* name;
  // Firings expected within 100 seconds before the cancellation takes hold.
  int expected;
  // Handles pushed into `keep` survive until the test ends; a case that keeps nothing tests what
  // happens when its handle is dropped.
  std::function<void(std::vector<std::shared_ptr<void>>& keep, std::function<void()> fired)> start;
};

void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.name;
}

class CancelledWorkTest : public ManualClockTest,
                          public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelledWorkTest, CancelledWorkNeverRuns) {
  // Atomic because handlers run on global and serial queues, not the test thread.
  std::atomic<int> fired{0};
  std::vector<std::shared_ptr<void>> keep;
  GetParam().start(keep, [&fired] { ++fired; });
  // 100 seconds covers ten intervals of the 10-second sources, so any missed cancellation shows as
  // extra firings.
  clock.advance(100);
  EXPECT_EQ(fired.load(), GetParam().expected);
}

// A source that fires first at 10 and then every 10 seconds; it is left suspended, so each case
// chooses whether to resume it.
std::shared_ptr<TimerSource> repeatingSource(const Queue& queue, std::function<void()> handler) {
  auto source = TimerSource::make(queue);
  source->setEventHandler(std::move(handler));
  source->schedule(Time::after(10), 10);
  return source;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelledWorkTest,
    ::testing::Values(
        CancelCase{"WorkItemCancelledBeforeItsDeadline", 0,
                   [](auto& keep, auto fired) {
                     auto item = WorkItem::make(fired);
                     // The same item is queued on two queues; cancelling it once must stop both
                     // copies.
                     Queue::global().asyncAfter(Time::after(5), item);
                     Queue::serial("com.tessary.tests.x").asyncAfter(Time::after(5), item);
                     item->cancel();
                     keep.push_back(item);
                   }},
        CancelCase{"WorkItemCancelledByEarlierWork", 0,
                   [](auto& keep, auto fired) {
                     auto item = WorkItem::make(fired);
                     Queue::main().asyncAfter(Time::after(5), item);
                     // The cancellation comes at 4, from another queue, before the item's deadline
                     // of 5 on the main queue.
                     Queue::global().asyncAfter(Time::after(4), [item] { item->cancel(); });
                     keep.push_back(item);
                   }},
        CancelCase{"SourceCancelledBeforeResume", 0,
                   [](auto& keep, auto fired) {
                     auto source = repeatingSource(Queue::global(), fired);
                     source->cancel();
                     // Resuming after cancel must not start a cancelled source.
                     source->resume();
                     keep.push_back(source);
                   }},
        CancelCase{"SourceNeverResumed", 0,
                   [](auto& keep, auto fired) {
                     keep.push_back(repeatingSource(Queue::global(), fired));
                   }},
        CancelCase{"SourceCancelledBetweenFirings", 2,
                   [](auto& keep, auto fired) {
                     auto source = repeatingSource(Queue::global(), fired);
                     source->resume();
                     Queue::serial("com.tessary.tests.y").asyncAfter(Time::after(25), [source] {
                       // The source fires at 10 and 20, and this cancel runs at 25, hence 2
                       // firings.
                       source->cancel();
                     });
                     keep.push_back(source);
                   }},
        CancelCase{"SourceCancelledFromItsOwnHandler", 1,
                   [](auto& keep, auto fired) {
                     auto source = TimerSource::make(Queue::serial("com.tessary.tests.z"));
                     // The handler holds only a weak reference. A strong capture would let the
                     // source, which stores its handler, keep itself alive.
                     std::weak_ptr<TimerSource> weak = source;
                     source->setEventHandler([weak, fired] {
                       fired();
                       // The source cancels itself right after its first firing at 10, hence
                       // exactly 1.
                       if (auto self = weak.lock()) self->cancel();
                     });
                     source->schedule(Time::after(10), 10);
                     source->resume();
                     keep.push_back(source);
                   }},
        CancelCase{"SourceWhoseLastHandleIsDropped", 0,
                   [](auto&, auto fired) {
                     auto source = repeatingSource(Queue::global(), fired);
                     // Nothing is pushed to `keep`, so the source loses its last handle when this
                     // lambda returns.
                     source->resume();
                   }},
        CancelCase{"RescheduledSourceKeepsOnlyTheNewSchedule", 1,
                   [](auto& keep, auto fired) {
                     auto source = repeatingSource(Queue::global(), fired);
                     source->resume();
                     // The new schedule replaces the 10-second repeat with a single firing at 50,
                     // so the 10-second firings never happen.
                     source->schedule(Time::after(50), 0);
                     keep.push_back(source);
                   }},
        CancelCase{"RunLoopTimerInvalidated", 0,
                   [](auto& keep, auto fired) {
                     auto timer = Timer::scheduled(10, true, [fired](Timer&) { fired(); });
                     // Invalidated before the run loop has a chance to fire it.
                     timer->invalidate();
                     keep.push_back(timer);
                   }},
        CancelCase{"RunLoopTimerInvalidatedFromItsHandler", 1,
                   [](auto&, auto fired) {
                     // The handle is discarded, yet the timer still fires once, because the run
                     // loop keeps it. Its own invalidate() after the first firing at 10 stops the
                     // repeats.
                     Timer::scheduled(10, true, [fired](Timer& timer) {
                       fired();
                       timer.invalidate();
                     });
                   }},
        CancelCase{
            "OneShotRunLoopTimerFiresOnce", 1,
            [](auto&, auto fired) { Timer::scheduled(10, false, [fired](Timer&) { fired(); }); }}),
    [](const auto& c) { return std::string(c.param.name); });

// A time-out on the main queue driven from the test (the main thread): at each moment of
// `steps` it is restarted for the step's seconds, or cancelled when those are negative.
struct TimeoutCase {
  const char* name;
  struct Step {
    // Absolute offset from kStart at which the step happens.
    double at;
    // Restart length in seconds; a negative value means cancel.
    double seconds;
  };
  std::vector<Step> steps;
  std::vector<double> expected;  // when the handler ran
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeoutTest : public ManualClockTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, FiresAtItsLatestDeadline) {
  platform::dispatch::Timeout timeout(Queue::main(), [&] {
    recorder.add(Queue::main().isCurrent() ? "fired" : "fired (wrong queue)");
  });
  for (const auto& step : GetParam().steps) {
    // Converts the absolute step time into a delta. For example, with steps at 0 and 10, the
    // second iteration advances 10 whatever the clock read before.
    clock.advance(kStart + step.at - clock.uptime());
    if (step.seconds < 0) {
      timeout.cancel();
      EXPECT_FALSE(timeout.isScheduled());
    } else {
      timeout.restart(step.seconds);
      // The deadline is measured from the current reading, not from the previous deadline.
      EXPECT_EQ(timeout.deadline(), Time::now() + step.seconds);
    }
  }
  // Runs to absolute 200, well past every deadline the cases set.
  clock.advance(kStart + 200 - clock.uptime());
  EXPECT_EQ(recorder.times(), GetParam().expected);
  for (const auto& event : recorder.events()) EXPECT_EQ(event.what, "fired");
  EXPECT_FALSE(timeout.isScheduled());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeoutTest,
    ::testing::Values(
        TimeoutCase{"FiresOnce", {{0, 30}}, {30}}, TimeoutCase{"ZeroFiresAtOnce", {{10, 0}}, {10}},
        TimeoutCase{"RestartsMoveTheDeadlineLater", {{0, 30}, {10, 30}, {29, 30}}, {59}},
        TimeoutCase{"RestartForAnEarlierMoment", {{0, 30}, {10, 5}}, {15}},
        TimeoutCase{"LaterThenEarlierAgain", {{0, 30}, {10, 60}, {20, 5}}, {25}},
        TimeoutCase{"CancelStopsIt", {{0, 30}, {10, -1}}, {}},
        TimeoutCase{"CancelAfterAMovedDeadline", {{0, 30}, {20, 30}, {40, -1}}, {}},
        TimeoutCase{"RestartAfterCancel", {{0, 30}, {10, -1}, {20, 5}}, {25}},
        TimeoutCase{"RestartAfterFiringFiresAgain", {{0, 5}, {10, 5}, {12, 5}}, {5, 17}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(ManualClockTest, TimeoutRunsOnItsSerialQueueAndMayBeDroppedByItsHandler) {
  const Queue queue = Queue::serial("com.tessary.tests.timeout");
  // Held in a shared optional so the handler can destroy the Timeout it belongs to; the handler's
  // own copy keeps that storage alive while it runs.
  auto timeout = std::make_shared<std::optional<platform::dispatch::Timeout>>();
  // Created and restarted inside queue.sync, because restart off its queue aborts (see the death
  // test below).
  queue.sync([&] {
    timeout->emplace(queue, [&, timeout] {
      recorder.add(queue.isCurrent() ? "fired" : "fired (wrong queue)");
      timeout->reset();  // its owner closing from inside the handler
    });
    (*timeout)->restart(30);
  });
  clock.advance(29);
  // Restarted at 29, moving the deadline to 59. The first deadline of 30 must not fire.
  queue.sync([&] { (*timeout)->restart(30); });
  clock.advance(60);
  EXPECT_EQ(recorder.events(), (std::vector<Event>{{"fired", 59}}));
  // Read on the queue, after the handler has reset the optional.
  queue.sync([&] { EXPECT_FALSE(timeout->has_value()); });
}

TEST_F(ManualClockTest, DroppedTimeoutNeverFires) {
  std::atomic<int> fired{0};
  {
    // Destroyed at the end of this block, with its 10-second deadline still pending.
    platform::dispatch::Timeout timeout(Queue::main(), [&] { ++fired; });
    timeout.restart(10);
  }
  clock.advance(20);
  EXPECT_EQ(fired.load(), 0);
}

TEST(TimeoutDeathTest, RestartOrCancelOffItsQueueAborts) {
  const Queue queue = Queue::serial("com.tessary.tests.timeout-owner");
  platform::dispatch::Timeout timeout(queue, [] {});
  // Called from the test thread, not the owner queue. The death message must name that queue.
  EXPECT_DEATH(timeout.restart(1), "queue \"com.tessary.tests.timeout-owner\"");
  EXPECT_DEATH(timeout.cancel(), "queue \"com.tessary.tests.timeout-owner\"");
}

// Idle time-outs are re-armed and cancelled on every request; a cancelled one must not stay
// behind, holding its block, until its deadline.
TEST_F(ManualClockTest, CancellingDelayedWorkReleasesItBeforeItsDeadline) {
  auto item = WorkItem::make([] {});
  const std::weak_ptr<WorkItem> watched = item;
  Queue::serial("com.tessary.tests.released").asyncAfter(Time::after(30), item);
  Queue::global().asyncAfter(Time::after(60), item);
  // Cancels both pending posts at once, without any clock advance.
  item->cancel();
  // The item was already cancelled when posted here, so this post does not keep it either.
  Queue::global().asyncAfter(Time::after(90), item);  // already cancelled: not kept either
  item.reset();
  // Expired as soon as the test drops its handle, so no queue still holds the item.
  EXPECT_TRUE(watched.expired());
}

TEST_F(ManualClockTest, UncancelledDelayedWorkIsKeptUntilItRuns) {
  std::atomic<int> ran{0};
  auto item = WorkItem::make([&ran] { ++ran; });
  const std::weak_ptr<WorkItem> watched = item;
  Queue::serial("com.tessary.tests.kept").asyncAfter(Time::after(30), item);
  item.reset();
  // The pending post alone keeps the item alive until it runs.
  EXPECT_FALSE(watched.expired());
  clock.advance(30);
  EXPECT_EQ(ran.load(), 1);
  // The queue may release the item only after the run, so the test waits for the expiry instead of
  // checking at once.
  EXPECT_TRUE(runMainUntil([&] { return watched.expired(); }));
}

TEST_F(ManualClockTest, NoFiringStartsAfterCancelReturnsOnAnotherThread) {
  // A thread outside dispatch cancels while the test keeps the timer firing: once `cancel()` has
  // returned, no handler may start.
  std::mutex mutex;
  std::condition_variable firing;
  int fired = 0;
  std::atomic<bool> cancelReturned{false};
  std::atomic<int> startedAfterCancel{0};
  const auto source = TimerSource::make(Queue::global());
  // The flag is read before the handler takes the lock, so a start after cancel() returned is
  // counted even if the body is still running.
  source->setEventHandler([&] {
    if (cancelReturned.load()) ++startedAfterCancel;
    std::lock_guard lock(mutex);
    ++fired;
    firing.notify_all();
  });
  source->schedule(Time::after(1), 1);
  source->resume();
  std::thread canceller([&] {
    {
      std::unique_lock lock(mutex);
      // Waits up to 10 seconds of real time for five firings, then cancels anyway; EXPECT_GE below
      // reports the shortfall.
      firing.wait_for(lock, std::chrono::seconds(10), [&] { return fired >= 5; });
    }
    source->cancel();
    // Set only after cancel() returns, so any handler that sees it started after that return.
    cancelReturned = true;
  });
  // One firing per advance keeps the source busy while the canceller waits; the advances left
  // after cancel would fire it again if cancel() did not stop it.
  for (int i = 0; i < 200; ++i) clock.advance(1);
  canceller.join();

  EXPECT_TRUE(source->isCancelled());
  EXPECT_EQ(startedAfterCancel.load(), 0);
  // `fired` is a plain int, so it is read under the mutex.
  std::lock_guard lock(mutex);
  EXPECT_GE(fired, 5);
}

TEST_F(ManualClockTest, RunUntilIdleWaitsForChainsAcrossQueues) {
  const Queue state = Queue::serial("com.tessary.tests.state");
  // A chain through global, serial, main and background queues; runUntilIdle must wait for each
  // hop, including work posted by earlier hops.
  Queue::global().async([&] {
    state.async([&] {
      recorder.add("state");
      Queue::main().async([&] {
        recorder.add("main");
        Queue::global(QualityOfService::background).async([&] { recorder.add("background"); });
      });
    });
  });
  // A deadline equal to now counts as due, so runUntilIdle runs it without moving the clock.
  Queue::main().asyncAfter(Time::now(), [&] { recorder.add("due now"); });
  EXPECT_TRUE(clock.runUntilIdle());
  EXPECT_EQ(recorder.events().size(), 4u);
  EXPECT_DOUBLE_EQ(clock.uptime(), kStart) << "runUntilIdle never moves the clock";
}

TEST_F(ManualClockTest, DateFollowsTheClockAndCanBeSet) {
  EXPECT_EQ(platform::currentDate(), ManualClock::kDefaultDate);
  EXPECT_DOUBLE_EQ(Time::now().uptime, kStart);
  clock.advance(90);
  EXPECT_DOUBLE_EQ(platform::currentDate().secondsSince1970,
                   ManualClock::kDefaultDate.secondsSince1970 + 90);
  // Setting the date changes only the date; the later uptime check shows uptime still counts every
  // advance, 90 + 1 = 91.
  clock.setDate(platform::Date{86400});
  EXPECT_EQ(clock.date(), platform::Date{86400});
  clock.advance(1);
  EXPECT_EQ(platform::currentDate(), platform::Date{86401});
  EXPECT_DOUBLE_EQ(clock.uptime(), kStart + 91);
}

TEST(ManualClockSwitchTest, DelayedWorkKeepsItsRemainingTimeAcrossClockSwitches) {
  std::atomic<int> ran{0};
  // Due in 1000 s of real time, never reached here: the manual clock takes it over.
  Queue::global().asyncAfter(Time::after(1000), [&] { ++ran; });
  {
    // The two clocks are built with different second arguments, yet pending work carries over only
    // its remaining seconds.
    ManualClock first(ManualClock::kDefaultDate, 50);
    first.advance(998);
    EXPECT_EQ(ran.load(), 0);
    // Posted on the first clock with 500 seconds to run.
    Queue::global().asyncAfter(Time::after(500), [&] { ran += 10; });
  }
  // Back on real time for a moment; both items keep their remaining time.
  ManualClock second(ManualClock::kDefaultDate, 7000);
  second.advance(1.5);
  EXPECT_EQ(ran.load(), 0);
  // 1.5 + 1 = 2.5 passes the 2 seconds left of the first item, so it has run but the 500-second
  // one has not.
  second.advance(1);
  EXPECT_EQ(ran.load(), 1);
  // A total of 502.5 passes the second item's 500, so ran becomes 1 + 10 = 11.
  second.advance(500);
  EXPECT_EQ(ran.load(), 11);
}

}  // namespace
