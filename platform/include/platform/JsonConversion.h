// Conversions between the value model and nlohmann::json for code that works with nlohmann
// directly. Kept apart from Json.h so that only such code pays for the nlohmann header.
//
// Values convert by the rules of serializeJson() (non-string keys skipped, data as base64, dates
// as seconds since 1970, NaN/infinite doubles as null); JSON converts by the rules of parseJson()
// (non-negative integers up to INT64_MAX become int64, nlohmann binary values become data).
#pragma once

#include <nlohmann/json.hpp>

#include "platform/Value.h"

namespace platform {

nlohmann::json toNlohmannJson(const Value& value);
// Keeps dictionary order.
nlohmann::ordered_json toOrderedNlohmannJson(const Value& value);

Value valueFromNlohmannJson(const nlohmann::json& json);
Value valueFromNlohmannJson(const nlohmann::ordered_json& json);

}  // namespace platform
