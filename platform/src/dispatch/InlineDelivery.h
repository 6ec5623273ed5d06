// Lets the thread that produces a serial queue's work run that queue itself while the queue is
// idle, instead of handing every event to a worker thread: the networking thread delivers socket
// events this way. The queue stays serial (the delivering thread owns it exactly as a worker
// would) and keeps its order; only the thread that runs its blocks changes. Private to
// platform/src.
#pragma once

#include "platform/Dispatch.h"

namespace platform::dispatch::detail {

// While one exists on a thread, `deliver` on that thread may claim idle serial queues; the
// scope runs the claimed queues when it ends. Create it before taking any lock that the queues'
// blocks may take, so that it ends after those locks are released. Nested scopes defer to the
// outermost.
class InlineDrainScope {
 public:
  InlineDrainScope();
  ~InlineDrainScope();
  InlineDrainScope(const InlineDrainScope&) = delete;
  InlineDrainScope& operator=(const InlineDrainScope&) = delete;

 private:
  bool outermost_ = false;
};

// Like `queue.async(block)`, except that inside an `InlineDrainScope` an idle serial queue is
// run by this thread when the scope ends. Safe to call with locks held: nothing runs here.
void deliver(const Queue& queue, Block block);

}  // namespace platform::dispatch::detail
