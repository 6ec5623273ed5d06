/*
 * Decodes required members from parsed JSON objects, reporting errors in the Cocoa domain through
 * an optional out pointer. Callers parse the text, check the root with requireObject, then read
 * each key with a required* helper. A missing or null member reports "value not found", and a
 * member of the wrong type reports "read corrupt" naming the expected type and key.
 */
#include "platform/JsonDecoding.h"

#include <cmath>
#include <limits>

namespace platform::json_decoding {
namespace {

// A null out pointer drops the error; callers still see failure through their return value.
void report(Error* out, Error error) {
  if (out) *out = std::move(error);
}

Error typeMismatch(const char* type, const char* key) {
  return decodingError(kCoderReadCorrupt, std::string("Expected to decode ") + type + " for \"" +
                                              key + "\" but found another type.");
}

}  // namespace

// The localized description depends only on the code: value-not-found reads as missing, and every
// other code as the wrong format.
Error decodingError(std::int64_t code, std::string debugDescription) {
  Dictionary userInfo;
  userInfo.set(std::string(kLocalizedDescriptionKey),
               code == kCoderValueNotFound
                   ? "The data couldn’t be read because it is missing."
                   : "The data couldn’t be read because it isn’t in the correct format.");
  userInfo.set("NSDebugDescription", std::move(debugDescription));
  return Error(std::string(kCocoaErrorDomain), code, std::move(userInfo));
}

std::optional<nlohmann::json> parse(std::string_view text, Error* error) {
  // Non-throwing mode returns a discarded value for invalid text, which is turned into a
  // read-corrupt error here.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    report(error, decodingError(kCoderReadCorrupt, "The given data was not valid JSON."));
    return std::nullopt;
  }
  return json;
}

bool requireObject(const nlohmann::json& json, Error* error) {
  if (json.is_object()) return true;
  report(error, decodingError(kCoderReadCorrupt,
                              "Expected to decode a dictionary but found another type."));
  return false;
}

const nlohmann::json* requiredMember(const nlohmann::json& object, const char* key, Error* error) {
  const auto member = object.find(key);
  // An explicit null counts as missing, as does an absent key.
  if (member == object.end() || member->is_null()) {
    report(error, decodingError(kCoderValueNotFound,
                                std::string("No value associated with key \"") + key + "\"."));
    return nullptr;
  }
  return &*member;
}

std::optional<std::string> requiredString(const nlohmann::json& object, const char* key,
                                          Error* error) {
  const auto* member = requiredMember(object, key, error);
  if (!member) return std::nullopt;
  if (!member->is_string()) {
    report(error, typeMismatch("String", key));
    return std::nullopt;
  }
  return member->get<std::string>();
}

std::optional<std::int64_t> requiredInteger(const nlohmann::json& object, const char* key,
                                            Error* error) {
  const auto* member = requiredMember(object, key, error);
  if (!member) return std::nullopt;
  // An unsigned number above the int64 maximum falls through to a type mismatch.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  } else if (member->is_number_integer()) {
    return member->get<std::int64_t>();
  } else if (member->is_number_float()) {
    // Integral doubles are accepted: 3.0 decodes as 3, while 3.5 or 1e19 is reported as a type
    // mismatch.
    const double value = member->get<double>();
    // 2^63 itself does not fit; every integral double below it does.
    if (std::trunc(value) == value && value >= -9223372036854775808.0 &&
        value < 9223372036854775808.0) {
      return static_cast<std::int64_t>(value);
    }
  }
  report(error, typeMismatch("Int", key));
  return std::nullopt;
}

std::optional<double> requiredDouble(const nlohmann::json& object, const char* key, Error* error) {
  const auto* member = requiredMember(object, key, error);
  if (!member) return std::nullopt;
  // Integers are accepted too and converted to double.
  if (!member->is_number()) {
    report(error, typeMismatch("Double", key));
    return std::nullopt;
  }
  return member->get<double>();
}

}  // namespace platform::json_decoding
