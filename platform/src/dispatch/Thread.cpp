#include "platform/Thread.h"

#include "dispatch/Confinement.h"
#include "dispatch/RunLoopState.h"
#include "dispatch/ThreadName.h"

namespace platform {

Thread::Thread(std::string name)
    : name_(std::move(name)), loop_(detail::RunLoopAccess::make(detail::makeRunLoopState())) {}

Thread::~Thread() {
  stop();
  // Destroyed on its own thread: nobody else can join it.
  if (thread_.joinable()) thread_.detach();
}

void Thread::start() {
  if (thread_.joinable() || stopping_->load()) return;
  thread_ =
      std::thread([name = name_, loop = detail::RunLoopAccess::state(loop_), stopping = stopping_] {
        detail::setCurrentThreadName(name);
        detail::bindCurrentRunLoop(loop);
        // A stop that comes before the loop starts is kept by the loop, so this cannot miss it.
        while (!stopping->load()) loop->run(std::nullopt);
      });
}

void Thread::perform(std::function<void()> block) {
  loop_.perform(std::move(block));
}

void Thread::stop() {
  stopping_->store(true);
  loop_.stop();
  // The thread itself only asks; `thread_` may not even be assigned yet when a block performed
  // before `start()` stops it.
  if (isCurrent()) return;
  if (thread_.joinable()) thread_.join();
}

// Compares run loops rather than `thread_`, which `start()` may still be assigning while the
// thread already runs its first block.
bool Thread::isCurrent() const {
  return detail::RunLoopAccess::state(RunLoop::current()) == detail::RunLoopAccess::state(loop_);
}

void Thread::assertCurrent() const {
  if (!isCurrent()) detail::failConfinement("expected to run on this thread", "thread", name_);
}

}  // namespace platform
