// libFuzzer target for JSON text as the platform reads it, and the value model's conversions.
// Besides crashes it checks that a document that parses writes back (compact and pretty) to text
// that parses to the same value, that the nlohmann conversions keep it, and that a document whose
// top level is a container is one that JSON can carry without substitution.
#include <cstdint>
#include <string_view>

#include "platform/Json.h"
#include "platform/JsonConversion.h"
#include "platform/testing/Fuzzing.h"

using platform::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Error error;
  const auto value = platform::parseJson(text, &error);
  if (!value) {
    require(error.code() == platform::kJsonReadCorruptError, "a refusal has the corrupt code");
    return 0;
  }
  (void)value->debugDescription();

  const auto compact = platform::parseJson(platform::serializeJson(*value));
  require(compact && *compact == *value, "compact text reads back the same");
  const auto pretty = platform::parseJson(platform::serializeJson(*value, {.pretty = true}));
  require(pretty && *pretty == *value, "pretty text reads back the same");
  require(platform::parseJson(platform::serializeJson(*value, {.sortedKeys = true})).has_value(),
          "sorted text reads back");

  require(platform::valueFromNlohmannJson(platform::toNlohmannJson(*value)) ==
              platform::valueFromNlohmannJson(
                  nlohmann::json::parse(platform::serializeJson(*value, {.sortedKeys = true}))),
          "nlohmann conversion matches the text");
  require(platform::valueFromNlohmannJson(platform::toOrderedNlohmannJson(*value)) == *value,
          "ordered nlohmann conversion keeps the value");

  if (value->isArray() || value->isDictionary()) {
    require(platform::isValidJsonObject(*value), "a parsed container is valid JSON");
  }
  (void)value->toInt64();
  (void)value->toDouble();
  return 0;
}
