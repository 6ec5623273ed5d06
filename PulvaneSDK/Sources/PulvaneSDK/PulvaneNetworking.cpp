/*
 * Turns SDK requests into HTTP calls and their responses into typed results. buildRequest checks
 * the configuration, URL, headers and JSON body, and returns either a ready request or the first
 * failure. send runs the request on a lazily created session and moves the outcome to the main
 * queue. readCommon, shared by both response readers, maps transport errors and HTTP statuses to
 * PulvaneError values. Device registration and update then decode the body and retry transient
 * failures with growing delays, while statistics only check the status. The configuration and
 * session are shared state behind `mutex_`.
 */
#include "PulvaneSDK/PulvaneNetworking.h"

#include <cmath>
#include <cstdio>

#include "PulvaneSDK/PulvaneErrorHandler.h"
#include "PulvaneSDK/PulvaneLogger.h"
#include "platform/Dispatch.h"
#include "platform/JsonDecoding.h"
#include "platform/Text.h"

namespace pulvane {

using platform::Data;
using platform::HTTPURLResponse;

using platform::text::isValidUTF8;

namespace {

// The server's validation message is appended to this prefix; when the body is not UTF-8, this
// text also stands in for the body.
constexpr std::string_view kValidationFallback = "请求参数验证失败";

// A view over the bytes without copying them, valid only while `data` lives; it does not check
// that the bytes are UTF-8.
std::string_view textOf(const Data& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The body as text for log lines: empty when it is not UTF-8.
std::string loggableText(const Data& data) {
  const auto text = textOf(data);
  return isValidUTF8(text) ? std::string(text) : std::string();
}

// A decoding error as log lines show it: the decoder's description and what failed.
std::string decodingDescription(const platform::Error& error) {
  std::string text = error.localizedDescription();
  if (const auto* debug = error.userInfo().find(std::string_view("NSDebugDescription"))) {
    if (const auto* detail = debug->asString()) text += " (" + *detail + ")";
  }
  return text;
}

// Compact UTF-8 JSON; nothing when a string in it is not UTF-8.
std::optional<std::string> encode(const RequestBody& body) {
  try {
    return std::visit([](const auto& record) { return record.toJSON().dump(); }, body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// "1.0", "2.0", "4.0".
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// Only transient failures are retried: a transport error, a 5xx status or a timeout. Any 4xx,
// decoding or configuration failure completes at once.
bool isRetriedByDeviceRequests(PulvaneError error) {
  return error == PulvaneError::networkError || error == PulvaneError::serverError ||
         error == PulvaneError::timeout;
}

// The server's message from a 422 body, and the failure it makes.
PulvaneError validationFailure(const Data& body) {
  // A JSON body is tried first as the standard envelope and then as a bare error body; the first
  // that decodes supplies the message.
  if (const auto json = platform::json_decoding::parse(textOf(body), nullptr)) {
    if (const auto envelope = APIResponse<Empty>::fromJSON(*json)) {
      return PulvaneErrorHandler::validationError(envelope->message);
    }
    if (const auto errorBody = ErrorResponse::fromJSON(*json)) {
      return PulvaneErrorHandler::validationError(errorBody->message);
    }
  }
  // For a non-JSON body "oops", the message becomes the prefix, ": ", and "oops".
  const std::string text =
      isValidUTF8(textOf(body)) ? std::string(textOf(body)) : std::string(kValidationFallback);
  PULVANE_LOG_ERROR("验证错误响应解析失败: " + text);
  return PulvaneErrorHandler::validationError(std::string(kValidationFallback) + ": " + text);
}

// What both readings share: a failure, or the status of a response with a body.
struct Readable {
  // `body` refers into the caller's data, so a Readable must not outlive the arguments given to
  // readCommon.
  std::int64_t status;
  const Data& body;
};

std::variant<Readable, PulvaneError> readCommon(const std::optional<Data>& data,
                                                const std::optional<HTTPURLResponse>& response,
                                                const std::optional<platform::Error>& error) {
  // The checks run in a fixed order: a transport error wins even when a response came, and a
  // missing response comes before missing data. So a 204 without data still fails with noData.
  if (error) {
    PULVANE_LOG_ERROR("网络请求失败: " + error->localizedDescription());
    return PulvaneErrorHandler::mapError(*error);
  }
  if (!response) return PulvaneError::invalidResponse;
  if (!data) return PulvaneError::noData;
  PULVANE_LOG_DEBUG("API响应: HTTP " + std::to_string(response->statusCode));
  PULVANE_LOG_DEBUG("响应体: " + loggableText(*data));
  const std::int64_t status = response->statusCode;
  if (status >= 200 && status <= 299) return Readable{status, *data};
  switch (status) {
    case 400:
      return PulvaneError::badRequest;
    case 401:
      return PulvaneError::unauthorized;
    case 403:
      return PulvaneError::forbidden;
    case 422:
      return validationFailure(*data);
    default:
      // For example, 404 gives httpError and 503 gives serverError, which device requests retry.
      return status >= 500 && status <= 599 ? PulvaneError::serverError : PulvaneError::httpError;
  }
}

}  // namespace

std::string_view httpMethodText(HTTPMethod method) {
  switch (method) {
    case HTTPMethod::get:
      return "GET";
    case HTTPMethod::post:
      return "POST";
    case HTTPMethod::put:
      return "PUT";
    case HTTPMethod::del:
      return "DELETE";
  }
  // Reached only by a value outside the enumerators, which falls back to POST.
  return "POST";
}

// The failures come in a fixed order: configuration, then URL, then headers, then body encoding. A
// request without a body gets no httpBody, though it still carries the JSON content type.
BuiltRequest buildRequest(const std::optional<PulvaneConfig>& config, std::string_view url,
                          HTTPMethod method, const std::optional<RequestBody>& body) {
  if (!config) return PulvaneError::notConfigured;
  auto parsed = platform::URL::fromString(url);
  if (!parsed) return PulvaneError::invalidURL;
  platform::URLRequest request(std::move(*parsed));
  request.timeoutInterval = PulvaneNetworking::kRequestTimeout;
  request.httpMethod = std::string(httpMethodText(method));
  request.setValue("application/json", "Content-Type");
  request.setValue("PulvaneSDK/" + std::string(kPulvaneSDKVersion), "User-Agent");
  request.setValue(config->appKey(), "X-App-Key");
  // A key with a line break would add header lines or split the request.
  if (!request.headers.areSendable()) return PulvaneError::invalidConfiguration;
  if (body) {
    const auto encoded = encode(*body);
    if (!encoded) return PulvaneError::encodingError;
    request.httpBody = Data(encoded->begin(), encoded->end());
  }
  return request;
}

std::shared_ptr<PulvaneNetworking> PulvaneNetworking::make() {
  return std::shared_ptr<PulvaneNetworking>(new PulvaneNetworking());
}

void PulvaneNetworking::updateConfig(PulvaneConfig config) {
  // The copy is built before locking, so the lock covers only the pointer swap; readers keep the
  // old configuration alive through their own shared_ptr.
  auto replacement = std::make_shared<const PulvaneConfig>(std::move(config));
  std::lock_guard lock(mutex_);
  config_ = std::move(replacement);
}

// Returns a copy, so callers never hold the lock or see a later update in the middle of a request.
std::optional<PulvaneConfig> PulvaneNetworking::config() const {
  std::lock_guard lock(mutex_);
  if (!config_) return std::nullopt;
  return *config_;
}

std::shared_ptr<platform::URLSession> PulvaneNetworking::session() {
  std::lock_guard lock(mutex_);
  // The session is created once, under the lock, with the SDK's timeouts; later calls get the same
  // instance.
  if (!session_) {
    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    configuration.timeoutIntervalForRequest = kSessionRequestTimeout;
    configuration.timeoutIntervalForResource = kSessionResourceTimeout;
    session_ = platform::URLSession::make(configuration);
  }
  return session_;
}

void PulvaneNetworking::registerDevice(std::string token, DeviceInfo deviceInfo,
                                       DeviceCompletion completion) {
  performDeviceRegistration(std::move(token), std::move(deviceInfo), kDeviceRequestRetries,
                            std::move(completion));
}

// Takes the same path as registerDevice, including the URL, the POST method and the retries, so
// the server receives both as a registration.
void PulvaneNetworking::updateDevice(std::string token, DeviceInfo deviceInfo,
                                     DeviceCompletion completion) {
  performDeviceRegistration(std::move(token), std::move(deviceInfo), kDeviceRequestRetries,
                            std::move(completion));
}

void PulvaneNetworking::reportStatistics(std::vector<StatisticsEvent> events,
                                         std::string deviceToken, EmptyCompletion completion) {
  // Each event is reported with its type as text; an empty event list still sends a request with
  // an empty list.
  const auto config = this->config();
  if (!config) return completion(EmptyResult::failure(PulvaneError::notConfigured));
  StatisticsReportRequest body{std::move(deviceToken), {}};
  body.statistics.reserve(events.size());
  for (const auto& event : events) {
    body.statistics.push_back(
        StatisticsEventReport{event.pushLogID, event.dedupKey,
                              std::string(statisticsEventTypeText(event.event)), event.timestamp});
  }
  performRequest(config, config->statisticsURL(), HTTPMethod::post, std::move(body),
                 std::move(completion));
}

void PulvaneNetworking::performDeviceRegistration(std::string token, DeviceInfo deviceInfo,
                                                  int retriesLeft, DeviceCompletion completion) {
  // The configuration is read again on each attempt, so a retry uses whatever updateConfig stored
  // since the last one.
  const auto config = this->config();
  if (!config) return completion(DeviceResult::failure(PulvaneError::notConfigured));
  auto built = buildRequest(config, config->deviceRegistrationURL(), HTTPMethod::post,
                            DeviceRegistrationRequest(token, deviceInfo));
  // Failures found while building the request reach the completion on the calling thread and are
  // never retried.
  if (const auto* early = std::get_if<PulvaneError>(&built)) {
    return completion(DeviceResult::failure(*early));
  }
  send(std::get<platform::URLRequest>(std::move(built)),
       [self = shared_from_this(), token = std::move(token), deviceInfo = std::move(deviceInfo),
        retriesLeft, completion = std::move(completion)](const TaskReport& report) mutable {
         auto result = handleDeviceResponse(report.data, report.response, report.error);
         self->retryRegistrationIfNeeded(std::move(result), retriesLeft, std::move(token),
                                         std::move(deviceInfo), std::move(completion));
       });
}

void PulvaneNetworking::performRequest(const std::optional<PulvaneConfig>& config,
                                       std::string_view url, HTTPMethod method,
                                       const std::optional<RequestBody>& body,
                                       EmptyCompletion completion) {
  auto built = buildRequest(config, url, method, body);
  if (const auto* early = std::get_if<PulvaneError>(&built)) {
    return completion(EmptyResult::failure(*early));
  }
  send(std::get<platform::URLRequest>(std::move(built)),
       [completion = std::move(completion)](const TaskReport& report) {
         completion(handleEmptyResponse(report.data, report.response, report.error));
       });
}

// `onMain` always runs on the main queue, even for transport errors.
void PulvaneNetworking::send(platform::URLRequest request, OnMain onMain) {
  // Bodies are logged as raw text; requests without a body are not logged at all.
  if (request.httpBody) {
    PULVANE_LOG_DEBUG("API请求: " + request.httpMethod + " " + request.url.absoluteString());
    PULVANE_LOG_DEBUG("请求体: " + std::string(textOf(*request.httpBody)));
  }
  // The task holds the client and `onMain` until it ends; nothing cancels it. Its handler runs
  // on the session's delegate queue, which keeps the order in which tasks ended, and moves the
  // report to the main queue unchanged.
  const auto task = session()->dataTask(
      std::move(request), [self = shared_from_this(), onMain = std::move(onMain)](
                              auto data, auto response, auto error) mutable {
        platform::dispatch::Queue::main().async(
            [onMain = std::move(onMain),
             report = TaskReport{std::move(data), std::move(response), std::move(error)}] {
              onMain(report);
            });
      });
  task->resume();
}

void PulvaneNetworking::retryRegistrationIfNeeded(DeviceResult result, int retriesLeft,
                                                  std::string token, DeviceInfo deviceInfo,
                                                  DeviceCompletion completion) {
  const auto error = result.error();
  // The completion gets the original result, with its last error when the retries are used up.
  if (!error || !isRetriedByDeviceRequests(*error) || retriesLeft <= 0) {
    return completion(std::move(result));
  }
  // The delay doubles with each attempt: with kDeviceRequestRetries of 3, retriesLeft 3, 2 and 1
  // give 2^0, 2^1 and 2^2, so 1.0, 2.0 and 4.0 seconds.
  const double delay = std::pow(2.0, kDeviceRequestRetries - retriesLeft);
  PULVANE_LOG_WARNING("设备注册失败，" + secondsText(delay) + "秒后重试: " + toString(*error));
  // The wait runs on the main queue; the captured `self` keeps the client alive until the retry
  // starts.
  platform::dispatch::Queue::main().asyncAfter(
      platform::dispatch::Time::after(delay),
      [self = shared_from_this(), token = std::move(token), deviceInfo = std::move(deviceInfo),
       retriesLeft, completion = std::move(completion)]() mutable {
        self->performDeviceRegistration(std::move(token), std::move(deviceInfo), retriesLeft - 1,
                                        std::move(completion));
      });
}

DeviceResult PulvaneNetworking::handleDeviceResponse(const std::optional<Data>& data,
                                                     const std::optional<HTTPURLResponse>& response,
                                                     const std::optional<platform::Error>& error) {
  const auto common = readCommon(data, response, error);
  if (const auto* failure = std::get_if<PulvaneError>(&common)) {
    return DeviceResult::failure(*failure);
  }
  const auto& body = std::get<Readable>(common).body;

  // Holds the JSON parse error, or the envelope's decoding error, for the log line and as the
  // start of the bare attempt's error.
  platform::Error envelopeError;
  const auto json = platform::json_decoding::parse(textOf(body), &envelopeError);
  if (json) {
    if (auto envelope = APIResponse<DeviceResponseInfo>::fromJSON(*json, &envelopeError)) {
      // An envelope that decodes without data is a failure; the bare form is not tried then.
      if (!envelope->data) {
        PULVANE_LOG_WARNING("API响应数据为空");
        return DeviceResult::failure(PulvaneError::decodingError);
      }
      PULVANE_LOG_DEBUG("API响应解析成功 - Code: " + std::to_string(envelope->code) +
                        ", Message: " + envelope->message);
      return DeviceResult::success(std::move(*envelope->data));
    }
  }
  PULVANE_LOG_DEBUG("标准API格式解析失败，尝试直接解析: " + decodingDescription(envelopeError));
  // Starting from the envelope error means a body that is not JSON at all still logs the parse
  // failure.
  platform::Error bareError = envelopeError;
  if (json) {
    // Accepts a body that is the device information itself, without the envelope.
    if (auto bare = DeviceResponseInfo::fromJSON(*json, &bareError)) {
      return DeviceResult::success(std::move(*bare));
    }
  }
  PULVANE_LOG_ERROR("JSON解析失败: " + decodingDescription(bareError));
  return DeviceResult::failure(PulvaneError::decodingError);
}

EmptyResult PulvaneNetworking::handleEmptyResponse(const std::optional<Data>& data,
                                                   const std::optional<HTTPURLResponse>& response,
                                                   const std::optional<platform::Error>& error) {
  const auto common = readCommon(data, response, error);
  if (const auto* failure = std::get_if<PulvaneError>(&common)) {
    return EmptyResult::failure(*failure);
  }
  // Any 2xx with data succeeds; the body is never decoded.
  return EmptyResult::success({});
}

}  // namespace pulvane
