/*
 * Turns PulvaneError codes into their texts and error objects and reads codes back. Two
 * error-object forms exist: nsError uses the "PulvaneSDKErrorDomain" domain, and toBoundaryError
 * uses kPulvaneErrorDomain. pulvaneErrorFrom recognises only the boundary domain, so it never maps
 * an nsError object back. localizedDescription picks the text for either side of an AnyError.
 */
#include "PulvaneSDK/PulvaneError.h"

#include <ostream>

namespace pulvane {

std::optional<PulvaneError> pulvaneErrorFromCode(std::int64_t code) {
  // This is a linear scan of the 26 cases, so 1403 gives forbidden, while 1402 or 1098 give
  // nothing.
  for (PulvaneError error : kAllPulvaneErrors) {
    if (errorCode(error) == code) return error;
  }
  return std::nullopt;
}

std::string_view errorDescription(PulvaneError error) {
  switch (error) {
    case PulvaneError::notConfigured:
      return "SDK未配置，请先调用configure方法";
    case PulvaneError::invalidConfiguration:
      return "SDK配置无效";
    case PulvaneError::invalidURL:
      return "URL格式无效";
    case PulvaneError::permissionDenied:
      return "用户拒绝了推送通知权限";
    case PulvaneError::permissionNotDetermined:
      return "推送通知权限未确定";
    case PulvaneError::pushNotSupported:
      return "设备不支持推送通知";
    case PulvaneError::networkError:
      return "网络连接失败";
    case PulvaneError::invalidResponse:
      return "服务器响应格式无效";
    case PulvaneError::noData:
      return "服务器未返回数据";
    case PulvaneError::badRequest:
      return "请求参数错误";
    case PulvaneError::unauthorized:
      return "App Key无效或已过期";
    case PulvaneError::forbidden:
      return "访问被禁止，请检查应用权限";
    case PulvaneError::notFound:
      return "请求的资源不存在";
    case PulvaneError::validationFailed:
      return "请求数据验证失败";
    case PulvaneError::serverError:
      return "服务器内部错误";
    case PulvaneError::httpError:
      return "HTTP请求失败";
    case PulvaneError::encodingError:
      return "数据编码失败";
    case PulvaneError::decodingError:
      return "数据解码失败";
    case PulvaneError::dataCorrupted:
      return "数据已损坏";
    case PulvaneError::invalidDeviceToken:
      return "设备Token无效";
    case PulvaneError::deviceRegistrationFailed:
      return "设备注册失败";
    case PulvaneError::deviceUpdateFailed:
      return "设备信息更新失败";
    case PulvaneError::unknownError:
      return "未知错误";
    case PulvaneError::cancelled:
      return "操作已取消";
    case PulvaneError::timeout:
      return "操作超时";
    case PulvaneError::registrationInProgress:
      return "另一个注册流程正在进行，请稍后重试";
  }
  // Only reachable through a cast of a number that is not a case.
  return "未知错误";
}

// The code appears twice: as the error object's code and as an integer under "PulvaneErrorCode" in
// the user info.
platform::Error nsError(PulvaneError error) {
  platform::Dictionary userInfo;
  userInfo.set(std::string(platform::kLocalizedDescriptionKey),
               std::string(errorDescription(error)));
  userInfo.set(std::string(kPulvaneErrorCodeKey), errorCode(error));
  return platform::Error(std::string(kPulvaneSDKErrorDomain), errorCode(error),
                         std::move(userInfo));
}

platform::Error toBoundaryError(PulvaneError error) {
  return platform::Error::withDescription(std::string(kPulvaneErrorDomain), errorCode(error),
                                          std::string(errorDescription(error)));
}

std::optional<PulvaneError> pulvaneErrorFrom(const platform::Error& error) {
  // Only the domain and code are checked; the description stored in the object is not compared.
  if (error.domain() != kPulvaneErrorDomain) return std::nullopt;
  return pulvaneErrorFromCode(error.code());
}

std::string toString(PulvaneError error) {
  // The log text carries the number, not the description, so serverError prints
  // "PulvaneError(1500)".
  return "PulvaneError(" + std::to_string(errorCode(error)) + ")";
}

std::ostream& operator<<(std::ostream& out, PulvaneError error) {
  return out << toString(error);
}

std::string localizedDescription(const AnyError& error) {
  if (const auto* own = std::get_if<PulvaneError>(&error)) {
    return std::string(errorDescription(*own));
  }
  // This branch is reached only when the variant holds the other alternative, a platform::Error.
  return std::get<platform::Error>(error).localizedDescription();
}

}  // namespace pulvane
