/*
 * Reads the system clock as seconds since 1970 for dates, and a steady clock for uptime, whose
 * readings are only meaningful as differences.
 */
#include "platform/Clock.h"

#include <chrono>

namespace platform {

Date currentDate() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(sinceEpoch).count()};
}

double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform
