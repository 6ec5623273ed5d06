// The push SDK's failures: one numeric code per failure, grouped by hundreds (1000s configuration,
// 1100s permission, 1200s network, 1300s data, 1400s rejected requests, 1500 server, 1600s
// device, 1900s general, 7001 a token request already running). Descriptions are the texts that
// reach the user.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Error.h"

namespace pulvane {

enum class PulvaneError : std::int64_t {
  notConfigured = 1000,
  invalidConfiguration = 1001,
  invalidURL = 1002,
  permissionDenied = 1100,
  permissionNotDetermined = 1101,
  pushNotSupported = 1102,
  networkError = 1200,
  invalidResponse = 1201,
  noData = 1202,
  badRequest = 1400,
  unauthorized = 1401,
  forbidden = 1403,
  notFound = 1404,
  validationFailed = 1422,
  serverError = 1500,
  httpError = 1999,
  encodingError = 1300,
  decodingError = 1301,
  dataCorrupted = 1302,
  invalidDeviceToken = 1600,
  deviceRegistrationFailed = 1601,
  deviceUpdateFailed = 1602,
  unknownError = 1900,
  cancelled = 1901,
  timeout = 1902,
  registrationInProgress = 7001,
};

// Every case, in declaration order.
inline constexpr std::array<PulvaneError, 26> kAllPulvaneErrors = {
    PulvaneError::notConfigured,
    PulvaneError::invalidConfiguration,
    PulvaneError::invalidURL,
    PulvaneError::permissionDenied,
    PulvaneError::permissionNotDetermined,
    PulvaneError::pushNotSupported,
    PulvaneError::networkError,
    PulvaneError::invalidResponse,
    PulvaneError::noData,
    PulvaneError::badRequest,
    PulvaneError::unauthorized,
    PulvaneError::forbidden,
    PulvaneError::notFound,
    PulvaneError::validationFailed,
    PulvaneError::serverError,
    PulvaneError::httpError,
    PulvaneError::encodingError,
    PulvaneError::decodingError,
    PulvaneError::dataCorrupted,
    PulvaneError::invalidDeviceToken,
    PulvaneError::deviceRegistrationFailed,
    PulvaneError::deviceUpdateFailed,
    PulvaneError::unknownError,
    PulvaneError::cancelled,
    PulvaneError::timeout,
    PulvaneError::registrationInProgress,
};

// Domain of the error object in which a PulvaneError crosses a selector boundary.
inline constexpr std::string_view kPulvaneErrorDomain = "PulvaneSDK.PulvaneError";
// Domain and user-info key of the explicit `nsError` form.
inline constexpr std::string_view kPulvaneSDKErrorDomain = "PulvaneSDKErrorDomain";
inline constexpr std::string_view kPulvaneErrorCodeKey = "PulvaneErrorCode";

constexpr std::int64_t errorCode(PulvaneError error) {
  return static_cast<std::int64_t>(error);
}

// The case with this code; empty for any number that is not one of the 26 codes.
std::optional<PulvaneError> pulvaneErrorFromCode(std::int64_t code);

// The Simplified Chinese description of the code.
std::string_view errorDescription(PulvaneError error);

// The explicit error object: domain "PulvaneSDKErrorDomain", the code, and user info holding the
// localized description and "PulvaneErrorCode" (an integer).
platform::Error nsError(PulvaneError error);

// The form at selector boundaries: domain "PulvaneSDK.PulvaneError", the code and the localized
// description.
platform::Error toBoundaryError(PulvaneError error);
// Reads a boundary error back: an error object of that domain with a known code is that error.
std::optional<PulvaneError> pulvaneErrorFrom(const platform::Error& error);

constexpr bool isConfigurationError(PulvaneError e) {
  return errorCode(e) >= 1000 && errorCode(e) <= 1099;
}
constexpr bool isPermissionError(PulvaneError e) {
  return errorCode(e) >= 1100 && errorCode(e) <= 1199;
}
// Failures worth registering again later: transport (1200s), rejected requests (1400s) and server
// (1500s) failures.
constexpr bool isNetworkRelated(PulvaneError e) {
  return (errorCode(e) >= 1200 && errorCode(e) <= 1299) ||
         (errorCode(e) >= 1400 && errorCode(e) <= 1599);
}
constexpr bool isDataError(PulvaneError e) {
  return errorCode(e) >= 1300 && errorCode(e) <= 1399;
}
constexpr bool isDeviceError(PulvaneError e) {
  return errorCode(e) >= 1600 && errorCode(e) <= 1699;
}

// The text an error contributes where a log message ends with it: "PulvaneError(<code>)", e.g.
// "PulvaneError(1200)". Log messages carry the code rather than a case name; the description is
// reserved for users.
std::string toString(PulvaneError error);
std::ostream& operator<<(std::ostream& out, PulvaneError error);

// Any error the SDK meets: its own, or a foreign error object (transport, decoding...).
using AnyError = std::variant<PulvaneError, platform::Error>;

// The error's user-facing text: the description of a PulvaneError, else the object's localized
// description.
std::string localizedDescription(const AnyError& error);

}  // namespace pulvane
