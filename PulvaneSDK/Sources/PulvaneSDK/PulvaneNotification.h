// A remote notification as the push SDK reads it: the service's identifiers, the visible texts,
// badge and sound, the custom payload and the raw user information.
//
// Lookups are by text key only. A value read as text is taken only when it is text, and one read
// as an integer only when it is a number with an exact integer value; anything else counts as
// missing. Nothing is converted between text and number except the push log id.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace pulvane {

struct PulvaneNotificationData {
  std::optional<std::string> pushId;            // "push_id", else "id"
  std::optional<std::uint64_t> pushLogID;       // "push_log_id", text or number
  std::optional<std::string> dedupKey;          // "dedup_key"
  std::optional<std::string> title;             // "aps" → "alert" → "title", or "title"
  std::optional<std::string> content;           // the alert's body or text, or "content"/"body"
  std::optional<platform::Dictionary> payload;  // top-level text keys but "aps"; never empty
  std::optional<std::int64_t> badge;            // "aps" → "badge", or "badge"
  std::optional<std::string> sound;             // "aps" → "sound", or "sound"
  platform::Dictionary rawData;                 // the user information, unchanged

  PulvaneNotificationData() = default;
  explicit PulvaneNotificationData(const platform::Dictionary& userInfo);

  // The payload holds at least one entry.
  bool hasPayload() const { return payload && !payload->empty(); }
  // The payload's value under `key`; nothing without a payload or such a key.
  std::optional<platform::Value> payloadValue(std::string_view key) const;

  // The type's name and every field with its value, for log lines.
  std::string description() const;

  friend bool operator==(const PulvaneNotificationData&, const PulvaneNotificationData&) = default;
};

std::ostream& operator<<(std::ostream& out, const PulvaneNotificationData& data);

class PulvaneNotificationParser {
 public:
  PulvaneNotificationParser() = delete;

  // The same record as PulvaneNotificationData's constructor.
  static PulvaneNotificationData parse(const platform::Dictionary& userInfo);
  // True when the map has the key "pulvane", "push_id" or "pv_source", whatever its value.
  static bool isPulvaneNotification(const platform::Dictionary& userInfo);
  // "push_id", "campaign_id" and "pv_source" (as "source") where they hold text; nothing when
  // none does.
  static std::optional<platform::Dictionary> sourceInfo(const platform::Dictionary& userInfo);
};

}  // namespace pulvane
