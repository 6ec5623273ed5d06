/*
 * Tests dispatch queues. On serial queues it checks mutual exclusion and per-producer order under
 * load. It checks that sync runs in order from several kinds of caller, that nested syncs keep
 * every queue on the stack current, and that assertCurrent and deadlocking syncs abort with the
 * queue's label. It also covers cancelled work items, pool growth while callers block in sync,
 * queue lifetime after the last handle is gone, main-queue execution, handle equality, and delayed
 * work. Main-queue blocks run only while runMainUntil pumps the main loop on the test thread, so
 * every test waits through it with a bound instead of blocking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/RunLoop.h"
#include "platform/testing/ManualClock.h"

namespace {

using platform::dispatch::isMainThread;
using platform::dispatch::QualityOfService;
using platform::dispatch::Queue;
using platform::dispatch::WorkItem;
using platform::testing::runMainUntil;

// Test-only latch with a bounded wait, so a broken queue fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    // Notified under the lock: the waiter may destroy this as soon as it sees the flag.
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True when opened within the bound.
  bool wait(std::chrono::seconds bound = std::chrono::seconds(10)) {
    // The predicate is checked before sleeping, so an open that happened before wait is seen, and
    // spurious wakeups are ignored.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A mutex guards values_, and values() returns a copy, so callers can compare a snapshot while
// queue blocks keep adding.
class Log {
 public:
  void add(int value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
  }
  std::vector<int> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> values_;
};

TEST(DispatchQueueTest, SerialQueueNeverRunsTwoBlocksAtOnceAndKeepsEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kBlocksEach = 400;
  const Queue serial = Queue::serial("com.tessary.tests.stress");
  const QualityOfService kinds[] = {QualityOfService::background, QualityOfService::utility,
                                    QualityOfService::standard, QualityOfService::userInitiated};

  // Plain fields: only blocks of the serial queue touch them, so a second block running at the
  // same time is a data race that ThreadSanitizer reports, besides the explicit check.
  int executed = 0;
  std::vector<int> lastSeen(kProducers, -1);
  int outOfOrder = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> producersDone{0};

  for (int p = 0; p < kProducers; ++p) {
    // Eight producers run on global queues of four quality-of-service classes (p % 4), so they run
    // concurrently. Each one enqueues 400 blocks onto the same serial queue.
    Queue::global(kinds[p % 4]).async([&, p] {
      for (int i = 0; i < kBlocksEach; ++i) {
        serial.async([&, p, i] {
          // inside counts blocks currently running. A nonzero value before the increment means two
          // blocks overlapped.
          if (inside.fetch_add(1) != 0) ++overlaps;
          // Blocks from one producer must run in the order it enqueued them, even when they are
          // interleaved with other producers' blocks.
          if (lastSeen[p] != i - 1) ++outOfOrder;
          lastSeen[p] = i;
          ++executed;
          inside.fetch_sub(1);
        });
      }
      ++producersDone;
    });
  }
  // producersDone only shows that every block was enqueued, not that it ran. The sync that follows
  // waits behind all of them, so seen is 8 × 400 = 3200 when the queue is correct.
  ASSERT_TRUE(runMainUntil([&] { return producersDone.load() == kProducers; }));
  int seen = 0;
  // executed is read inside a block of the serial queue, so the read itself does not race with the
  // blocks that write it.
  serial.sync([&] { seen = executed; });

  EXPECT_EQ(seen, kProducers * kBlocksEach);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(outOfOrder, 0);
}

// How `sync` is reached: directly from the main thread, or from inside another queue's block.
struct SyncCase {
  const char* name;
  std::function<Queue()> target;
  // Runs the body where the case calls `sync` from; returns when the body has run.
  std::function<void(const std::function<void()>&)> caller;
};

void PrintTo(const SyncCase& c, std::ostream* os) {
  *os << c.name;
}

void callFromMainThread(const std::function<void()>& body) {
  body();
}

// The caller pumps the main loop while it waits, rather than blocking. In the main-queue case, a
// sync onto main from the other queue can only finish while the main thread runs its loop.
void callFromQueue(const Queue& queue, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  queue.async([&] {
    body();
    done = true;
  });
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
}

class SyncOrderTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncOrderTest, SyncRunsAfterEarlierBlocksAndBeforeLaterOnes) {
  const SyncCase& c = GetParam();
  const Queue queue = c.target();
  Log log;
  std::vector<int> atReturn;
  bool currentInside = false;
  c.caller([&] {
    queue.async([&] { log.add(1); });
    queue.async([&] { log.add(2); });
    queue.sync([&] {
      log.add(3);
      currentInside = queue.isCurrent();
    });
    // This snapshot is taken right after sync returns. It must already hold 1, 2 and 3, and must
    // not yet hold 4, which is enqueued afterwards.
    atReturn = log.values();
    queue.async([&] { log.add(4); });
  });
  // Block 4 is asynchronous, so the test pumps until it has run before checking the full log.
  ASSERT_TRUE(runMainUntil([&] { return log.values().size() == 4; }));

  EXPECT_EQ(atReturn, (std::vector<int>{1, 2, 3})) << "sync returned before its block ran";
  EXPECT_EQ(log.values(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(currentInside);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, SyncOrderTest,
    ::testing::Values(SyncCase{"SerialFromMainThread",
                               [] { return Queue::serial("com.tessary.tests.sync"); },
                               callFromMainThread},
                      SyncCase{"SerialFromGlobalQueue",
                               [] { return Queue::serial("com.tessary.tests.sync"); },
                               [](const auto& body) { callFromQueue(Queue::global(), body); }},
                      SyncCase{"SerialFromAnotherSerialQueue",
                               [] { return Queue::serial("com.tessary.tests.sync"); },
                               [](const auto& body) {
                                 callFromQueue(Queue::serial("com.tessary.tests.caller"), body);
                               }},
                      SyncCase{"MainFromGlobalQueue", [] { return Queue::main(); },
                               [](const auto& body) {
                                 // Syncing onto main from a utility queue works only because
                                 // callFromQueue keeps pumping the main loop meanwhile.
                                 callFromQueue(Queue::global(QualityOfService::utility), body);
                               }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(DispatchQueueTest, NestedSyncKeepsEveryQueueOnTheStackCurrent) {
  const Queue outer = Queue::serial("com.tessary.tests.outer");
  const Queue inner = Queue::serial("com.tessary.tests.inner");
  bool outerInInner = false;
  bool innerInInner = false;
  bool innerAfter = true;
  bool mainInInner = true;
  std::atomic<bool> done{false};
  outer.async([&] {
    inner.sync([&] {
      outerInInner = outer.isCurrent();
      innerInInner = inner.isCurrent();
      // The main queue is not current on a pool thread, even inside nested syncs.
      mainInInner = Queue::main().isCurrent();
      inner.assertCurrent();
      outer.assertCurrent();
    });
    // Once inner's sync returns, inner is no longer current on this thread, though outer still is.
    innerAfter = inner.isCurrent();
    done = true;
  });
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  EXPECT_TRUE(outerInInner);
  EXPECT_TRUE(innerInInner);
  EXPECT_FALSE(mainInInner);
  EXPECT_FALSE(innerAfter);
}

struct CurrentCase {
  const char* name;
  std::function<Queue()> queue;
  bool viaSync;
};

void PrintTo(const CurrentCase& c, std::ostream* os) {
  *os << c.name;
}

class AssertCurrentTest : public ::testing::TestWithParam<CurrentCase> {};

TEST_P(AssertCurrentTest, PassesOnTheQueueAndIsFalseElsewhere) {
  const Queue queue = GetParam().queue();
  const Queue other = Queue::serial("com.tessary.tests.other");
  std::atomic<bool> done{false};
  bool current = false;
  bool otherCurrent = true;
  const auto body = [&] {
    queue.assertCurrent();  // aborts the test process when wrong
    current = queue.isCurrent();
    otherCurrent = other.isCurrent();
    done = true;
  };
  if (GetParam().viaSync) {
    queue.sync(body);
  } else {
    queue.async(body);
  }
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  EXPECT_TRUE(current);
  EXPECT_FALSE(otherCurrent);
  // The main queue is left out because this check runs on the main thread, where the main queue
  // can still count as current.
  if (!(queue == Queue::main())) {
    EXPECT_FALSE(queue.isCurrent()) << "current outside its blocks";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Queues, AssertCurrentTest,
    ::testing::Values(
        CurrentCase{"SerialAsync", [] { return Queue::serial("com.tessary.tests.a"); }, false},
        CurrentCase{"SerialSync", [] { return Queue::serial("com.tessary.tests.a"); }, true},
        CurrentCase{"GlobalAsync", [] { return Queue::global(); }, false},
        CurrentCase{"GlobalSync", [] { return Queue::global(QualityOfService::background); }, true},
        CurrentCase{"MainAsync", [] { return Queue::main(); }, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(DispatchQueueDeathTest, AssertCurrentAbortsOffTheQueueNamingIt) {
  const Queue state = Queue::serial("com.tessary.tests.state");
  // The abort message names the queue whose assertion failed, in quotes, both from the main thread
  // and from another queue's block.
  EXPECT_DEATH(state.assertCurrent(), "queue \"com.tessary.tests.state\"");
  EXPECT_DEATH(
      {
        std::atomic<bool> done{false};
        Queue::serial("com.tessary.tests.elsewhere").async([&] {
          state.assertCurrent();
          done = true;
        });
        runMainUntil([&] { return done.load(); });
      },
      "com.tessary.tests.state");
}

TEST(DispatchQueueDeathTest, SyncOntoTheCurrentQueueAborts) {
  const Queue state = Queue::serial("com.tessary.tests.self");
  const Queue other = Queue::serial("com.tessary.tests.between");
  // A sync onto the queue already running is reported as a deadlock, both directly and through
  // another queue in between.
  EXPECT_DEATH(state.sync([&] { state.sync([] {}); }), "deadlock");
  EXPECT_DEATH(state.sync([&] { other.sync([&] { state.sync([] {}); }); }), "deadlock");
  // A sync onto the main queue from the main thread also aborts, and the message names the main
  // queue.
  EXPECT_DEATH(Queue::main().sync([] {}), "com.apple.main-thread");
}

TEST(DispatchQueueTest, CancelledWorkItemsNeverRun) {
  const Queue serial = Queue::serial("com.tessary.tests.cancel");
  Gate blocker;
  std::atomic<int> ran{0};
  std::atomic<bool> drained{false};
  // The blocker holds the serial queue, so both cancellations happen before the cancelled item
  // reaches the front.
  serial.async([&] { blocker.wait(); });
  const auto cancelled = WorkItem::make([&] { ran += 100; });
  const auto kept = WorkItem::make([&] { ran += 1; });
  serial.async(cancelled);
  serial.async(kept);
  const auto cancelledOnMain = WorkItem::make([&] { ran += 100; });
  // The main-queue item cannot run before runMainUntil pumps the loop, which happens only after it
  // is cancelled.
  Queue::main().async(cancelledOnMain);
  cancelled->cancel();
  cancelledOnMain->cancel();
  blocker.open();
  serial.async([&] { drained = true; });

  ASSERT_TRUE(runMainUntil([&] { return drained.load(); }));
  // Only kept ran, giving 1. Any cancelled item that ran would add 100.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(cancelled->isCancelled());
  EXPECT_FALSE(kept->isCancelled());
}

TEST(DispatchQueueTest, BlockedSyncCallersDoNotStarveThePool) {
  // More callers than cores, and more than the pool runs at once, all block in `sync` on a busy
  // queue; the block that frees it is queued after them and only runs if the pool grows.
  const int callers = 80;
  const Queue busy = Queue::serial("com.tessary.tests.busy");
  Gate release;
  std::atomic<bool> releasedInTime{false};
  std::atomic<int> synced{0};
  busy.async([&] { releasedInTime = release.wait(); });
  for (int i = 0; i < callers; ++i) {
    // busy is captured by value, so the handle lives as long as each block. Each of the 80 blocks
    // holds a pool thread inside sync.
    Queue::global().async([&synced, busy] { busy.sync([&] { ++synced; }); });
  }
  // This block is queued on the global queue behind all 80 blocked callers. It only runs if the
  // pool adds threads beyond those that are blocked.
  Queue::global().async([&] { release.open(); });

  // The bound is 30 seconds here rather than the default, to give the pool time to grow.
  ASSERT_TRUE(runMainUntil([&] { return synced.load() == callers; }, 30));
  // This confirms that the busy block saw the gate open rather than timing out after its 10-second
  // bound.
  EXPECT_TRUE(releasedInTime.load());
}

TEST(DispatchQueueTest, SerialQueueWithoutHandlesLivesUntilDrained) {
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> done{false};
  {
    // The only handle goes out of scope while 102 blocks are still pending. The queue must keep
    // itself alive until they have all run.
    const Queue temporary = Queue::serial("com.tessary.tests.temporary");
    temporary.async([&] { gate.wait(); });
    for (int i = 0; i < 100; ++i) temporary.async([&] { ++ran; });
    temporary.async([&] { done = true; });
  }
  // The gate opens only after the handle is gone, so all the counted blocks run on a queue that
  // has no handle.
  gate.open();
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  EXPECT_EQ(ran.load(), 100);
}

TEST(DispatchQueueTest, MainQueueRunsOnTheMainThreadWhenTheMainLoopRuns) {
  ASSERT_TRUE(isMainThread());
  std::atomic<bool> onMain{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> backgroundIsMain{true};
  Queue::global().async([&] {
    backgroundIsMain = isMainThread();
    Queue::main().async([&] {
      onMain = isMainThread() && Queue::main().isCurrent();
      ran = true;
    });
  });
  ASSERT_TRUE(runMainUntil([&] { return ran.load(); }));
  EXPECT_TRUE(onMain.load());
  EXPECT_FALSE(backgroundIsMain.load());
}

TEST(DispatchQueueTest, QueueHandlesDescribeTheirQueue) {
  const Queue serial = Queue::serial("com.tessary.tests.named", QualityOfService::userInitiated);
  EXPECT_EQ(serial.label(), "com.tessary.tests.named");
  EXPECT_EQ(serial.qualityOfService(), QualityOfService::userInitiated);
  // A copy equals its source. Two serial queues with the same label are different queues. Global
  // queues are equal per quality of service, and the default global queue is the standard one.
  EXPECT_TRUE(serial == Queue(serial));
  EXPECT_FALSE(serial == Queue::serial("com.tessary.tests.named"));
  EXPECT_TRUE(Queue::global(QualityOfService::utility) == Queue::global(QualityOfService::utility));
  EXPECT_FALSE(Queue::global(QualityOfService::utility) == Queue::global());
  EXPECT_EQ(Queue::global().qualityOfService(), QualityOfService::standard);
  EXPECT_TRUE(Queue::main() == Queue::main());
}

TEST(DispatchQueueTest, DueDelayedWorkRunsWithoutAManualClock) {
  std::atomic<bool> ran{false};
  // The deadline is now, so the item is due at once and must run on the real clock with no manual
  // clock installed.
  Queue::serial("com.tessary.tests.due").asyncAfter(platform::dispatch::Time::now(), [&] {
    ran = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return ran.load(); }));
}

// The timer thread sleeps until its earliest deadline; work due sooner must still wake it.
TEST(DispatchQueueTest, DueDelayedWorkRunsWhileLaterWorkWaits) {
  const auto later = platform::dispatch::WorkItem::make([] {});
  // An item due in an hour makes the timer thread sleep until then. It is cancelled at the end so
  // it never runs later in the process.
  Queue::global().asyncAfter(platform::dispatch::Time::after(3600), later);
  std::atomic<bool> ran{false};
  Queue::serial("com.tessary.tests.sooner").asyncAfter(platform::dispatch::Time::now(), [&] {
    ran = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return ran.load(); }));
  later->cancel();
}

}  // namespace
