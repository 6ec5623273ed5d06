// How objects confined to one queue or thread report a call from elsewhere: one message naming
// the place, then abort. Callers check first, so a call from the right place costs only that
// check.
#pragma once

#include <string>

namespace platform::detail {

// Prints "dispatch: <what> (<kind> "<label>")" and aborts.
[[noreturn]] void failConfinement(const char* what, const char* kind, const std::string& label);

}  // namespace platform::detail
