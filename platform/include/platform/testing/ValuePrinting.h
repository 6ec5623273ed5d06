// Readable values in test failures: GoogleTest finds this printer next to `Value`.
#pragma once

#include <ostream>

#include "platform/Value.h"

namespace platform {
inline void PrintTo(const Value& value, std::ostream* out) {
  *out << value.debugDescription();
}
}  // namespace platform
