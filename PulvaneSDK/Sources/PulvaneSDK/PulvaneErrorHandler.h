// Turns foreign errors into PulvaneError codes and offers the retry policy and user-facing texts.
// Every operation accepts any error: a PulvaneError or a platform error object.
#pragma once

#include <string>
#include <string_view>

#include "PulvaneSDK/PulvaneError.h"

namespace pulvane {

class PulvaneErrorHandler {
 public:
  PulvaneErrorHandler() = delete;

  // A PulvaneError (also one carried in a "PulvaneSDK.PulvaneError" error object) unchanged;
  // URL-loading errors by code (-1001 timeout, -1000 invalidURL, -999 cancelled, else
  // networkError); any other error unknownError.
  static PulvaneError mapError(const AnyError& error);
  // Always validationFailed; a non-empty message is logged at ERROR first.
  static PulvaneError validationError(std::string_view message);
  static PulvaneError mapEncodingError(const AnyError& error);  // always encodingError
  static PulvaneError mapDecodingError(const AnyError& error);  // always decodingError
  // The text to show a user for the mapped error.
  static std::string userMessage(const AnyError& error);
  // True for network, server and time-out failures after mapping.
  static bool isRetryable(const AnyError& error);
  // Seconds to wait before retrying the mapped error.
  static double retryDelay(const AnyError& error);
};

}  // namespace pulvane
