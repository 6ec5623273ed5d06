// libFuzzer target for the statistics queue's stored form: the bytes under
// "PulvanePendingStatistics" in the user defaults, which the queue reads back at start, a JSON
// array of events. Besides crashes it checks that every event read is written back in the form
// the queue stores and reads to the same event.
#include <cstdint>
#include <string_view>

#include "PulvaneSDK/StatisticsEvent.h"
#include "platform/JsonDecoding.h"
#include "platform/testing/Fuzzing.h"

using platform::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::Error error;
  const auto json = platform::json_decoding::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!json || !json->is_array()) return 0;
  for (const auto& element : *json) {
    const auto event = pulvane::StatisticsEvent::fromJSON(element, &error);
    if (!event) return 0;  // the queue drops the whole stored form
    (void)event->description();
    const auto stored = event->toJSON().dump();
    const auto reread = platform::json_decoding::parse(stored, &error);
    require(reread.has_value(), "a stored event is JSON");
    const auto again = pulvane::StatisticsEvent::fromJSON(*reread, &error);
    require(again && *again == *event, "a stored event reads back the same");
  }
  return 0;
}
