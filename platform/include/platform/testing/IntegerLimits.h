// The extremes of the integer types a value can hold, named once for the tests that probe them.
#pragma once

#include <cstdint>
#include <limits>

namespace platform::testing {

inline constexpr auto kUInt64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();

}  // namespace platform::testing
