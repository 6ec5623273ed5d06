/*
 * Converts the REST API records to and from JSON with nlohmann's library. Decoding walks a
 * record's members one by one through the platform's required readers and the two optional readers
 * below, stops at the first failure, stores that failure through the caller's error pointer when
 * one is given, and returns none. Encoding uses ordered_json, so keys come out in the order they
 * are inserted, and a none optional is left out, which decodes back as none. The envelope template
 * is defined here and instantiated for its two payloads.
 */
#include "PulvaneSDK/PulvaneNetworkingRecords.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/JsonDecoding.h"

namespace pulvane {

using namespace platform::json_decoding;

namespace {

// A null `out` is allowed: the failure is then dropped and only the empty result tells the caller.
void report(platform::Error* out, platform::Error error) {
  if (out) *out = std::move(error);
}

// Builds a corrupt-data decoding failure, e.g. type "String" and key "brand" give: Expected to
// decode String for "brand" but found another type.
platform::Error typeMismatch(const char* type, const char* key) {
  return decodingError(kCoderReadCorrupt, std::string("Expected to decode ") + type + " for \"" +
                                              key + "\" but found another type.");
}

// Writes nothing when none, so the key is absent rather than null.
void putOptional(nlohmann::ordered_json& json, const char* key,
                 const std::optional<std::string>& value) {
  if (value) json[key] = *value;
}

}  // namespace

// Any value, including null or an array, decodes, and no failure is ever reported.
std::optional<Empty> Empty::fromJSON(const nlohmann::json&, platform::Error*) {
  return Empty{};
}

nlohmann::ordered_json Empty::toJSON() const {
  return nlohmann::ordered_json::object();
}

template <typename Payload>
std::optional<APIResponse<Payload>> APIResponse<Payload>::fromJSON(const nlohmann::json& json,
                                                                   platform::Error* error) {
  // The envelope's code and message read as an error response's do.
  auto head = ErrorResponse::fromJSON(json, error);
  // A missing or mistyped code or message fails the whole envelope, whatever "data" holds.
  if (!head) return std::nullopt;
  APIResponse response{head->code, std::move(head->message), std::nullopt};
  // A missing or null "data" leaves the payload none; a present one that fails to decode fails the
  // envelope with the payload's own failure.
  if (const auto data = json.find("data"); data != json.end() && !data->is_null()) {
    response.data = Payload::fromJSON(*data, error);
    if (!response.data) return std::nullopt;
  }
  return response;
}

template <typename Payload>
nlohmann::ordered_json APIResponse<Payload>::toJSON() const {
  nlohmann::ordered_json json{{"code", code}, {"message", message}};
  if (data) json["data"] = data->toJSON();
  return json;
}

// The template bodies exist only in this file, so only these two payloads can be linked.
template struct APIResponse<DeviceResponseInfo>;
template struct APIResponse<Empty>;

namespace wire_decoding {

std::optional<std::optional<std::string>> optionalString(const nlohmann::json& object,
                                                         const char* key, platform::Error* error) {
  const auto member = object.find(key);
  // An engaged outer optional holding an empty inner one means success with none; only the empty
  // outer optional means failure.
  if (member == object.end() || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) {
    report(error, typeMismatch("String", key));
    return std::nullopt;
  }
  return std::optional<std::string>(member->get<std::string>());
}

std::optional<std::optional<std::uint64_t>> optionalUnsignedInteger(const nlohmann::json& object,
                                                                    const char* key,
                                                                    platform::Error* error) {
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::optional<std::uint64_t>();
  // Unsigned storage is checked first; a value held as a signed integer, as in JSON built in code,
  // is accepted when it is non-negative, so -1 falls through and fails.
  if (member->is_number_unsigned()) return std::optional(member->get<std::uint64_t>());
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    return std::optional(static_cast<std::uint64_t>(member->get<std::int64_t>()));
  }
  if (member->is_number_float()) {
    const double value = member->get<double>();
    // 2^64 itself does not fit; every integral double below it does.
    if (std::trunc(value) == value && value >= 0 && value < 18446744073709551616.0) {
      // NaN fails because every comparison with it is false; 3.0 yields 3, 3.5 fails, and 1e19
      // yields 10000000000000000000.
      return std::optional(static_cast<std::uint64_t>(value));
    }
  }
  // Reached for text, booleans, negative, fractional or too-large numbers, and any other type.
  report(error, typeMismatch("UInt64", key));
  return std::nullopt;
}

}  // namespace wire_decoding

