// libFuzzer target for the notification payload parser. The input is JSON text turned into the
// platform's value model first, as a remote notification's user information arrives. Besides
// crashes it checks what the manager and the statistics rely on: the record keeps the map, the
// payload never holds "aps" and is never empty, each field is taken only from a value of its
// type, and the record's description can always be written.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "PulvaneSDK/PulvaneNotification.h"
#include "platform/Json.h"
#include "platform/testing/Fuzzing.h"

using platform::fuzzing::require;

namespace {

// The notification part the parser reads from, as it chooses it.
const platform::Dictionary& fieldSource(const platform::Dictionary& userInfo) {
  if (const auto* aps = userInfo.find(std::string_view("aps"))) {
    if (const auto* map = aps->asDictionary()) {
      bool textKeys = true;
      for (const auto& [key, value] : *map) textKeys = textKeys && key.isString();
      if (textKeys) return *map;
    }
  }
  return userInfo;
}

bool isExactInteger(const platform::Value& value) {
  if (value.asInt64()) return true;
  if (const auto* number = value.asUInt64()) return *number <= INT64_MAX;
  if (const auto* real = value.asDouble()) {
    return std::trunc(*real) == *real && std::fabs(*real) <= 9223372036854775808.0 &&
           *real != 9223372036854775808.0;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = platform::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  const auto* userInfo = json->asDictionary();
  if (!userInfo) return 0;

  const pulvane::PulvaneNotificationData record(*userInfo);
  require(record == pulvane::PulvaneNotificationParser::parse(*userInfo),
          "parse is the constructor");
  require(record.rawData == *userInfo, "the raw data is the map unchanged");
  if (record.payload) {
    require(!record.payload->empty(), "a payload is never empty");
    require(!record.payload->contains("aps"), "the payload never holds \"aps\"");
    require(record.hasPayload(), "hasPayload matches");
  }

  const auto& source = fieldSource(*userInfo);
  const auto* badge = source.find(std::string_view("badge"));
  require(record.badge.has_value() == (badge && isExactInteger(*badge)),
          "a badge only from a number with an exact 64-bit integer value");
  if (record.badge) {
    require(badge->toDouble() == static_cast<double>(*record.badge), "the badge is that number");
  }
  const auto* sound = source.find(std::string_view("sound"));
  require(record.sound.has_value() == (sound && sound->isString()), "a sound only from text");
  if (const auto* pushLogID = userInfo->find(std::string_view("push_log_id"))) {
    if (const auto* real = pushLogID->asDouble(); real && record.pushLogID) {
      require(*real >= 0 && static_cast<double>(*record.pushLogID) == std::trunc(*real),
              "a push log id from a number is its whole part");
    }
    if (const auto* signedValue = pushLogID->asInt64(); signedValue && *signedValue < 0) {
      require(!record.pushLogID, "a negative number is no push log id");
    }
  } else {
    require(!record.pushLogID, "no push log id without the key");
  }

  (void)record.description();
  (void)pulvane::PulvaneNotificationParser::isPulvaneNotification(*userInfo);
  if (const auto info = pulvane::PulvaneNotificationParser::sourceInfo(*userInfo)) {
    require(!info->empty() && info->size() <= 3, "source info holds one to three entries");
  }
  return 0;
}
