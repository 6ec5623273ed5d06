#pragma once

#include <pthread.h>

#include <string>

namespace platform::detail {

// Names the calling thread for debuggers and sanitizer reports (the kernel keeps 15 characters).
inline void setCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace platform::detail
