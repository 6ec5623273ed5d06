/*
 * Reduces any AnyError to one PulvaneError and derives, from that single mapping, the user-facing
 * text, whether to retry and how long to wait. Because all three rely on mapError, a change there
 * changes every answer.
 */
#include "PulvaneSDK/PulvaneErrorHandler.h"

#include "PulvaneSDK/PulvaneLogger.h"

namespace pulvane {
namespace {

constexpr std::int64_t kURLErrorTimedOut = -1001;
constexpr std::int64_t kURLErrorBadURL = -1000;
constexpr std::int64_t kURLErrorCancelled = -999;

}  // namespace

PulvaneError PulvaneErrorHandler::mapError(const AnyError& error) {
  if (const auto* own = std::get_if<PulvaneError>(&error)) return *own;
  const auto& object = std::get<platform::Error>(error);
  // Boundary errors keep their own code; an object from any other domain with an unknown code
  // falls through to the checks below.
  if (auto own = pulvaneErrorFrom(object)) return *own;
  // Every non-URL foreign error, such as a decoding error object, becomes unknownError, so it is
  // neither retryable nor given a special message.
  if (object.domain() != platform::kURLErrorDomain) return PulvaneError::unknownError;
  switch (object.code()) {
    case kURLErrorTimedOut:
      return PulvaneError::timeout;
    case kURLErrorBadURL:
      return PulvaneError::invalidURL;
    case kURLErrorCancelled:
      return PulvaneError::cancelled;
    default:
      // Any other URL error code, for instance -1005, counts as a plain network failure.
      return PulvaneError::networkError;
  }
}

PulvaneError PulvaneErrorHandler::validationError(std::string_view message) {
  // The message is logged only when it is non-empty; the result is validationFailed either way.
  if (!message.empty()) PULVANE_LOG_ERROR("服务器错误: " + std::string(message));
  return PulvaneError::validationFailed;
}

PulvaneError PulvaneErrorHandler::mapEncodingError(const AnyError&) {
  return PulvaneError::encodingError;
}

PulvaneError PulvaneErrorHandler::mapDecodingError(const AnyError&) {
  return PulvaneError::decodingError;
}

std::string PulvaneErrorHandler::userMessage(const AnyError& error) {
  const PulvaneError mapped = mapError(error);
  // Five cases get advice-style texts; every other case reuses errorDescription.
  switch (mapped) {
    case PulvaneError::notConfigured:
      return "SDK未正确配置，请联系开发者";
    case PulvaneError::permissionDenied:
      return "请在设置中开启推送通知权限";
    case PulvaneError::networkError:
      return "网络连接失败，请检查网络设置";
    case PulvaneError::unauthorized:
      return "应用认证失败，请重新启动应用";
    case PulvaneError::serverError:
      return "服务暂时不可用，请稍后重试";
    default:
      return std::string(errorDescription(mapped));
  }
}

bool PulvaneErrorHandler::isRetryable(const AnyError& error) {
  // Only these three are retryable, so unauthorized (1401) is not retried even though
  // isNetworkRelated counts it.
  switch (mapError(error)) {
    case PulvaneError::networkError:
    case PulvaneError::serverError:
    case PulvaneError::timeout:
      return true;
    default:
      return false;
  }
}

double PulvaneErrorHandler::retryDelay(const AnyError& error) {
  // Errors that are not retryable still receive the default of 1.0 here.
  switch (mapError(error)) {
    case PulvaneError::networkError:
      return 2.0;
    case PulvaneError::serverError:
      return 10.0;
    case PulvaneError::timeout:
      return 5.0;
    default:
      return 1.0;
  }
}

}  // namespace pulvane
