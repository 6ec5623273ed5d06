// The entry of every test executable: the thread that runs the tests is the main thread, so the
// main queue and the main run loop behave as in the application.
#include <gtest/gtest.h>

#include "platform/Dispatch.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests start a fresh process: forking one with worker threads running is unsafe.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::dispatch::adoptMainThread();
  return RUN_ALL_TESTS();
}
