// Switches the platform clock between real time and a test's manual time. Only the manual test
// clock uses this; everything else reads the clock through Clock.h.
#pragma once

namespace platform::detail {

// The steady clock in seconds, whatever the platform clock currently reads.
double realUptimeSeconds();

bool manualClockActive();
// From now on the platform clock reads `uptime`, and the wall clock `uptime + dateMinusUptime`.
void installManualClock(double uptime, double dateMinusUptime);
void setManualUptime(double uptime);
void setManualDateMinusUptime(double dateMinusUptime);
double manualDateMinusUptime();
void removeManualClock();

}  // namespace platform::detail
