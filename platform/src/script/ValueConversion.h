// Conversion between JavaScript values and the platform value model, on the JavaScript thread.
//
// Script to native: undefined and null become null; numbers that are integral and within ±2^53
// become int64, other numbers double; strings, booleans, arrays and plain objects map to their
// kinds; a Date becomes a Date, an ArrayBuffer or typed array its bytes. Inside objects,
// properties holding undefined, functions or symbols are left out (as JSON does); inside arrays
// they become null. Arrays and objects nested deeper than kMaxDepth (or a cycle) fail with a
// TypeError.
//
// Native to script: the reverse; uint64 values become numbers, Data a Uint8Array, dictionary
// entries whose key is not a string are left out, and containers nested deeper than kMaxDepth
// become null.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>

#include "platform/Value.h"

namespace platform::script::detail {

inline constexpr int kMaxDepth = 64;

// The value, or nullopt with `*exception` set (a getter threw, too deep, a cycle).
std::optional<Value> toValue(JSContextRef ctx, JSValueRef value, JSValueRef* exception);

JSValueRef toJS(JSContextRef ctx, const Value& value);

// The kind of a script value as messages name it: "undefined", "null", "boolean", "number",
// "string", "array", "object", "function", ...
std::string jsTypeName(JSContextRef ctx, JSValueRef value);

}  // namespace platform::script::detail
