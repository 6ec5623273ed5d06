// Reading typed members out of JSON objects the way the platform's JSON decoder does: a missing
// or null member and a member of the wrong type fail with the decoder's error codes in the
// Cocoa error domain, and nothing throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace platform::json_decoding {

inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kCoderValueNotFound = 4865;
inline constexpr std::int64_t kCoderReadCorrupt = 4864;

// A decoding failure with the decoder's description and a debug text naming what failed.
Error decodingError(std::int64_t code, std::string debugDescription);

// Each of these stores the failure in `*error` (when given) and returns nothing on failure.
std::optional<nlohmann::json> parse(std::string_view text, Error* error);
bool requireObject(const nlohmann::json& json, Error* error);
const nlohmann::json* requiredMember(const nlohmann::json& object, const char* key, Error* error);
std::optional<std::string> requiredString(const nlohmann::json& object, const char* key,
                                          Error* error);
// Accepts a floating-point number whose value is an exact integer that fits.
std::optional<std::int64_t> requiredInteger(const nlohmann::json& object, const char* key,
                                            Error* error);
std::optional<double> requiredDouble(const nlohmann::json& object, const char* key, Error* error);

}  // namespace platform::json_decoding
