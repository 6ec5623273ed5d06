// A named thread that runs its own run loop until it is stopped: the one sanctioned way for a
// component to own a thread (the script runtime runs its JavaScript thread on one).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/RunLoop.h"

namespace platform {

class Thread {
 public:
  explicit Thread(std::string name);
  // Stops the loop and joins the thread.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread; its loop then runs until `stop()`. Calling it again does nothing.
  void start();
  // Runs the block on the thread, in order with other performs and the loop's timers. Blocks
  // performed before `start()` run once the thread is up.
  void perform(std::function<void()> block);
  // The thread's run loop; usable before `start()`.
  RunLoop& runLoop() { return loop_; }
  // Stops the loop after the block it is running and joins the thread. From the thread itself it
  // only asks the loop to stop. Call it from the owner (or the thread), not from two threads.
  void stop();

  bool isCurrent() const;
  // Aborts naming the thread when called from any other: for methods confined to this thread.
  void assertCurrent() const;
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  RunLoop loop_;
  std::thread thread_;
  // Shared with the thread, which may outlive this object when destroyed from inside it.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace platform
