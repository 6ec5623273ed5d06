#include "platform/Clock.h"

#include <atomic>
#include <chrono>

#include "dispatch/ClockControl.h"

namespace platform {

namespace {

// Kept as separate atomics: a reader may mix an old date offset with a new uptime while a test
// moves the clock, which is harmless for the few tests that change the date mid-run.
std::atomic<bool> manualActive{false};
std::atomic<double> manualUptime{0};
std::atomic<double> manualDateOffset{0};

}  // namespace

Date currentDate() {
  if (manualActive.load(std::memory_order_acquire)) {
    return Date{manualUptime.load(std::memory_order_acquire) +
                manualDateOffset.load(std::memory_order_acquire)};
  }
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(sinceEpoch).count()};
}

double uptimeSeconds() {
  if (manualActive.load(std::memory_order_acquire)) {
    return manualUptime.load(std::memory_order_acquire);
  }
  return detail::realUptimeSeconds();
}

namespace detail {

double realUptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool manualClockActive() {
  return manualActive.load(std::memory_order_acquire);
}

void installManualClock(double uptime, double dateMinusUptime) {
  manualUptime.store(uptime, std::memory_order_release);
  manualDateOffset.store(dateMinusUptime, std::memory_order_release);
  manualActive.store(true, std::memory_order_release);
}

void setManualUptime(double uptime) {
  manualUptime.store(uptime, std::memory_order_release);
}

void setManualDateMinusUptime(double dateMinusUptime) {
  manualDateOffset.store(dateMinusUptime, std::memory_order_release);
}

double manualDateMinusUptime() {
  return manualDateOffset.load(std::memory_order_acquire);
}

void removeManualClock() {
  manualActive.store(false, std::memory_order_release);
}

}  // namespace detail

}  // namespace platform
