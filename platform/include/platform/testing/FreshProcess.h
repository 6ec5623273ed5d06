// Runs a test body in a re-run of the test binary (a death-test child), so that process-wide
// state (the shared manager, the system's stand-ins, user defaults) starts new. The child's
// failures are written to its standard error, which the parent shows when the child fails.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace platform::testing {

inline void inFreshProcess(const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          body();
        }
        int failures = 0;
        for (int i = 0; i < results.size(); ++i) {
          const auto& result = results.GetTestPartResult(i);
          if (!result.failed()) continue;
          ++failures;
          std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                       result.line_number(), result.message());
        }
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace platform::testing
