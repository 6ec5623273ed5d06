// The push SDK's configuration: application id and key from the push service, the API base URL,
// and the environment derived from that URL. A configuration never changes once made; share it as
// std::shared_ptr<const PulvaneConfig>.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace pulvane {

// The SDK's version: the manager's `sdkVersion`, the REST client's "User-Agent" and the storage's
// version record.
inline constexpr std::string_view kPulvaneSDKVersion = "1.4.0";

// The push service's domain; a base URL on it is the production service.
inline constexpr std::string_view kPulvaneServiceDomain = "pulvane.com";
// The API base URL used when scripts pass none.
inline constexpr std::string_view kPulvaneDefaultBaseURL = "https://api.pulvane.com/api/v1";

// Which service a base URL points at. Descriptive only: nothing branches on it.
class PulvaneEnvironment {
 public:
  enum class Kind { custom, production, development };

  static PulvaneEnvironment production() { return PulvaneEnvironment(Kind::production, {}); }
  static PulvaneEnvironment development() { return PulvaneEnvironment(Kind::development, {}); }
  static PulvaneEnvironment custom(std::string baseURL) {
    return PulvaneEnvironment(Kind::custom, std::move(baseURL));
  }

  // Case-sensitive substring tests anywhere in the URL: a loopback name ("localhost",
  // "127.0.0.1") means development, else the service's domain means production, else custom with
  // the whole URL.
  static PulvaneEnvironment fromBaseURL(std::string_view baseURL);

  Kind kind() const { return kind_; }
  // The base URL of a custom environment; empty for the others.
  const std::string& customBaseURL() const { return customBaseURL_; }

  // "production", "development" or "custom(<base URL>)".
  std::string description() const;

  // {"type": "production" | "development" | "custom", "value": <base URL, custom only>}.
  nlohmann::json toJSON() const;
  // Fails when "type" is missing or not a string, or a "custom" object lacks a string "value".
  // A "type" text other than the three known ones reads as production.
  static std::optional<PulvaneEnvironment> fromJSON(const nlohmann::json& json,
                                                    platform::Error* error = nullptr);

  friend bool operator==(const PulvaneEnvironment&, const PulvaneEnvironment&) = default;

 private:
  PulvaneEnvironment(Kind kind, std::string customBaseURL)
      : kind_(kind), customBaseURL_(std::move(customBaseURL)) {}

  Kind kind_;
  std::string customBaseURL_;
};

class PulvaneConfig {
 public:
  // Accepts any strings, empty ones too; the base URL is kept exactly as passed.
  PulvaneConfig(std::string appId, std::string appKey, std::string baseURL);

  const std::string& appId() const { return appId_; }
  const std::string& appKey() const { return appKey_; }
  const std::string& baseURL() const { return baseURL_; }
  const PulvaneEnvironment& environment() const { return environment_; }

  // All three strings non-empty (blanks count as content).
  bool isValid() const;

  // The trimmed base URL, one "/", and the path without one leading "/". Nothing else is
  // normalised and nothing is escaped.
  std::string urlFor(std::string_view path) const;
  std::string deviceRegistrationURL() const;  // "apps/<appId>/devices"
  std::string statisticsURL() const;          // "apps/<appId>/push/statistics/report"

  // Five lines: the id, base URL, environment and validity. Never the application key.
  std::string description() const;

  // {"app_id", "app_key", "base_url", "environment": <environment's text form>}.
  nlohmann::json toJSON() const;
  std::string toJSONString() const;
  // Reads "app_id", "app_key" and "base_url" (each required, each a string) and derives the
  // environment from the base URL; a stored "environment" is ignored. On failure returns nothing
  // and sets `error` to the decoding error.
  static std::optional<PulvaneConfig> fromJSON(const nlohmann::json& json,
                                               platform::Error* error = nullptr);
  static std::optional<PulvaneConfig> fromJSONString(std::string_view text,
                                                     platform::Error* error = nullptr);

 private:
  std::string appId_;
  std::string appKey_;
  std::string baseURL_;
  PulvaneEnvironment environment_;
};

}  // namespace pulvane
