#include "PulvaneSDK/PulvaneConfig.h"

#include <nlohmann/json.hpp>

#include "platform/JsonDecoding.h"

namespace pulvane {
namespace {

using namespace platform::json_decoding;

// Length in bytes of the white space or line break that starts `text`, 0 when there is none.
// Covers the Unicode White_Space set, as the platform's trimming does.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return 1;
  if (byte < 0x80) return 0;
  std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (length > text.size()) return 0;
  char32_t code = byte & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;  // malformed: never white space
    code = (code << 6) | (next & 0x3F);
  }
  const bool space = code == 0x85 || code == 0xA0 || code == 0x1680 ||
                     (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
                     code == 0x202F || code == 0x205F || code == 0x3000;
  return space ? length : 0;
}

std::string_view trimmed(std::string_view text) {
  while (std::size_t length = leadingSpaceLength(text)) text.remove_prefix(length);
  while (!text.empty()) {
    // Step back to the first byte of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start);
    if (leadingSpaceLength(last) != last.size()) break;
    text.remove_suffix(last.size());
  }
  return text;
}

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
  if (*type == "development") return development();
  if (*type == "custom") {
    auto value = requiredString(json, "value", error);
    if (!value) return std::nullopt;
    return custom(std::move(*value));
  }
  return production();
}

PulvaneConfig::PulvaneConfig(std::string appId, std::string appKey, std::string baseURL)
    : appId_(std::move(appId)),
      appKey_(std::move(appKey)),
      baseURL_(std::move(baseURL)),
      environment_(PulvaneEnvironment::fromBaseURL(baseURL_)) {}

bool PulvaneConfig::isValid() const {
  return !appId_.empty() && !appKey_.empty() && !baseURL_.empty();
}

std::string PulvaneConfig::urlFor(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(trimmed(baseURL_));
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
