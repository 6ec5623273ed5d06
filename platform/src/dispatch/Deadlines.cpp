#include "dispatch/Deadlines.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::detail {

double boundedSeconds(double seconds) {
  return std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kLongestSteadyWait);
}

std::chrono::steady_clock::duration steadyDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(boundedSeconds(seconds)));
}

std::chrono::steady_clock::time_point steadyDeadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() + steadyDuration(seconds);
}

double nextRepeatingDeadline(double deadline, double interval, double now) {
  double next = deadline + interval;
  if (next <= now) {
    // Counted rather than stepped: a tiny interval after a long stall would take forever.
    next = deadline + (std::floor((now - deadline) / interval) + 1) * interval;
  }
  // Rounding, or an interval too small to move a deadline this large, must not leave the timer
  // due again at once.
  return next > now ? next : std::nextafter(now, std::numeric_limits<double>::infinity());
}

}  // namespace platform::detail
