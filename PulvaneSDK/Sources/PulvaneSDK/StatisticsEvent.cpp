/*
 * Converts a queued statistics event to and from its JSON form, and into a readable log line.
 * toJSON() writes the keys in a fixed order and leaves out absent optionals. fromJSON() checks
 * each field in turn and stops at the first problem, leaving the decoding helper's error in
 * `error`. The private default constructor is used only by fromJSON(), whose id comes from the
 * JSON rather than from a fresh UUID.
 */
#include "PulvaneSDK/StatisticsEvent.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "PulvaneSDK/PulvaneNetworkingRecords.h"
#include "platform/JsonDecoding.h"
#include "platform/UUID.h"
#include "platform/Value.h"

namespace pulvane {

using namespace platform::json_decoding;

std::string_view statisticsEventTypeText(StatisticsEventType type) {
  // Anything other than open maps to "click"; the enum has just these two values.
  return type == StatisticsEventType::open ? "open" : "click";
}

std::optional<StatisticsEventType> statisticsEventTypeFromText(std::string_view text) {
  // Matching is exact and case-sensitive, so "Click" gives nothing.
  if (text == "click") return StatisticsEventType::click;
  if (text == "open") return StatisticsEventType::open;
  return std::nullopt;
}

StatisticsEvent::StatisticsEvent(std::optional<std::uint64_t> eventPushLogID,
                                 std::optional<std::string> eventDedupKey,
                                 StatisticsEventType eventType, std::int64_t eventTimestamp)
    : id(platform::UUID::random().uuidString()),
      pushLogID(eventPushLogID),
      dedupKey(std::move(eventDedupKey)),
      event(eventType),
      timestamp(eventTimestamp) {}

nlohmann::ordered_json StatisticsEvent::toJSON() const {
  // ordered_json keeps insertion order, so "id" always comes first and "timestamp" last.
  nlohmann::ordered_json json{{"id", id}};
  if (pushLogID) json["push_log_id"] = *pushLogID;
  if (dedupKey) json["dedup_key"] = *dedupKey;
  json["event"] = statisticsEventTypeText(event);
  json["timestamp"] = timestamp;
  return json;
}

std::optional<StatisticsEvent> StatisticsEvent::fromJSON(const nlohmann::json& json,
                                                         platform::Error* error) {
  if (!requireObject(json, error)) return std::nullopt;
  StatisticsEvent decoded;
  auto eventId = requiredString(json, "id", error);
  if (!eventId) return std::nullopt;
  // The result is unwrapped twice. An empty outer optional ends the decode; the inner optional is
  // stored as the field's value.
  auto eventPushLogID = wire_decoding::optionalUnsignedInteger(json, "push_log_id", error);
  if (!eventPushLogID) return std::nullopt;
  auto eventDedupKey = wire_decoding::optionalString(json, "dedup_key", error);
  if (!eventDedupKey) return std::nullopt;
  const auto eventText = requiredString(json, "event", error);
  if (!eventText) return std::nullopt;
  const auto eventType = statisticsEventTypeFromText(*eventText);
  // An event text such as "view" fails here with a read-corrupt error that names the value.
  if (!eventType) {
    if (error) {
      *error = decodingError(
          kCoderReadCorrupt,
          "Cannot initialize StatisticsEventType from invalid String value " + *eventText);
    }
    return std::nullopt;
  }
  const auto eventTimestamp = requiredInteger(json, "timestamp", error);
  if (!eventTimestamp) return std::nullopt;
  // Fields are moved in only after every check has passed, so a failed decode never returns a
  // partial event.
  decoded.id = std::move(*eventId);
  decoded.pushLogID = *eventPushLogID;
  decoded.dedupKey = std::move(*eventDedupKey);
  decoded.event = *eventType;
  decoded.timestamp = *eventTimestamp;
  return decoded;
}

std::string StatisticsEvent::description() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const StatisticsEvent& event) {
  // Strings are shown in their debug form; absent optionals print as nil.
  out << "StatisticsEvent(id: " << platform::Value(event.id).debugDescription() << ", pushLogID: ";
  if (event.pushLogID) {
    out << *event.pushLogID;
  } else {
    out << "nil";
  }
  out << ", dedupKey: ";
  if (event.dedupKey) {
    out << platform::Value(*event.dedupKey).debugDescription();
  } else {
    out << "nil";
  }
  return out << ", event: " << statisticsEventTypeText(event.event)
             << ", timestamp: " << event.timestamp << ")";
}

}  // namespace pulvane
