/*
 * Holds the process-wide counters behind Activity. `busy` counts blocks queued but not finished,
 * `epoch` rises on every queue and post, and `waiters` counts live Waiting objects. Notifiers skip
 * the mutex and the broadcast whenever no waiter is registered.
 */
#include "dispatch/Activity.h"

#include <atomic>

namespace platform::detail {

namespace {

struct Shared {
  std::atomic<std::int64_t> busy{0};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<int> waiters{0};
  std::mutex mutex;
  std::condition_variable condition;
};

Shared& shared() {
  // Never destroyed: worker threads may still report while the process exits.
  static Shared& instance = *new Shared;
  return instance;
}

void notifyWaiters() {
  Shared& s = shared();
  if (s.waiters.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard lock(s.mutex); }
  s.condition.notify_all();
}

}  // namespace

void Activity::workQueued() {
  shared().busy.fetch_add(1, std::memory_order_seq_cst);
  shared().epoch.fetch_add(1, std::memory_order_seq_cst);
}

void Activity::workDone() {
  // fetch_sub returns the previous count, so only the drop to zero wakes waiters.
  if (shared().busy.fetch_sub(1, std::memory_order_seq_cst) == 1) notifyWaiters();
}

void Activity::posted() {
  shared().epoch.fetch_add(1, std::memory_order_seq_cst);
  notifyWaiters();
}

void Activity::changed() {
  notifyWaiters();
}

std::uint64_t Activity::epoch() {
  return shared().epoch.load(std::memory_order_seq_cst);
}

std::int64_t Activity::busy() {
  return shared().busy.load(std::memory_order_seq_cst);
}

std::mutex& Activity::mutex() {
  return shared().mutex;
}

std::condition_variable& Activity::condition() {
  return shared().condition;
}

Activity::Waiting::Waiting() {
  shared().waiters.fetch_add(1, std::memory_order_seq_cst);
}

Activity::Waiting::~Waiting() {
  shared().waiters.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace platform::detail
