#include <gtest/gtest.h>
#include <pthread.h>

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

using platform::RunLoop;
using platform::Thread;
using platform::Timer;
using platform::dispatch::Queue;
using platform::dispatch::Time;
using platform::testing::ManualClock;
using platform::testing::runMainUntil;

// A flag one thread raises and another waits for, with a bounded wait.
class Signal {
 public:
  void raise() {
    // Notified under the lock: the waiter may destroy this as soon as it sees the flag.
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(RunLoopTimerTest, TimersOfAThreadFireOnlyWhileItRunsItsLoop) {
  ManualClock clock;
  std::atomic<int> fired{0};
  std::vector<double> firedAt;  // written on the thread, read after it has been joined
  Signal scheduled;
  Signal go;
  Signal running;
  RunLoop* loop = nullptr;
  std::thread thread([&] {
    loop = &RunLoop::current();
    const auto timer = Timer::scheduled(10, true, [&](Timer&) {
      firedAt.push_back(platform::uptimeSeconds() - ManualClock::kDefaultUptime);
      ++fired;
    });
    scheduled.raise();
    go.wait();  // blocked: this thread runs no loop
    loop->perform([&] { running.raise(); });
    loop->run();
    timer->invalidate();
  });
  ASSERT_TRUE(scheduled.wait());

  clock.advance(35);
  EXPECT_EQ(fired.load(), 0) << "a timer fired on a thread that runs no loop";

  go.raise();
  ASSERT_TRUE(running.wait());
  // Overdue firings collapse into one when the loop starts.
  EXPECT_EQ(fired.load(), 1);
  clock.advance(20);
  EXPECT_EQ(fired.load(), 3);

  loop->stop();
  thread.join();
  EXPECT_EQ(firedAt, (std::vector<double>{35, 40, 50}));
}

struct RunUntilCase {
  const char* name;
  double advanceBy;  // the limit is 5 s away
  bool stop;
  bool expected;
};

void PrintTo(const RunUntilCase& c, std::ostream* os) {
  *os << c.name;
}

class RunUntilTest : public ::testing::TestWithParam<RunUntilCase> {};

TEST_P(RunUntilTest, ReturnsWhetherItReachedTheLimit) {
  ManualClock clock;
  Signal running;
  Signal finished;
  std::atomic<bool> result{!GetParam().expected};
  RunLoop* loop = nullptr;
  std::thread thread([&] {
    loop = &RunLoop::current();
    const Time limit = Time::after(5);
    loop->perform([&] { running.raise(); });
    result = loop->runUntil(limit);
    finished.raise();
  });
  ASSERT_TRUE(running.wait());
  clock.advance(GetParam().advanceBy);
  if (GetParam().stop) loop->stop();
  ASSERT_TRUE(finished.wait());
  thread.join();
  EXPECT_EQ(result.load(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunUntilTest,
                         ::testing::Values(RunUntilCase{"ClockReachesTheLimit", 5, false, true},
                                           RunUntilCase{"ClockPassesTheLimit", 60, false, true},
                                           RunUntilCase{"StoppedBeforeTheLimit", 2, true, false}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(RunLoopTest, StopBeforeRunIsKeptForTheNextRun) {
  RunLoop& loop = RunLoop::current();
  std::atomic<bool> performed{false};
  loop.perform([&] { performed = true; });
  loop.stop();
  loop.run();  // returns at once instead of blocking the test
  EXPECT_FALSE(performed.load());
  loop.runPending();
  EXPECT_TRUE(performed.load());
}

TEST(RunLoopTest, EachThreadHasItsOwnLoopAndTheMainThreadHasTheMainLoop) {
  EXPECT_EQ(&RunLoop::current(), &RunLoop::main());
  // A thread's loop lives as long as the thread, so the second thread runs inside the first.
  const RunLoop* first = nullptr;
  const RunLoop* other = nullptr;
  bool stable = false;
  std::thread([&] {
    first = &RunLoop::current();
    stable = first == &RunLoop::current();
    std::thread([&] { other = &RunLoop::current(); }).join();
  }).join();
  EXPECT_TRUE(stable);
  EXPECT_NE(first, other);
  EXPECT_NE(first, &RunLoop::main());
}

TEST(RunLoopTest, MainLoopDrainsTheMainQueueInOrderWithPerforms) {
  std::vector<int> order;
  Queue::main().async([&] { order.push_back(1); });
  RunLoop::main().perform([&] { order.push_back(2); });
  Queue::main().async([&] {
    order.push_back(3);
    Queue::main().async([&] { order.push_back(4); });
  });
  RunLoop::main().runPending();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << "work posted while draining waits a pass";
  RunLoop::main().runPending();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RunLoopTest, FiringByHandKeepsARepeatingScheduleAndEndsAOneShotTimer) {
  ManualClock clock;
  int repeatingFired = 0;
  int oneShotFired = 0;
  const auto repeating = Timer::scheduled(10, true, [&](Timer&) { ++repeatingFired; });
  const auto oneShot = Timer::scheduled(10, false, [&](Timer&) { ++oneShotFired; });
  EXPECT_DOUBLE_EQ(repeating->interval(), 10);

  repeating->fire();
  oneShot->fire();
  EXPECT_TRUE(repeating->isValid());
  EXPECT_FALSE(oneShot->isValid());
  oneShot->fire();  // an invalid timer does nothing

  clock.advance(10);
  EXPECT_EQ(repeatingFired, 2);
  EXPECT_EQ(oneShotFired, 1);
  repeating->invalidate();
  clock.advance(10);
  EXPECT_EQ(repeatingFired, 2);
}

TEST(ThreadTest, RunsPerformsInOrderOnItsOwnNamedThread) {
  Thread thread("tests.worker");
  std::vector<int> order;  // only touched on the thread until it has stopped
  std::atomic<bool> done{false};
  bool onThread = false;
  std::atomic<bool> loopMatches{false};
  std::string name;
  thread.perform([&] { order.push_back(1); });  // before start: runs once the thread is up
  thread.start();
  thread.perform([&] {
    order.push_back(2);
    onThread = thread.isCurrent() && !platform::dispatch::isMainThread();
    // The thread's current loop is the one it was given: what is performed there runs here.
    RunLoop::current().perform([&] { loopMatches = thread.isCurrent(); });
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  thread.perform([&] {
    order.push_back(3);
    thread.assertCurrent();  // aborts the test process when wrong
    done = true;
  });
  ASSERT_TRUE(runMainUntil([&] { return done.load() && loopMatches.load(); }));
  thread.stop();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(onThread);
  EXPECT_EQ(name, "tests.worker");
  EXPECT_FALSE(thread.isCurrent());
}

TEST(ThreadTest, StopsFromInsideAndFromTheDestructor) {
  {
    Thread thread("tests.self-stop");
    thread.start();
    thread.perform([&] { thread.stop(); });
    // The destructor joins after the thread has asked itself to stop.
  }
  {
    Thread thread("tests.dtor");
    thread.start();
    std::atomic<bool> ran{false};
    thread.perform([&] { ran = true; });
    ASSERT_TRUE(runMainUntil([&] { return ran.load(); }));
  }
  {
    Thread neverStarted("tests.idle");
    neverStarted.stop();
  }
  SUCCEED();
}

TEST(ThreadDeathTest, AssertCurrentAbortsElsewhereNamingTheThread) {
  Thread confined("tests.confined");
  EXPECT_DEATH(confined.assertCurrent(), "thread \"tests.confined\"");
  EXPECT_DEATH(
      {
        confined.start();
        Thread other("tests.elsewhere");
        other.start();
        std::atomic<bool> done{false};
        other.perform([&] {
          confined.assertCurrent();
          done = true;
        });
        runMainUntil([&] { return done.load(); });
      },
      "thread \"tests.confined\"");
}

}  // namespace
