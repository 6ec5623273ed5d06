#include "platform/PosixError.h"

#include <cstring>

namespace platform {

Error posixError(int code) {
  // strerror_r is the thread-safe form; the GNU variant may return a static text instead of
  // filling the buffer.
  char buffer[256] = {};
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return Error::withDescription(std::string(kPOSIXErrorDomain), code, description);
}

}  // namespace platform
