#include "platform/Dispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/Activity.h"
#include "dispatch/Confinement.h"
#include "dispatch/Deadlines.h"
#include "dispatch/DelayedWork.h"
#include "dispatch/InlineDelivery.h"
#include "dispatch/RunLoopState.h"
#include "dispatch/WorkerPool.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"

namespace platform::detail {

void failConfinement(const char* what, const char* kind, const std::string& label) {
  std::fprintf(stderr, "dispatch: %s (%s \"%s\")\n", what, kind, label.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::detail

namespace platform::dispatch {

namespace {

std::atomic<std::thread::id> mainThreadId{};

[[noreturn]] void fail(const char* what, const std::string& label) {
  platform::detail::failConfinement(what, "queue", label);
}

// A serial queue gives its worker back to the pool after this many blocks in a row, so one busy
// queue cannot keep the others waiting when the pool is at its limit.
constexpr int kDrainBatch = 32;

}  // namespace

Time Time::now() {
  return Time{uptimeSeconds()};
}

// MARK: - WorkItem

struct WorkItem::State {
  Block block;
  std::atomic<bool> cancelled{false};
  // Deadlines the item waits for, so that cancelling drops it from the timer's list at once
  // rather than leaving it there until its deadline (idle time-outs are re-armed and cancelled
  // far more often than they fire).
  std::mutex mutex;
  std::vector<std::uint64_t> delayedIds;
};

WorkItem::WorkItem(Block block) : state_(std::make_shared<State>()) {
  state_->block = std::move(block);
}

void WorkItem::perform() {
  {
    // Any deadline left is stale or soon will be; they need not be dropped by a later cancel.
    std::lock_guard lock(state_->mutex);
    state_->delayedIds.clear();
  }
  if (!state_->cancelled.load() && state_->block) state_->block();
}

void WorkItem::cancel() {
  // Dropping the delayed entry may release the last owner of this item; keep the state.
  const auto state = state_;
  state->cancelled.store(true);
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(state->mutex);
    ids.swap(state->delayedIds);
  }
  for (const auto id : ids) platform::detail::DelayedWork::shared().remove(id);
}

void WorkItem::waitsForDeadline(std::uint64_t delayedId) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      state_->delayedIds.push_back(delayedId);
      return;
    }
  }
  // Cancelled while it was being added.
  platform::detail::DelayedWork::shared().remove(delayedId);
}

bool WorkItem::isCancelled() const {
  return state_->cancelled.load();
}

// MARK: - Queues

namespace detail {

class QueueImpl : public std::enable_shared_from_this<QueueImpl> {
 public:
  enum class Kind { main, global, serial };

  QueueImpl(Kind queueKind, std::string queueLabel, QualityOfService queueQos)
      : kind(queueKind), label(std::move(queueLabel)), qos(queueQos) {}

  void async(Block block, std::shared_ptr<WorkItem> work);
  // Queues the block on an idle serial queue without handing it to a worker, and returns true:
  // the caller then owns the queue and must run it with `runClaimed()`. Otherwise like `async`.
  bool asyncClaiming(Block block);
  void runClaimed() { drain(); }
  void sync(const Block& block);
  bool isCurrent() const;

  const Kind kind;
  const std::string label;
  const QualityOfService qos;

 private:
  // Hands a serial queue to a `sync` caller once the blocks queued before it have run.
  struct SyncTurn {
    std::mutex mutex;
    std::condition_variable changed;
    bool granted = false;

    void grant() {
      {
        std::lock_guard lock(mutex);
        granted = true;
      }
      changed.notify_all();
    }
    void wait() {
      const platform::detail::WorkerPool::Blocking blocking;
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return granted; });
    }
  };

  struct Item {
    Block block;
    std::shared_ptr<WorkItem> work;
    std::shared_ptr<SyncTurn> turn;
  };

  void runItem(Item& item);
  void executeCounted(Item& item);
  void scheduleDrain();
  void drain();
  void endSync();

  std::mutex mutex_;
  std::deque<Item> items_;
  // A drain is scheduled or running, or a `sync` caller holds the queue.
  bool active_ = false;
};

namespace {

// The queues whose blocks the calling thread is running, innermost last; nested `sync` calls
// stack up here.
thread_local std::vector<const QueueImpl*> currentQueues;

class CurrentScope {
 public:
  explicit CurrentScope(const QueueImpl* queue) { currentQueues.push_back(queue); }
  ~CurrentScope() { currentQueues.pop_back(); }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
};

}  // namespace

