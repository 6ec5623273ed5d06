/*
 * Reads and serialises the SDK's connection settings: PulvaneConfig holds the application id, key
 * and base URL, and PulvaneEnvironment is a small tagged value that labels where that URL points.
 * The constructor derives the environment from the URL once, and the URL helpers join the trimmed
 * base with paths under "apps/<appId>/". Each decoder uses the platform's required-field helpers
 * and returns nothing at the first missing or mistyped field.
 */
#include "PulvaneSDK/PulvaneConfig.h"

#include <nlohmann/json.hpp>

#include "platform/JsonDecoding.h"
#include "platform/Text.h"

namespace pulvane {
namespace {

using namespace platform::json_decoding;

}  // namespace

PulvaneEnvironment PulvaneEnvironment::fromBaseURL(std::string_view baseURL) {
  if (baseURL.find("localhost") != std::string_view::npos ||
      baseURL.find("127.0.0.1") != std::string_view::npos) {
    return development();
  }
  if (baseURL.find(kPulvaneServiceDomain) != std::string_view::npos) return production();
  return custom(std::string(baseURL));
}

std::string PulvaneEnvironment::description() const {
  switch (kind_) {
    case Kind::production:
      return "production";
    case Kind::development:
      return "development";
    case Kind::custom:
      return "custom(" + customBaseURL_ + ")";
  }
  // Only reachable through a cast of a number that is not a Kind; such a value then reads as
  // production here and in toJSON.
  return "production";
}

nlohmann::json PulvaneEnvironment::toJSON() const {
  switch (kind_) {
    case Kind::production:
      return {{"type", "production"}};
    case Kind::development:
      return {{"type", "development"}};
    case Kind::custom:
      return {{"type", "custom"}, {"value", customBaseURL_}};
  }
  return {{"type", "production"}};
}

std::optional<PulvaneEnvironment> PulvaneEnvironment::fromJSON(const nlohmann::json& json,
                                                               platform::Error* error) {
  if (!requireObject(json, error)) return std::nullopt;
  const auto type = requiredString(json, "type", error);
  if (!type) return std::nullopt;
  // The comparison is exact, so "Development" or "staging" fall through to production, and any
  // "value" outside a custom object is ignored.
  if (*type == "development") return development();
  if (*type == "custom") {
    auto value = requiredString(json, "value", error);
    if (!value) return std::nullopt;
    return custom(std::move(*value));
  }
  return production();
}

// environment_ is declared after baseURL_ and is built from that member, because the parameter
// baseURL has already been moved from by then.
PulvaneConfig::PulvaneConfig(std::string appId, std::string appKey, std::string baseURL)
    : appId_(std::move(appId)),
      appKey_(std::move(appKey)),
      baseURL_(std::move(baseURL)),
      environment_(PulvaneEnvironment::fromBaseURL(baseURL_)) {}

bool PulvaneConfig::isValid() const {
  return !appId_.empty() && !appKey_.empty() && !baseURL_.empty();
}

std::string PulvaneConfig::urlFor(std::string_view path) const {
  // Only one slash is dropped, so "//x" still yields "<base>//x".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(platform::text::trim(baseURL_, platform::text::isWhiteSpaceOrNewline));
  url += '/';
  url += path;
  return url;
}

std::string PulvaneConfig::deviceRegistrationURL() const {
  return urlFor("apps/" + appId_ + "/devices");
}

std::string PulvaneConfig::statisticsURL() const {
  return urlFor("apps/" + appId_ + "/push/statistics/report");
}

std::string PulvaneConfig::description() const {
  return "PulvaneConfig:\n- AppID: " + appId_ + "\n- BaseURL: " + baseURL_ +
         "\n- Environment: " + environment_.description() +
         "\n- Valid: " + (isValid() ? "true" : "false");
}

nlohmann::json PulvaneConfig::toJSON() const {
  // "environment" holds the description text, not the object that PulvaneEnvironment::toJSON
  // writes.
  return {{"app_id", appId_},
          {"app_key", appKey_},
          {"base_url", baseURL_},
          {"environment", environment_.description()}};
}

std::string PulvaneConfig::toJSONString() const {
  // Invalid UTF-8 in a field is replaced rather than thrown about: encoding never fails.
  return toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PulvaneConfig> PulvaneConfig::fromJSON(const nlohmann::json& json,
                                                     platform::Error* error) {
  // Fields are checked in the order app_id, app_key, base_url, so the error describes the first
  // one that fails.
  if (!requireObject(json, error)) return std::nullopt;
  auto appId = requiredString(json, "app_id", error);
  if (!appId) return std::nullopt;
  auto appKey = requiredString(json, "app_key", error);
  if (!appKey) return std::nullopt;
  auto baseURL = requiredString(json, "base_url", error);
  if (!baseURL) return std::nullopt;
  return PulvaneConfig(std::move(*appId), std::move(*appKey), std::move(*baseURL));
}

std::optional<PulvaneConfig> PulvaneConfig::fromJSONString(std::string_view text,
                                                           platform::Error* error) {
  const auto json = platform::json_decoding::parse(text, error);
  if (!json) return std::nullopt;
  return fromJSON(*json, error);
}

}  // namespace pulvane
