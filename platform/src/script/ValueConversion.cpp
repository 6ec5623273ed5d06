#include "ValueConversion.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "JSUtilities.h"

namespace platform::script::detail {

namespace {

constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53
constexpr double kMaxArrayLength = 1 << 24;

Value numberValue(double number) {
  if (std::isfinite(number) && std::trunc(number) == number &&
      std::fabs(number) <= kMaxSafeInteger) {
    return static_cast<std::int64_t>(number);
  }
  return number;
}

Value bigIntValue(JSContextRef ctx, JSValueRef value) {
  const std::string text = describe(ctx, value);
  errno = 0;
  char* end = nullptr;
  const long long signedValue = std::strtoll(text.c_str(), &end, 10);
  if (errno == 0 && end && *end == '\0') return static_cast<std::int64_t>(signedValue);
  errno = 0;
  const unsigned long long unsignedValue = std::strtoull(text.c_str(), &end, 10);
  if (text[0] != '-' && errno == 0 && end && *end == '\0') {
    return static_cast<std::uint64_t>(unsignedValue);
  }
  return std::strtod(text.c_str(), nullptr);
}

bool isLeftOutOfObjects(JSContextRef ctx, JSValueRef value) {
  const JSType type = JSValueGetType(ctx, value);
  if (type == kJSTypeUndefined || type == kJSTypeSymbol) return true;
  return type == kJSTypeObject && JSObjectIsFunction(ctx, const_cast<JSObjectRef>(value));
}

std::optional<Value> convert(JSContextRef ctx, JSValueRef value, int depth, JSValueRef* exception);

std::optional<Value> convertObject(JSContextRef ctx, JSObjectRef object, int depth,
                                   JSValueRef* exception) {
  if (JSObjectIsFunction(ctx, object)) return Value();
  if (JSValueIsDate(ctx, object)) {
    const double milliseconds = JSValueToNumber(ctx, object, exception);
    if (*exception) return std::nullopt;
    return Date{milliseconds / 1000.0};
  }
  const JSTypedArrayType typedType = JSValueGetTypedArrayType(ctx, object, exception);
  if (*exception) return std::nullopt;
  if (typedType == kJSTypedArrayTypeArrayBuffer) {
    const auto* bytes =
        static_cast<const std::uint8_t*>(JSObjectGetArrayBufferBytesPtr(ctx, object, exception));
    const size_t length = JSObjectGetArrayBufferByteLength(ctx, object, exception);
    if (*exception) return std::nullopt;
    return bytes ? Data(bytes, bytes + length) : Data();
  }
  if (typedType != kJSTypedArrayTypeNone) {
    // The pointer is the start of the whole buffer; a view may begin further in.
    const auto* buffer =
        static_cast<const std::uint8_t*>(JSObjectGetTypedArrayBytesPtr(ctx, object, exception));
    const size_t offset = JSObjectGetTypedArrayByteOffset(ctx, object, exception);
    const size_t length = JSObjectGetTypedArrayByteLength(ctx, object, exception);
    if (*exception) return std::nullopt;
    return buffer ? Data(buffer + offset, buffer + offset + length) : Data();
  }
  // Dates and bytes hold nothing further: only containers count against the depth limit, as
  // when native values cross the other way.
  if (depth >= kMaxDepth) {
    *exception = makeError(ctx, "TypeError",
                           "value is nested too deeply to cross to native code (more than " +
                               std::to_string(kMaxDepth) + " levels, or a cycle)");
    return std::nullopt;
  }
  if (JSValueIsArray(ctx, object)) {
    const double length = JSValueToNumber(ctx, property(ctx, object, "length"), exception);
    if (*exception) return std::nullopt;
    // A sparse array may claim billions of elements; do not let it exhaust memory.
    if (length > kMaxArrayLength) {
      *exception = makeError(ctx, "RangeError", "array is too long to cross to native code");
      return std::nullopt;
    }
    Array array;
    array.reserve(static_cast<size_t>(length));
    for (unsigned index = 0; index < static_cast<unsigned>(length); ++index) {
      JSValueRef element = JSObjectGetPropertyAtIndex(ctx, object, index, exception);
      if (*exception) return std::nullopt;
      if (isLeftOutOfObjects(ctx, element)) {
        array.emplace_back();
        continue;
      }
      auto converted = convert(ctx, element, depth + 1, exception);
      if (!converted) return std::nullopt;
      array.push_back(std::move(*converted));
    }
    return array;
  }
  Dictionary dictionary;
  JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, object);
  const size_t count = JSPropertyNameArrayGetCount(names);
  for (size_t i = 0; i < count; ++i) {
    JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
    JSValueRef member = JSObjectGetProperty(ctx, object, name, exception);
    if (*exception) {
      JSPropertyNameArrayRelease(names);
      return std::nullopt;
    }
    if (isLeftOutOfObjects(ctx, member)) continue;
    auto converted = convert(ctx, member, depth + 1, exception);
    if (!converted) {
      JSPropertyNameArrayRelease(names);
      return std::nullopt;
    }
    // Property names of one object are distinct.
    dictionary.appendNew(toUTF8(name), std::move(*converted));
  }
  JSPropertyNameArrayRelease(names);
  return dictionary;
}

std::optional<Value> convert(JSContextRef ctx, JSValueRef value, int depth, JSValueRef* exception) {
  switch (JSValueGetType(ctx, value)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
    case kJSTypeSymbol:
      return Value();
    case kJSTypeBoolean:
      return JSValueToBoolean(ctx, value);
    case kJSTypeNumber:
      return numberValue(JSValueToNumber(ctx, value, nullptr));
    case kJSTypeString: {
      JSStringRef string = JSValueToStringCopy(ctx, value, exception);
      if (!string) return std::nullopt;
      return JSString::adopt(string).utf8();
    }
    case kJSTypeBigInt:
      return bigIntValue(ctx, value);
    case kJSTypeObject:
      return convertObject(ctx, const_cast<JSObjectRef>(value), depth, exception);
  }
  return Value();
}

}  // namespace

