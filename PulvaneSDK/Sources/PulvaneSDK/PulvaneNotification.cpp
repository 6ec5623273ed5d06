/*
 * Builds a notification record from a push's user-information map, reading each key by strict
 * type: text only when the value is text, an integer only when it is a number with an exact
 * integer value, and a nested map only when all its keys are text. The visible texts, badge and
 * sound come from the "aps" map when it qualifies, and from the top level otherwise. The custom
 * payload collects every text key except "aps". The push log id is the one field that may be given
 * either as text or as a number. The parser's static helpers check a map's keys or copy a few
 * source fields without building the record.
 */
#include "PulvaneSDK/PulvaneNotification.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>

namespace pulvane {
namespace {

using platform::Dictionary;
using platform::Value;

// 2^63 and 2^64 as doubles: the first values that int64 and uint64 cannot hold.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Only a text value counts: a number under the key yields nothing rather than its printed form.
std::optional<std::string> text(const Dictionary& map, std::string_view key) {
  const Value* value = map.find(key);
  if (!value) return std::nullopt;
  if (const auto* string = value->asString()) return *string;
  return std::nullopt;
}

// A number with an exact integer value that a signed 64-bit integer holds.
std::optional<std::int64_t> integer(const Dictionary& map, std::string_view key) {
  const Value* value = map.find(key);
  if (!value) return std::nullopt;
  if (const auto* signedValue = value->asInt64()) return *signedValue;
  if (const auto* unsignedValue = value->asUInt64()) {
    // An unsigned value above the signed maximum, such as 2^63, counts as missing rather than
    // wrapping to a negative badge.
    if (*unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*unsignedValue);
  }
  if (const auto* real = value->asDouble()) {
    // Exactness and range checked together: 3.0 gives 3, 3.5 gives nothing, -2^63 passes, and 2^63
    // (which would overflow the cast) fails; NaN fails because it never equals its own truncation.
    if (std::trunc(*real) == *real && *real >= -kTwoTo63 && *real < kTwoTo63) {
      return static_cast<std::int64_t>(*real);
    }
  }
  return std::nullopt;
}

// The notification part and its alert are read only when every key is text: a map with any
// other key is not a text-keyed map and counts as missing.
const Dictionary* textKeyedMap(const Dictionary& map, std::string_view key) {
  const Value* value = map.find(key);
  if (!value) return nullptr;
  const Dictionary* nested = value->asDictionary();
  if (!nested) return nullptr;
  // A single non-text key rejects the whole map, not just that entry.
  for (const auto& [entryKey, entryValue] : *nested) {
    if (!entryKey.isString()) return nullptr;
  }
  return nested;
}

// An optional sign, then one or more decimal digits and nothing else, fitting 64 bits unsigned;
// after "-" only a zero value.
std::optional<std::uint64_t> parseUnsignedText(std::string_view digits) {
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // An empty text, or a lone "+" or "-", has no digits and yields nothing.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value * 10 + digit stays within kMax without computing it: the text
    // "18446744073709551615" is accepted, while "18446744073709551616" is rejected on its final
    // digit.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // "-0" gives 0, while "-5" gives nothing.
  if (negative && value != 0) return std::nullopt;
  return value;
}

// A number's unsigned value, the fraction dropped. A negative number has none: its two's
// complement would stand for a different log id.
std::optional<std::uint64_t> unsignedNumber(const Value& value) {
  if (const auto* unsignedValue = value.asUInt64()) return *unsignedValue;
  if (const auto* signedValue = value.asInt64()) {
    if (*signedValue < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*signedValue);
  }
  if (const auto* real = value.asDouble()) {
    const double whole = std::trunc(*real);
    // The range test runs on the truncated value, so 7.9 gives 7 and -0.5 (truncated to -0.0)
    // gives 0; NaN fails both comparisons.
    if (!(whole >= 0 && whole < kTwoTo64)) return std::nullopt;
    return static_cast<std::uint64_t>(whole);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> readPushLogID(const Dictionary& userInfo) {
  const Value* value = userInfo.find(std::string_view("push_log_id"));
  if (!value) return std::nullopt;
  // A text that does not parse is final: the number reading is for numbers only.
  if (const auto* string = value->asString()) return parseUnsignedText(*string);
  return unsignedNumber(*value);
}

template <typename T>
void describeField(std::ostream& out, std::string_view name, const std::optional<T>& field) {
  out << name << ": ";
  if (field) {
    // Each present field is wrapped as a Value so that it prints the way the raw data does.
    out << Value(*field).debugDescription();
  } else {
    out << "nil";
  }
}

}  // namespace

PulvaneNotificationData::PulvaneNotificationData(const Dictionary& userInfo) : rawData(userInfo) {
  // A usable "aps" map decides the reading for title, content, badge and sound together; top-level
  // values for these keys are then ignored.
  if (const Dictionary* aps = textKeyedMap(userInfo, "aps")) {
    if (const Dictionary* alert = textKeyedMap(*aps, "alert")) {
      title = text(*alert, "title");
      content = text(*alert, "body");
    } else {
      // Here "alert" is read as a plain text body. An alert map with a non-text key is neither a
      // text-keyed map nor text, so content stays missing.
      content = text(*aps, "alert");
    }
    badge = integer(*aps, "badge");
    sound = text(*aps, "sound");
  } else {
    // Reached when "aps" is missing, is not a map, or has a non-text key.
    title = text(userInfo, "title");
    content = text(userInfo, "content");
    // "content" wins over "body" when both hold text.
    if (!content) content = text(userInfo, "body");
    badge = integer(userInfo, "badge");
    sound = text(userInfo, "sound");
  }

  Dictionary custom;
  for (const auto& [key, value] : userInfo) {
    const auto* name = key.asString();
    // Keys that are not text never enter the payload; every other top-level key except "aps" does,
    // including "push_id" and the other identifier keys.
    if (!name || *name == "aps") continue;
    custom.appendNew(key, value);  // the keys are unique already
  }
  // An empty collection is left as no payload, so a present payload always has an entry.
  if (!custom.empty()) payload = std::move(custom);

  pushId = text(userInfo, "push_id");
  // A "push_id" that is present but not text also falls back to "id".
  if (!pushId) pushId = text(userInfo, "id");
  pushLogID = readPushLogID(userInfo);
  dedupKey = text(userInfo, "dedup_key");
}

std::optional<Value> PulvaneNotificationData::payloadValue(std::string_view key) const {
  if (!payload) return std::nullopt;
  if (const Value* value = payload->find(key)) return *value;
  return std::nullopt;
}

std::string PulvaneNotificationData::description() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const PulvaneNotificationData& data) {
  out << "PulvaneNotificationData(";
  describeField(out, "pushId", data.pushId);
  describeField(out << ", ", "pushLogID", data.pushLogID);
  describeField(out << ", ", "dedupKey", data.dedupKey);
  describeField(out << ", ", "title", data.title);
  describeField(out << ", ", "content", data.content);
  describeField(out << ", ", "payload", data.payload);
  describeField(out << ", ", "badge", data.badge);
  describeField(out << ", ", "sound", data.sound);
  // The raw data is always printed last, and in full.
  return out << ", rawData: " << Value(data.rawData).debugDescription() << ")";
}

PulvaneNotificationData PulvaneNotificationParser::parse(const Dictionary& userInfo) {
  return PulvaneNotificationData(userInfo);
}

bool PulvaneNotificationParser::isPulvaneNotification(const Dictionary& userInfo) {
  // Only the presence of a key is checked; its value may be of any type, even an empty one.
  return userInfo.contains("pulvane") || userInfo.contains("push_id") ||
         userInfo.contains("pv_source");
}

std::optional<Dictionary> PulvaneNotificationParser::sourceInfo(const Dictionary& userInfo) {
  Dictionary info;
  if (auto pushId = text(userInfo, "push_id")) info.set("push_id", std::move(*pushId));
  if (auto campaignId = text(userInfo, "campaign_id")) {
    info.set("campaign_id", std::move(*campaignId));
  }
  if (auto source = text(userInfo, "pv_source")) info.set("source", std::move(*source));
  // With no qualifying field, the result is nothing rather than an empty map.
  if (info.empty()) return std::nullopt;
  return info;
}

}  // namespace pulvane
