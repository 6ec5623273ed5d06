/*
 * Implements the JavaScriptCore helpers. Text crosses between UTF-8 and UTF-16 with U+FFFD
 * standing in for anything invalid. Property reads and writes are wrappers that never throw into
 * native code. Native functions are objects of one lazily created class: each object's private
 * data is a heap-allocated NativeCallback, which callNative invokes and finalizeNative deletes.
 */
#include "JSUtilities.h"

#include <cstdint>
#include <memory>

#include "platform/Text.h"

namespace platform::script::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

JSValueRef callNative(JSContextRef ctx, JSObjectRef function, JSObjectRef thisObject,
                      size_t argumentCount, const JSValueRef arguments[], JSValueRef* exception) {
  // The private pointer is the callback that makeFunction stored. When it is null, the call yields
  // undefined.
  auto* callback = static_cast<NativeCallback*>(JSObjectGetPrivate(function));
  if (!callback) return JSValueMakeUndefined(ctx);
  return (*callback)(ctx, thisObject, argumentCount, arguments, exception);
}

void finalizeNative(JSObjectRef object) {
  // Runs when the function object is collected, releasing the callback that makeFunction
  // allocated. The object is its only owner.
  delete static_cast<NativeCallback*>(JSObjectGetPrivate(object));
}

JSClassRef nativeFunctionClass() {
  // Created once on first use and never released, then shared by every function object in every
  // context.
  static const JSClassRef cls = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "Function";
    definition.callAsFunction = callNative;
    definition.finalize = finalizeNative;
    return JSClassCreate(&definition);
  }();
  return cls;
}

}  // namespace

JSString::JSString(std::string_view utf8) {
  // Going through UTF-16 turns invalid bytes into U+FFFD and keeps embedded NULs, because the
  // length is passed explicitly.
  const std::u16string units = toUTF16(utf8);
  ref_ = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
}

JSString::~JSString() {
  // ref_ is null after a move, so a moved-from string releases nothing.
  if (ref_) JSStringRelease(ref_);
}

std::string JSString::utf8() const {
  return toUTF8(ref_);
}

std::string toUTF8(JSStringRef string) {
  // A lone surrogate becomes U+FFFD, so that every string crosses as valid UTF-8.
  return platform::text::fromUTF16(JSStringGetCharactersPtr(string), JSStringGetLength(string),
                                   platform::text::LoneSurrogate::replace);
}

std::u16string toUTF16(std::string_view utf8) {
  std::u16string out;
  // UTF-8 byte count is an upper bound on the number of UTF-16 units: 1 to 3 bytes give one unit
  // and 4 bytes give two.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t c = kReplacement;
    size_t length = platform::text::decodeUTF8(utf8, i, &c);
    // A returned length of zero is treated as a malformed byte, which also guarantees that the
    // loop advances.
    if (length == 0) {
      // Malformed bytes become one replacement character each.
      c = kReplacement;
      length = 1;
    }
    // Code points above the BMP become a surrogate pair. For U+1F600: 0x1F600 − 0x10000 = 0xF600,
    // so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

JSValueRef makeString(JSContextRef ctx, std::string_view utf8) {
  JSString string(utf8);
  return JSValueMakeString(ctx, string.get());
}

std::string describe(JSContextRef ctx, JSValueRef value) {
  JSValueRef exception = nullptr;
  JSStringRef string = JSValueToStringCopy(ctx, value, &exception);
  // A null result means toString threw. The exception is discarded and a fixed placeholder is
  // returned.
  if (!string) return "<unprintable>";
  return JSString::adopt(string).utf8();
}

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name) {
  JSString key(name);
  JSValueRef exception = nullptr;
  JSValueRef value = JSObjectGetProperty(ctx, object, key.get(), &exception);
  // A thrown read or a null result both come back as undefined, so callers never see null.
  return exception || !value ? JSValueMakeUndefined(ctx) : value;
}

void setProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value,
                 JSPropertyAttributes attributes) {
  JSString key(name);
  JSObjectSetProperty(ctx, object, key.get(), value, attributes, nullptr);
}

JSObjectRef makeError(JSContextRef ctx, const char* constructor, std::string_view message) {
  JSValueRef text = makeString(ctx, message);
  JSValueRef ctor = property(ctx, JSContextGetGlobalObject(ctx), constructor);
  JSValueRef exception = nullptr;
  // Falls back to a plain Error if the named global is not an object or its constructor throws.
  if (JSValueIsObject(ctx, ctor)) {
    JSObjectRef error =
        JSObjectCallAsConstructor(ctx, const_cast<JSObjectRef>(ctor), 1, &text, &exception);
    if (error && !exception) return error;
  }
  return JSObjectMakeError(ctx, 1, &text, nullptr);
}

JSObjectRef makeFunction(JSContextRef ctx, const char* name, NativeCallback callback) {
  // Ownership of the callback passes to the function object, and finalizeNative deletes it.
  auto* owned = new NativeCallback(std::move(callback));
  JSObjectRef function = JSObjectMake(ctx, nativeFunctionClass(), owned);
  // Give it Function.prototype so that call, apply and bind work as on any function.
  JSValueRef functionConstructor = property(ctx, JSContextGetGlobalObject(ctx), "Function");
  if (JSValueIsObject(ctx, functionConstructor)) {
    JSObjectSetPrototype(ctx, function,
                         property(ctx, const_cast<JSObjectRef>(functionConstructor), "prototype"));
  }
  // name is read-only and non-enumerable, as on ordinary functions.
  setProperty(ctx, function, "name", makeString(ctx, name),
              kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum);
  return function;
}

}  // namespace platform::script::detail