bool QueueImpl::isCurrent() const {
  if (kind == Kind::main) return isMainThread();
  return std::find(currentQueues.begin(), currentQueues.end(), this) != currentQueues.end();
}

void QueueImpl::runItem(Item& item) {
  CurrentScope scope(this);
  if (item.work) {
    item.work->perform();
  } else if (item.block) {
    item.block();
  }
}

void QueueImpl::executeCounted(Item& item) {
  runItem(item);
  item = Item{};  // captures go before the work counts as done
  platform::detail::Activity::workDone();
}

void QueueImpl::async(Block block, std::shared_ptr<WorkItem> work) {
  Item item{std::move(block), std::move(work), nullptr};
  switch (kind) {
    case Kind::main:
      platform::detail::RunLoopAccess::state(RunLoop::main())
          ->post([self = shared_from_this(), item = std::move(item)]() mutable {
            self->runItem(item);
          });
      return;
    case Kind::global:
      platform::detail::Activity::workQueued();
      platform::detail::WorkerPool::shared().submit(
          [self = shared_from_this(), item = std::move(item)]() mutable {
            self->executeCounted(item);
          });
      return;
    case Kind::serial: {
      platform::detail::Activity::workQueued();
      bool schedule = false;
      {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        if (!active_) {
          active_ = true;
          schedule = true;
        }
      }
      if (schedule) scheduleDrain();
      return;
    }
  }
}

bool QueueImpl::asyncClaiming(Block block) {
  if (kind != Kind::serial) {
    async(std::move(block), nullptr);
    return false;
  }
  platform::detail::Activity::workQueued();
  bool claimed = false;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{std::move(block), nullptr, nullptr});
    if (!active_) {
      active_ = true;
      claimed = true;
    }
  }
  return claimed;
}

void QueueImpl::scheduleDrain() {
  // The task owns the queue, so a queue whose last handle is gone lives until it is drained.
  platform::detail::WorkerPool::shared().submit([self = shared_from_this()] { self->drain(); });
}

void QueueImpl::drain() {
  for (int ran = 0; ran < kDrainBatch; ++ran) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        active_ = false;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    if (item.turn) {
      // The queue now belongs to the waiting `sync` caller until its block returns.
      item.turn->grant();
      return;
    }
    executeCounted(item);
  }
  scheduleDrain();
}

void QueueImpl::endSync() {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      active_ = false;
    } else {
      schedule = true;
    }
  }
  if (schedule) scheduleDrain();
}

void QueueImpl::sync(const Block& block) {
  if (isCurrent()) fail("sync called from the queue it waits for would deadlock", label);
  switch (kind) {
    case Kind::global: {
      CurrentScope scope(this);
      block();
      return;
    }
    case Kind::main: {
      // The block belongs on the main thread; the caller waits for it there.
      auto turn = std::make_shared<SyncTurn>();
      std::exception_ptr failure;
      platform::detail::RunLoopAccess::state(RunLoop::main())->post([this, &block, &failure, turn] {
        try {
          CurrentScope scope(this);
          block();
        } catch (...) {
          failure = std::current_exception();
        }
        turn->grant();
      });
      turn->wait();
      if (failure) std::rethrow_exception(failure);
      return;
    }
    case Kind::serial: {
      // Like the platform, the block runs on the calling thread once the queue is ours. The
      // queue must outlive the hand-back even if the block drops the caller's last handle.
      const auto keepAlive = shared_from_this();
      std::shared_ptr<SyncTurn> turn;
      {
        std::lock_guard lock(mutex_);
        if (active_) {
          turn = std::make_shared<SyncTurn>();
          items_.push_back(Item{nullptr, nullptr, turn});
        } else {
          active_ = true;
        }
      }
      if (turn) turn->wait();
      struct Release {
        QueueImpl& queue;
        ~Release() { queue.endSync(); }
      } release{*this};
      CurrentScope scope(this);
      block();
      return;
    }
  }
}

struct QueueAccess {
  static const std::shared_ptr<QueueImpl>& impl(const Queue& queue) { return queue.impl_; }
};

namespace {

// Whether an `InlineDrainScope` is open on this thread, and the queues it has claimed.
thread_local bool drainScopeOpen = false;
thread_local std::vector<std::shared_ptr<QueueImpl>> claimedQueues;

}  // namespace

InlineDrainScope::InlineDrainScope() {
  if (drainScopeOpen) return;
  outermost_ = true;
  drainScopeOpen = true;
}