using wire_decoding::optionalString;
using wire_decoding::optionalUnsignedInteger;

// MARK: - DeviceRegistrationRequest

DeviceRegistrationRequest::DeviceRegistrationRequest(std::string deviceToken,
                                                     const DeviceInfo& deviceInfo)
    : token(std::move(deviceToken)),
      bundleId(deviceInfo.bundleId),
      platform(deviceInfo.platform),
      channel(deviceInfo.channel),
      pushEnvironment(deviceInfo.pushEnvironment),
      brand(deviceInfo.brand),
      model(deviceInfo.model),
      systemVersion(deviceInfo.systemVersion),
      appVersion(deviceInfo.appVersion),
      userAgent(deviceInfo.userAgent) {}

nlohmann::ordered_json DeviceRegistrationRequest::toJSON() const {
  // Unlike the decoded records, nothing here is optional: every member is written, even an empty
  // string.
  return {{"token", token},
          {"bundle_id", bundleId},
          {"platform", platform},
          {"channel", channel},
          {"push_environment", pushEnvironment},
          {"brand", brand},
          {"model", model},
          {"system_version", systemVersion},
          {"app_version", appVersion},
          {"user_agent", userAgent}};
}

// MARK: - DeviceResponseInfo

std::optional<DeviceResponseInfo> DeviceResponseInfo::fromJSON(const nlohmann::json& json,
                                                               platform::Error* error) {
  // Anything but a JSON object fails before any member is read.
  if (!requireObject(json, error)) return std::nullopt;
  DeviceResponseInfo info;
  // Members are read in field order, so the first failing one is the one reported.
  const auto requiredText = [&](const char* key, std::string& field) {
    // Each reader writes its field only on success and returns whether it decoded; the && chain
    // below then reads no further member after the first failure.
    auto value = requiredString(json, key, error);
    if (value) field = std::move(*value);
    return value.has_value();
  };
  const auto optionalText = [&](const char* key, std::optional<std::string>& field) {
    auto value = optionalString(json, key, error);
    if (value) field = std::move(*value);
    return value.has_value();
  };
  const auto integer = [&](const char* key, std::int64_t& field) {
    const auto value = requiredInteger(json, key, error);
    if (value) field = *value;
    return value.has_value();
  };
  // Required: id, app_id and status as integers, and token, platform, channel, created_at and
  // updated_at as text; the six device strings and last_seen may be missing or null.
  const bool decoded =
      integer("id", info.id_) && integer("app_id", info.appId_) &&
      requiredText("token", info.token_) && requiredText("platform", info.platform_) &&
      requiredText("channel", info.channel_) &&
      optionalText("push_environment", info.pushEnvironment_) &&
      optionalText("brand", info.brand_) && optionalText("model", info.model_) &&
      optionalText("system_version", info.systemVersion_) &&
      optionalText("app_version", info.appVersion_) &&
      optionalText("user_agent", info.userAgent_) && integer("status", info.status_) &&
      optionalText("last_seen", info.lastSeen_) && requiredText("created_at", info.createdAt_) &&
      requiredText("updated_at", info.updatedAt_);
  // A partly filled record is discarded, never handed back.
  if (!decoded) return std::nullopt;
  return info;
}

