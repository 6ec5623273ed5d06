// JSON text to and from the value model.
//
// Reading: objects become dictionaries (document order kept), integers stay integers (int64, or
// uint64 above INT64_MAX), every other number becomes a double. Any JSON value may stand at the
// top level. Documents nested deeper than kJsonMaximumDepth are refused.
//
// Writing never fails: dictionary entries whose key is not a string are skipped, data is written
// as base64 text, a date as its seconds since 1970 (a number), and a NaN or infinite double as
// null. Text that is not valid UTF-8 has its bad bytes replaced by U+FFFD. Use
// isValidJsonObject() first when such substitutions must not pass silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

inline constexpr std::string_view kJsonErrorDomain = "NSCocoaErrorDomain";
// The code of every reading failure: the text is not (acceptable) JSON.
inline constexpr std::int64_t kJsonReadCorruptError = 3840;
// Arrays and objects nested deeper than this are refused rather than risking the stack.
inline constexpr std::size_t kJsonMaximumDepth = 512;

struct JsonWriteOptions {
  bool sortedKeys = false;  // else dictionary order
  bool pretty = false;      // two-space indentation, one member per line
};

// Parses JSON text. On failure returns nothing and, when `error` is given, fills it with a
// description naming the place and the reason.
std::optional<Value> parseJson(std::string_view text, Error* error = nullptr);

std::string serializeJson(const Value& value, JsonWriteOptions options = {});

// True when `value` is an array or a dictionary that JSON can carry without substitution:
// string keys only, no data, dates or NaN/infinite numbers, valid UTF-8 text, anywhere inside.
bool isValidJsonObject(const Value& value);

}  // namespace platform
