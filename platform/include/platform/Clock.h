// The one time source for dates, dispatch deadlines and run-loop timers. Tests replace it with a
// manual clock (see ManualClock) so that timers run without waiting for real time.
#pragma once

#include "platform/Value.h"

namespace platform {

// Wall-clock time now.
Date currentDate();
// Monotonic seconds since an arbitrary origin; deadlines are measured on this scale.
double uptimeSeconds();

}  // namespace platform