nlohmann::ordered_json DeviceResponseInfo::toJSON() const {
  // Writes the same keys decoding reads, so encoding then decoding gives a record equal under
  // operator==.
  nlohmann::ordered_json json{{"id", id_},
                              {"app_id", appId_},
                              {"token", token_},
                              {"platform", platform_},
                              {"channel", channel_}};
  putOptional(json, "push_environment", pushEnvironment_);
  putOptional(json, "brand", brand_);
  putOptional(json, "model", model_);
  putOptional(json, "system_version", systemVersion_);
  putOptional(json, "app_version", appVersion_);
  putOptional(json, "user_agent", userAgent_);
  json["status"] = status_;
  putOptional(json, "last_seen", lastSeen_);
  json["created_at"] = createdAt_;
  json["updated_at"] = updatedAt_;
  return json;
}

// MARK: - ErrorResponse

std::optional<ErrorResponse> ErrorResponse::fromJSON(const nlohmann::json& json,
                                                     platform::Error* error) {
  if (!requireObject(json, error)) return std::nullopt;
  // Other members are ignored, which is why a full envelope also reads as its code and message
  // here.
  auto code = requiredInteger(json, "code", error);
  if (!code) return std::nullopt;
  auto message = requiredString(json, "message", error);
  if (!message) return std::nullopt;
  return ErrorResponse{*code, std::move(*message)};
}

nlohmann::ordered_json ErrorResponse::toJSON() const {
  return {{"code", code}, {"message", message}};
}

// MARK: - Statistics report

std::optional<StatisticsEventReport> StatisticsEventReport::fromJSON(const nlohmann::json& json,
                                                                     platform::Error* error) {
  if (!requireObject(json, error)) return std::nullopt;
  // The log id is read as unsigned, so values up to 2^64 - 1 pass, while the timestamp goes
  // through the signed reader; the event text is not checked against any set of names.
  auto pushLogId = optionalUnsignedInteger(json, "push_log_id", error);
  if (!pushLogId) return std::nullopt;
  auto dedupKey = optionalString(json, "dedup_key", error);
  if (!dedupKey) return std::nullopt;
  auto event = requiredString(json, "event", error);
  if (!event) return std::nullopt;
  auto timestamp = requiredInteger(json, "timestamp", error);
  if (!timestamp) return std::nullopt;
  return StatisticsEventReport{*pushLogId, std::move(*dedupKey), std::move(*event), *timestamp};
}

nlohmann::ordered_json StatisticsEventReport::toJSON() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // An entry with neither log id nor key writes only "event" and "timestamp".
  if (pushLogId) json["push_log_id"] = *pushLogId;
  putOptional(json, "dedup_key", dedupKey);
  json["event"] = event;
  json["timestamp"] = timestamp;
  return json;
}

std::optional<StatisticsReportRequest> StatisticsReportRequest::fromJSON(const nlohmann::json& json,
                                                                         platform::Error* error) {
  if (!requireObject(json, error)) return std::nullopt;
  auto deviceToken = requiredString(json, "device_token", error);
  if (!deviceToken) return std::nullopt;
  const auto* statistics = requiredMember(json, "statistics", error);
  if (!statistics) return std::nullopt;
  // Any value other than an array that gets past the member check fails here, naming "statistics".
  if (!statistics->is_array()) {
    report(error, typeMismatch("Array<StatisticsEventReport>", "statistics"));
    return std::nullopt;
  }
  // An empty array is accepted and gives an empty list.
  StatisticsReportRequest request{std::move(*deviceToken), {}};
  for (const auto& element : *statistics) {
    auto entry = StatisticsEventReport::fromJSON(element, error);
    // One bad entry fails the whole report; the entries read so far are dropped, and the failure
    // is the entry's own, without its position.
    if (!entry) return std::nullopt;
    request.statistics.push_back(std::move(*entry));
  }
  return request;
}

nlohmann::ordered_json StatisticsReportRequest::toJSON() const {
  // Starting from an empty array makes an empty list encode as [] instead of null.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : statistics) entries.push_back(entry.toJSON());
  return {{"device_token", deviceToken}, {"statistics", std::move(entries)}};
}

}  // namespace pulvane
