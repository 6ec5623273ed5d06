// One queued click or open of a notification, as the statistics queue keeps it and the REST
// client reports it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace pulvane {

enum class StatisticsEventType { click, open };

// "click" or "open".
std::string_view statisticsEventTypeText(StatisticsEventType type);
// The type of that text; nothing for any other text.
std::optional<StatisticsEventType> statisticsEventTypeFromText(std::string_view text);

struct StatisticsEvent {
  // A random UUID in upper-case text, made with the event; identifies it within the queue.
  std::string id;
  std::optional<std::uint64_t> pushLogID;
  std::optional<std::string> dedupKey;
  StatisticsEventType event = StatisticsEventType::click;
  // Whole seconds since 1970.
  std::int64_t timestamp = 0;

  // Makes a new event with a fresh id.
  StatisticsEvent(std::optional<std::uint64_t> pushLogID, std::optional<std::string> dedupKey,
                  StatisticsEventType event, std::int64_t timestamp);

  // "id", "push_log_id" and "dedup_key" (each left out when absent), "event", "timestamp".
  nlohmann::ordered_json toJSON() const;
  // Requires "id", "event" ("click" or "open") and "timestamp"; "push_log_id" and "dedup_key"
  // may be missing or null. On failure returns nothing and sets `error` to the decoding error.
  static std::optional<StatisticsEvent> fromJSON(const nlohmann::json& json,
                                                 platform::Error* error = nullptr);

  // The type's name and every field with its value, for log lines.
  std::string description() const;

  friend bool operator==(const StatisticsEvent&, const StatisticsEvent&) = default;

 private:
  StatisticsEvent() = default;
};

std::ostream& operator<<(std::ostream& out, const StatisticsEvent& event);

}  // namespace pulvane
