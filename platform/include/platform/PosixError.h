// Errors of the operating system's calls, in the POSIX domain with the errno code.
#pragma once

#include <string_view>

#include "platform/Error.h"

namespace platform {

inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// The error for errno value `code`, with the system's description of it ("Address already in
// use") as its localized description.
Error posixError(int code);

}  // namespace platform