InlineDrainScope::~InlineDrainScope() {
  if (!outermost_) return;
  // Blocks run here may claim further queues; they join the list and run in turn. Each claimed
  // queue runs one batch at most and then passes to a worker, so this thread is not held long.
  for (std::size_t next = 0; next < claimedQueues.size(); ++next) {
    const auto queue = std::move(claimedQueues[next]);
    queue->runClaimed();
  }
  claimedQueues.clear();
  drainScopeOpen = false;
}

void deliver(const Queue& queue, Block block) {
  const auto& impl = QueueAccess::impl(queue);
  if (!drainScopeOpen) {
    impl->async(std::move(block), nullptr);
    return;
  }
  if (impl->asyncClaiming(std::move(block))) claimedQueues.push_back(impl);
}

}  // namespace detail

using detail::QueueImpl;

Queue Queue::main() {
  static const auto& impl = *new std::shared_ptr<QueueImpl>(std::make_shared<QueueImpl>(
      QueueImpl::Kind::main, "com.apple.main-thread", QualityOfService::userInteractive));
  return Queue(impl);
}

Queue Queue::global(QualityOfService qos) {
  static const auto& queues = *new std::array<std::shared_ptr<QueueImpl>, 5>{
      std::make_shared<QueueImpl>(QueueImpl::Kind::global, "com.apple.root.background-qos",
                                  QualityOfService::background),
      std::make_shared<QueueImpl>(QueueImpl::Kind::global, "com.apple.root.utility-qos",
                                  QualityOfService::utility),
      std::make_shared<QueueImpl>(QueueImpl::Kind::global, "com.apple.root.default-qos",
                                  QualityOfService::standard),
      std::make_shared<QueueImpl>(QueueImpl::Kind::global, "com.apple.root.user-initiated-qos",
                                  QualityOfService::userInitiated),
      std::make_shared<QueueImpl>(QueueImpl::Kind::global, "com.apple.root.user-interactive-qos",
                                  QualityOfService::userInteractive),
  };
  return Queue(queues.at(static_cast<std::size_t>(qos)));
}

Queue Queue::serial(std::string label, QualityOfService qos) {
  return Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::serial, std::move(label), qos));
}

void Queue::async(Block block) const {
  impl_->async(std::move(block), nullptr);
}

void Queue::async(std::shared_ptr<WorkItem> item) const {
  if (item) impl_->async(nullptr, std::move(item));
}

void Queue::sync(const Block& block) const {
  impl_->sync(block);
}

void Queue::asyncAfter(Time deadline, Block block) const {
  platform::detail::DelayedWork::shared().add(deadline.uptime,
                                              [impl = impl_, block = std::move(block)]() mutable {
                                                impl->async(std::move(block), nullptr);
                                              });
}

void Queue::asyncAfter(Time deadline, std::shared_ptr<WorkItem> item) const {
  if (!item || item->isCancelled()) return;
  const auto id = platform::detail::DelayedWork::shared().add(
      deadline.uptime, [impl = impl_, item]() mutable { impl->async(nullptr, std::move(item)); });
  item->waitsForDeadline(id);
}

bool Queue::isCurrent() const {
  return impl_->isCurrent();
}

void Queue::assertCurrent() const {
  if (!impl_->isCurrent()) fail("expected to run on this queue", impl_->label);
}

const std::string& Queue::label() const {
  return impl_->label;
}

QualityOfService Queue::qualityOfService() const {
  return impl_->qos;
}

// MARK: - TimerSource

struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
  explicit State(Queue q) : queue(std::move(q)) {}

  // With `mutex` held: puts the next firing on the clock, replacing any earlier one.
  void armLocked() {
    disarmLocked();
    if (!resumed || cancelled || !scheduled) return;
    const std::uint64_t armedGeneration = ++generation;
    armedId = platform::detail::DelayedWork::shared().add(
        deadline, [weak = weak_from_this(), armedGeneration] {
          if (auto self = weak.lock()) self->fire(armedGeneration);
        });
  }

  void disarmLocked() {
    if (armedId == 0) return;
    platform::detail::DelayedWork::shared().remove(armedId);
    armedId = 0;
  }

  void fire(std::uint64_t firedGeneration) {
    std::lock_guard lock(mutex);
    if (cancelled || firedGeneration != generation) return;
    armedId = 0;
    if (interval > 0) {
      // Missed firings collapse into this one, as on the platform.
      deadline = platform::detail::nextRepeatingDeadline(deadline, interval, uptimeSeconds());
      armLocked();
    } else {
      scheduled = false;
    }
    // A firing whose handler has not run yet absorbs this one.
    if (firePending) return;
    firePending = true;
    queue.async([self = shared_from_this()] { self->deliver(); });
  }

  void deliver() {
    std::shared_ptr<const Block> current;
    {
      std::lock_guard lock(mutex);
      firePending = false;
      if (cancelled) return;
      current = handler;
    }
    if (current && *current) (*current)();
  }

  void cancel() {
    std::shared_ptr<const Block> dropped;  // released outside the lock
    std::lock_guard lock(mutex);
    if (cancelled) return;
    cancelled = true;
    disarmLocked();
    dropped = std::move(handler);
  }

  Queue queue;
  std::mutex mutex;
  std::shared_ptr<const Block> handler;
  bool resumed = false;
  bool cancelled = false;
  bool scheduled = false;
  bool firePending = false;
  double deadline = 0;
  double interval = 0;
  std::uint64_t generation = 0;
  std::uint64_t armedId = 0;
};

TimerSource::TimerSource(Queue queue) : state_(std::make_shared<State>(std::move(queue))) {}

std::shared_ptr<TimerSource> TimerSource::make(Queue queue) {
  return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

void TimerSource::schedule(Time deadline, double interval) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->deadline = deadline.uptime;
  state_->interval = interval;
  state_->scheduled = true;
  state_->armLocked();
}

void TimerSource::setEventHandler(Block handler) {
  auto replacement = std::make_shared<const Block>(std::move(handler));
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->handler.swap(replacement);
}

void TimerSource::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->resumed || state_->cancelled) return;
  state_->resumed = true;
  state_->armLocked();
}

void TimerSource::cancel() {
  state_->cancel();
}

bool TimerSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// Like the platform's timer sources, one that nobody holds any more stops firing.
TimerSource::~TimerSource() {
  state_->cancel();
}

// MARK: - Timeout

// The lock only makes the destructor and the queries safe on other threads; on the queue it is
// never contended.
struct Timeout::State : std::enable_shared_from_this<Timeout::State> {
  State(Queue q, Block h) : queue(std::move(q)), handler(std::move(h)) {}

  // With `mutex` held: a firing waits for `moment`, replacing one that waits for a later one.
  void waitLocked(double moment) {
    if (waiting) waiting->cancel();
    waiting = WorkItem::make([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->fired();
    });
    waitingUntil = moment;
    queue.asyncAfter(Time{moment}, waiting);
  }

  void stopLocked() {
    due.reset();
    if (waiting) waiting->cancel();
    waiting.reset();
  }

  // On the queue, for the item that was waiting; a replaced or cancelled one never runs.
  void fired() {
    {
      std::lock_guard lock(mutex);
      waiting.reset();
      if (!due) return;
      if (uptimeSeconds() < *due) {
        waitLocked(*due);
        return;
      }
      due.reset();
    }
    // Not guarded: it is set once, and the owner may destroy the time-out from inside it.
    if (handler) handler();
  }

  const Queue queue;
  const Block handler;
  mutable std::mutex mutex;
  std::optional<double> due;
  std::shared_ptr<WorkItem> waiting;
  double waitingUntil = 0;
};

Timeout::Timeout(Queue queue, Block handler)
    : state_(std::make_shared<State>(std::move(queue), std::move(handler))) {}

Timeout::~Timeout() {
  std::lock_guard lock(state_->mutex);
  state_->stopLocked();
}

void Timeout::restart(double seconds) {
  state_->queue.assertCurrent();
  std::lock_guard lock(state_->mutex);
  const double due = uptimeSeconds() + seconds;
  state_->due = due;
  if (state_->waiting && state_->waitingUntil <= due) return;
  state_->waitLocked(due);
}

void Timeout::cancel() {
  state_->queue.assertCurrent();
  std::lock_guard lock(state_->mutex);
  state_->stopLocked();
}

bool Timeout::isScheduled() const {
  std::lock_guard lock(state_->mutex);
  return state_->due.has_value();
}

std::optional<Time> Timeout::deadline() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->due) return std::nullopt;
  return Time{*state_->due};
}

// MARK: - Main thread

bool isMainThread() {
  return mainThreadId.load() == std::this_thread::get_id();
}

void adoptMainThread() {
  mainThreadId.store(std::this_thread::get_id());
}

}  // namespace platform::dispatch
