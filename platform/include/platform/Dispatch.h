// Dispatch queues: the one way work moves between threads. Serial queues run one block at a time
// in submission order; global queues run blocks concurrently; the main queue runs on the main
// thread whenever the main run loop runs (or a test drains it). Delays and timers are measured on
// the platform clock, so a test's manual clock drives them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::dispatch {

using Block = std::function<void()>;

enum class QualityOfService { background, utility, standard, userInitiated, userInteractive };

// A point on the monotonic (uptime) scale of the platform clock.
struct Time {
  double uptime = 0;

  static Time now();
  // `seconds` from now.
  static Time after(double seconds) { return Time{now().uptime + seconds}; }
  Time operator+(double seconds) const { return Time{uptime + seconds}; }
  friend auto operator<=>(const Time&, const Time&) = default;
};

// A block that can be cancelled before it runs. Cancelling does not interrupt a running block.
class WorkItem {
 public:
  explicit WorkItem(Block block);
  static std::shared_ptr<WorkItem> make(Block block) {
    return std::make_shared<WorkItem>(std::move(block));
  }

  void perform();  // runs the block unless cancelled
  // An item waiting for a deadline (`asyncAfter`) is dropped from the wait at once.
  void cancel();
  bool isCancelled() const;

 private:
  friend class Queue;
  void waitsForDeadline(std::uint64_t delayedId);

  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {
class QueueImpl;
struct QueueAccess;
}  // namespace detail

// A handle to a queue; copies refer to the same queue. A serial queue lives until its last
// handle is gone and its pending work has run. All queues but the main one share one pool of
// worker threads, which grows while every worker is busy; quality of service is recorded, not
// used for scheduling.
class Queue {
 public:
  static Queue main();
  static Queue global(QualityOfService qos = QualityOfService::standard);
  static Queue serial(std::string label, QualityOfService qos = QualityOfService::standard);

  void async(Block block) const;
  void async(std::shared_ptr<WorkItem> item) const;
  // Runs the block on this queue and waits for it. As on the platform, a serial or global
  // queue's block runs on the calling thread once the queue is free; a main-queue block runs on
  // the main thread. Calling it from a serial queue or the main queue itself (also through
  // nested `sync` calls) is a programming error (it would deadlock) and aborts.
  void sync(const Block& block) const;
  // Runs the block on this queue once the platform clock reaches `deadline`.
  void asyncAfter(Time deadline, Block block) const;
  void asyncAfter(Time deadline, std::shared_ptr<WorkItem> item) const;

  // True while the calling thread runs a block of this queue, including a block that waits in
  // `sync` for another queue; for the main queue, true on the main thread.
  bool isCurrent() const;
  // Aborts with the queue's label when called elsewhere: catches wrong-thread calls in tests.
  void assertCurrent() const;

  const std::string& label() const;
  QualityOfService qualityOfService() const;

  friend bool operator==(const Queue& a, const Queue& b) { return a.impl_ == b.impl_; }

 private:
  explicit Queue(std::shared_ptr<detail::QueueImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::QueueImpl> impl_;
  friend class detail::QueueImpl;
  friend struct detail::QueueAccess;
};

// A timer source: fires its handler on its queue at the deadline and then every interval.
// Created suspended; `resume()` starts it. Cancelling stops it for good: after `cancel()` returns
// no handler starts (one already running finishes), and it may be called from the handler or
// any thread. Dropping the last handle cancels it. Firings missed while the handler was still
// pending collapse into one.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  static std::shared_ptr<TimerSource> make(Queue queue);

  // `interval` <= 0 fires once. Re-scheduling replaces the previous schedule.
  void schedule(Time deadline, double interval);
  void setEventHandler(Block handler);
  void resume();
  void cancel();
  bool isCancelled() const;

  ~TimerSource();

 private:
  struct State;
  explicit TimerSource(Queue queue);
  std::shared_ptr<State> state_;
};

// A restartable time-out that belongs to one queue: idle time-outs, start-up time-outs,
// back-offs. `restart` sets it to fire `seconds` from now and `cancel` stops it; when it fires,
// its handler runs on the queue. Restarting only moves the deadline: a firing already waiting for
// an earlier moment is kept and, when that comes, waits again for the rest, so a time-out re-armed
// before every read and send costs no new delayed work each time.
//
//   Timeout idle(queue, [weak = weak_from_this()] {
//     if (auto self = weak.lock()) self->close();
//   });
//   idle.restart(30);  // on `queue`, before every read and send
//
// `restart` and `cancel` must be called on the queue (checked); after `cancel` returns there, the
// handler does not run until the next `restart`. Destroying the time-out cancels it, on any thread.
// The handler must not own the time-out's owner (capture it weakly), or neither is ever released.
class Timeout {
 public:
  Timeout(Queue queue, Block handler);
  ~Timeout();
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  void restart(double seconds);
  void cancel();
  // Whether the handler is due to run, and when; any thread.
  bool isScheduled() const;
  std::optional<Time> deadline() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// True on the process's main thread: the thread that called `adoptMainThread()` (the process
// entry, or a test fixture).
bool isMainThread();
// Declares the calling thread the main thread. Called once by the process entry; tests call it
// from their fixture.
void adoptMainThread();

}  // namespace platform::dispatch
