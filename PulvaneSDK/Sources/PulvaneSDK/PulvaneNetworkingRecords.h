// The records exchanged with the push service's REST API. Each converts to and from JSON with its
// snake-case keys in field order. Decoding ignores members with other keys; a required member
// must be present with a value of its type (null fails); an optional one may be missing or null
// (both read as none) and is left out of the JSON when it is none.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PulvaneSDK/PulvaneDevice.h"
#include "platform/Error.h"

namespace pulvane {

// The body of a device registration and of a device-information update.
struct DeviceRegistrationRequest {
  std::string token;
  std::string bundleId;
  std::string platform;
  std::string channel;
  std::string pushEnvironment;
  std::string brand;
  std::string model;
  std::string systemVersion;
  std::string appVersion;
  std::string userAgent;

  // The token with the nine device strings.
  DeviceRegistrationRequest(std::string token, const DeviceInfo& deviceInfo);

  // All ten members, "token" and "bundle_id" first, empty strings as "".
  nlohmann::ordered_json toJSON() const;
};

// The service's record of a registered device. Callers read it; only decoding makes one.
class DeviceResponseInfo {
 public:
  static std::optional<DeviceResponseInfo> fromJSON(const nlohmann::json& json,
                                                    platform::Error* error = nullptr);
  nlohmann::ordered_json toJSON() const;

  std::int64_t id() const { return id_; }
  std::int64_t appId() const { return appId_; }
  const std::string& token() const { return token_; }
  const std::string& platform() const { return platform_; }
  const std::string& channel() const { return channel_; }
  const std::optional<std::string>& pushEnvironment() const { return pushEnvironment_; }
  const std::optional<std::string>& brand() const { return brand_; }
  const std::optional<std::string>& model() const { return model_; }
  const std::optional<std::string>& systemVersion() const { return systemVersion_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<std::string>& userAgent() const { return userAgent_; }
  std::int64_t status() const { return status_; }
  // The three times are the service's texts; nothing parses them.
  const std::optional<std::string>& lastSeen() const { return lastSeen_; }
  const std::string& createdAt() const { return createdAt_; }
  const std::string& updatedAt() const { return updatedAt_; }

  friend bool operator==(const DeviceResponseInfo&, const DeviceResponseInfo&) = default;

 private:
  DeviceResponseInfo() = default;

  std::int64_t id_ = 0;
  std::int64_t appId_ = 0;
  std::string token_;
  std::string platform_;
  std::string channel_;
  std::optional<std::string> pushEnvironment_;
  std::optional<std::string> brand_;
  std::optional<std::string> model_;
  std::optional<std::string> systemVersion_;
  std::optional<std::string> appVersion_;
  std::optional<std::string> userAgent_;
  std::int64_t status_ = 0;
  std::optional<std::string> lastSeen_;
  std::string createdAt_;
  std::string updatedAt_;
};

// A payload without fields: it encodes as {} and decoding accepts any value.
struct Empty {
  static std::optional<Empty> fromJSON(const nlohmann::json& json,
                                       platform::Error* error = nullptr);
  nlohmann::ordered_json toJSON() const;
  friend bool operator==(const Empty&, const Empty&) = default;
};

// The service's response envelope around a payload.
template <typename Payload>
struct APIResponse {
  std::int64_t code = 0;
  std::string message;
  std::optional<Payload> data;

  // Made for the two payloads the client reads: DeviceResponseInfo and Empty.
  static std::optional<APIResponse> fromJSON(const nlohmann::json& json,
                                             platform::Error* error = nullptr);
  nlohmann::ordered_json toJSON() const;
};

// The service's error body.
struct ErrorResponse {
  std::int64_t code = 0;
  std::string message;

  static std::optional<ErrorResponse> fromJSON(const nlohmann::json& json,
                                               platform::Error* error = nullptr);
  nlohmann::ordered_json toJSON() const;
};

// One reported click or open.
struct StatisticsEventReport {
  std::optional<std::uint64_t> pushLogId;
  std::optional<std::string> dedupKey;
  std::string event;           // "click" or "open"
  std::int64_t timestamp = 0;  // seconds since 1970

  static std::optional<StatisticsEventReport> fromJSON(const nlohmann::json& json,
                                                       platform::Error* error = nullptr);
  nlohmann::ordered_json toJSON() const;
  friend bool operator==(const StatisticsEventReport&, const StatisticsEventReport&) = default;
};

// The body of the statistics report.
struct StatisticsReportRequest {
  std::string deviceToken;
  std::vector<StatisticsEventReport> statistics;  // may be empty

  static std::optional<StatisticsReportRequest> fromJSON(const nlohmann::json& json,
                                                         platform::Error* error = nullptr);
  nlohmann::ordered_json toJSON() const;
};

namespace wire_decoding {
// Optional members, read the way the records read them: missing and null are none; a value of
// another type fails.
// Fails (empty outer optional) when the member holds something else than text.
std::optional<std::optional<std::string>> optionalString(const nlohmann::json& object,
                                                         const char* key, platform::Error* error);
// Accepts non-negative integers up to 2^64 - 1 and doubles with such an exact value.
std::optional<std::optional<std::uint64_t>> optionalUnsignedInteger(const nlohmann::json& object,
                                                                    const char* key,
                                                                    platform::Error* error);
}  // namespace wire_decoding

}  // namespace pulvane