std::optional<Value> toValue(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  JSValueRef local = nullptr;
  JSValueRef* slot = exception ? exception : &local;
  *slot = nullptr;
  return convert(ctx, value, 0, slot);
}

namespace {

JSValueRef makeJS(JSContextRef ctx, const Value& value, int depth);

// A script's Date holds whole milliseconds and cuts anything finer. Seconds that stand for a
// whole millisecond (as every date that came from a script does) cross as exactly that
// millisecond: their product with 1000 may fall just short of it (-4.095 s gives -4094.99...)
// and would lose a millisecond to the cut. Any other time is cut, as the Date constructor does.
double scriptMilliseconds(double seconds) {
  const double milliseconds = seconds * 1000.0;
  const double nearest = std::round(milliseconds);
  return nearest / 1000.0 == seconds ? nearest : milliseconds;
}

// Payloads may come from outside (a push notification): a container nested beyond kMaxDepth
// reaches scripts as null instead of exhausting the JavaScript thread's stack.
JSValueRef makeNested(JSContextRef ctx, const Value& value, int depth) {
  if (depth + 1 >= kMaxDepth && (value.isArray() || value.isDictionary())) {
    return JSValueMakeNull(ctx);
  }
  return makeJS(ctx, value, depth + 1);
}

JSValueRef makeJS(JSContextRef ctx, const Value& value, int depth) {
  switch (value.type()) {
    case Value::Type::null:
      return JSValueMakeNull(ctx);
    case Value::Type::boolean:
      return JSValueMakeBoolean(ctx, *value.asBool());
    case Value::Type::integer:
      return JSValueMakeNumber(ctx, static_cast<double>(*value.asInt64()));
    case Value::Type::unsignedInteger:
      return JSValueMakeNumber(ctx, static_cast<double>(*value.asUInt64()));
    case Value::Type::real:
      return JSValueMakeNumber(ctx, *value.asDouble());
    case Value::Type::string:
      return makeString(ctx, *value.asString());
    case Value::Type::data: {
      const Data& bytes = *value.asData();
      JSObjectRef array =
          JSObjectMakeTypedArray(ctx, kJSTypedArrayTypeUint8Array, bytes.size(), nullptr);
      if (!array) return JSValueMakeNull(ctx);
      if (!bytes.empty()) {
        std::memcpy(JSObjectGetTypedArrayBytesPtr(ctx, array, nullptr), bytes.data(), bytes.size());
      }
      return array;
    }
    case Value::Type::date: {
      JSValueRef milliseconds =
          JSValueMakeNumber(ctx, scriptMilliseconds(value.asDate()->secondsSince1970));
      JSObjectRef date = JSObjectMakeDate(ctx, 1, &milliseconds, nullptr);
      return date ? static_cast<JSValueRef>(date) : JSValueMakeNull(ctx);
    }
    case Value::Type::array: {
      // Elements go into the array as they are made: a value kept only in a heap container
      // would be invisible to the collector.
      JSObjectRef array = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
      unsigned index = 0;
      for (const Value& element : *value.asArray()) {
        JSObjectSetPropertyAtIndex(ctx, array, index++, makeNested(ctx, element, depth), nullptr);
      }
      return array;
    }
    case Value::Type::dictionary: {
      // Every key becomes an own property, "__proto__" included: while the members are set the
      // object has no prototype, so no inherited setter (the one of "__proto__", or one a script
      // put on Object.prototype) sees them; then it gets the plain object prototype back.
      JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
      JSValueRef objectPrototype = JSObjectGetPrototype(ctx, object);
      JSObjectSetPrototype(ctx, object, JSValueMakeNull(ctx));
      for (const auto& [key, member] : *value.asDictionary()) {
        const std::string* name = key.asString();
        if (!name) continue;
        JSString jsName(*name);
        JSObjectSetProperty(ctx, object, jsName.get(), makeNested(ctx, member, depth),
                            kJSPropertyAttributeNone, nullptr);
      }
      JSObjectSetPrototype(ctx, object, objectPrototype);
      return object;
    }
  }
  return JSValueMakeNull(ctx);
}

}  // namespace

JSValueRef toJS(JSContextRef ctx, const Value& value) {
  return makeJS(ctx, value, 0);
}

std::string jsTypeName(JSContextRef ctx, JSValueRef value) {
  switch (JSValueGetType(ctx, value)) {
    case kJSTypeUndefined:
      return "undefined";
    case kJSTypeNull:
      return "null";
    case kJSTypeBoolean:
      return "boolean";
    case kJSTypeNumber:
      return "number";
    case kJSTypeString:
      return "string";
    case kJSTypeSymbol:
      return "symbol";
    case kJSTypeBigInt:
      return "bigint";
    case kJSTypeObject:
      if (JSObjectIsFunction(ctx, const_cast<JSObjectRef>(value))) return "function";
      if (JSValueIsArray(ctx, value)) return "array";
      return "object";
  }
  return "unknown";
}

}  // namespace platform::script::detail
