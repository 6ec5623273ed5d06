// Time arithmetic shared by run loops, delayed work, timer sources, URL loading and the manual
// test clock: one conversion from seconds to the steady clock, and one rule for repeating timers
// that fell behind. Private to platform/src.
#pragma once

#include <chrono>

namespace platform::detail {

// The longest wait the steady clock is asked for: ten years. Absurd settings (a time-out of
// 1e300 seconds, infinity) would otherwise overflow it; a waiter that wakes early looks again.
inline constexpr double kLongestSteadyWait = 86400.0 * 3650;

// `seconds` clamped to 0 ... kLongestSteadyWait; NaN counts as 0.
double boundedSeconds(double seconds);
// `seconds` as a steady-clock duration, bounded like `boundedSeconds`.
std::chrono::steady_clock::duration steadyDuration(double seconds);
// The steady-clock moment `seconds` from now, clamped like `steadyDuration`.
std::chrono::steady_clock::time_point steadyDeadlineAfter(double seconds);

// The next deadline of a repeating timer that fires now for `deadline`: one `interval` later,
// or, when the timer fell behind, the first deadline on its grid after `now`, so that the
// firings it missed collapse into the one that runs now. `interval` must be above 0.
double nextRepeatingDeadline(double deadline, double interval, double now);

}  // namespace platform::detail
