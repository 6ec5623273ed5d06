// The push SDK's client of the push service's REST API: device registration, device-information
// update and the statistics report, each a JSON POST under the configured base URL.
//
// Operations may be called on any thread. A failure found before anything is sent (no
// configuration, a URL that does not parse, a body that cannot be encoded) completes at once on
// the calling thread; every other outcome arrives on the main queue. Registration and update are
// retried after network, server and time-out failures, 1, 2 and 4 seconds later (platform clock),
// so they are sent at most four times; their completion runs once, with the last outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "PulvaneSDK/PulvaneConfig.h"
#include "PulvaneSDK/PulvaneDevice.h"
#include "PulvaneSDK/PulvaneError.h"
#include "PulvaneSDK/PulvaneNetworkingRecords.h"
#include "PulvaneSDK/StatisticsEvent.h"
#include "platform/URLSession.h"

namespace pulvane {

// The outcome of a request: a value, or the failure.
template <typename Value>
class PulvaneResult {
 public:
  static PulvaneResult success(Value value) { return PulvaneResult(std::move(value)); }
  static PulvaneResult failure(PulvaneError error) { return PulvaneResult(error); }

  bool isSuccess() const { return std::holds_alternative<Value>(outcome_); }
  // Nothing on failure.
  const Value* value() const { return std::get_if<Value>(&outcome_); }
  // Nothing on success.
  std::optional<PulvaneError> error() const {
    if (const auto* failure = std::get_if<PulvaneError>(&outcome_)) return *failure;
    return std::nullopt;
  }

 private:
  explicit PulvaneResult(Value value) : outcome_(std::move(value)) {}
  explicit PulvaneResult(PulvaneError error) : outcome_(error) {}
  std::variant<Value, PulvaneError> outcome_;
};

// A device request's outcome: the service's record of the device.
using DeviceResult = PulvaneResult<DeviceResponseInfo>;
// The outcome of a request that hands back no value.
using EmptyResult = PulvaneResult<std::monostate>;

enum class HTTPMethod { get, post, put, del };
// "GET", "POST", "PUT", "DELETE".
std::string_view httpMethodText(HTTPMethod method);

// The body records a request may carry, encoded as compact JSON.
using RequestBody = std::variant<DeviceRegistrationRequest, StatisticsReportRequest>;

// A request ready to send, or the failure that keeps it from being sent.
using BuiltRequest = std::variant<platform::URLRequest, PulvaneError>;

// Builds one request of the client, without I/O or logging: the URL parsed from `url` (made by
// the configuration's `urlFor`, so nothing in it is escaped), the method, the JSON, agent and
// application-key headers, the time-out and the encoded body. Fails with 1000 without a
// configuration, 1002 when the URL text does not parse, 1001 when the application key would
// break the header block (CR, LF or NUL) and 1300 when the body cannot be encoded (text that is
// not UTF-8).
BuiltRequest buildRequest(const std::optional<PulvaneConfig>& config, std::string_view url,
                          HTTPMethod method, const std::optional<RequestBody>& body);

class PulvaneNetworking : public std::enable_shared_from_this<PulvaneNetworking> {
 public:
  using DeviceCompletion = std::function<void(DeviceResult result)>;
  using EmptyCompletion = std::function<void(EmptyResult result)>;

  // Every request's own time-out, and the session's time-outs (seconds).
  static constexpr double kRequestTimeout = 60;
  static constexpr double kSessionRequestTimeout = 30;
  static constexpr double kSessionResourceTimeout = 60;
  // Retries of a registration or update after its first send.
  static constexpr int kDeviceRequestRetries = 3;

  // A client without configuration. Make it shared: requests in flight hold it.
  static std::shared_ptr<PulvaneNetworking> make();

  PulvaneNetworking(const PulvaneNetworking&) = delete;
  PulvaneNetworking& operator=(const PulvaneNetworking&) = delete;

  // Replaces the configuration; requests already sent keep theirs, later retries use the new one.
  void updateConfig(PulvaneConfig config);
  std::optional<PulvaneConfig> config() const;

  // POST "apps/<appId>/devices" with the token and the device information.
  void registerDevice(std::string token, DeviceInfo deviceInfo, DeviceCompletion completion);
  // The same request, for a device-information update.
  void updateDevice(std::string token, DeviceInfo deviceInfo, DeviceCompletion completion);
  // POST "apps/<appId>/push/statistics/report" with one entry per event; not retried.
  void reportStatistics(std::vector<StatisticsEvent> events, std::string deviceToken,
                        EmptyCompletion completion);

  // The reading of a finished request, without I/O: the failure, or the device record from the
  // envelope or a bare record; a 422 body's message makes the validation failure.
  static DeviceResult handleDeviceResponse(const std::optional<platform::Data>& data,
                                           const std::optional<platform::HTTPURLResponse>& response,
                                           const std::optional<platform::Error>& error);
  static EmptyResult handleEmptyResponse(const std::optional<platform::Data>& data,
                                         const std::optional<platform::HTTPURLResponse>& response,
                                         const std::optional<platform::Error>& error);

 private:
  // What a data task reported: body, response and transport error, each as it came.
  struct TaskReport {
    std::optional<platform::Data> data;
    std::optional<platform::HTTPURLResponse> response;
    std::optional<platform::Error> error;
  };
  using OnMain = std::function<void(const TaskReport& report)>;

  PulvaneNetworking() = default;

  void performDeviceRegistration(std::string token, DeviceInfo deviceInfo, int retriesLeft,
                                 DeviceCompletion completion);
  // Sends a request read with the empty reading; `config` is the snapshot `url` was made from.
  void performRequest(const std::optional<PulvaneConfig>& config, std::string_view url,
                      HTTPMethod method, const std::optional<RequestBody>& body,
                      EmptyCompletion completion);
  // Logs and sends a built request. The session's delegate queue hands the task's report to the
  // main queue in one step, and `onMain` runs there.
  void send(platform::URLRequest request, OnMain onMain);
  void retryRegistrationIfNeeded(DeviceResult result, int retriesLeft, std::string token,
                                 DeviceInfo deviceInfo, DeviceCompletion completion);

  std::shared_ptr<platform::URLSession> session();

  mutable std::mutex mutex_;
  std::shared_ptr<const PulvaneConfig> config_;
  std::shared_ptr<platform::URLSession> session_;
};

}  // namespace pulvane
