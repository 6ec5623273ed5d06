// Small helpers over the JavaScriptCore C API: owned strings, UTF-8 text, properties and native
// functions backed by std::function. Everything here runs on the JavaScript thread.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::script::detail {

// An owned JSStringRef.
class JSString {
 public:
  explicit JSString(std::string_view utf8);
  // Adopts a reference the caller owns (from a ...Copy or ...Create call).
  static JSString adopt(JSStringRef ref) { return JSString(ref); }
  JSString(const JSString&) = delete;
  JSString& operator=(const JSString&) = delete;
  JSString(JSString&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  ~JSString();

  JSStringRef get() const { return ref_; }
  std::string utf8() const;

 private:
  explicit JSString(JSStringRef ref) : ref_(ref) {}
  JSStringRef ref_;
};

// Keeps a script value from the collector while held: the one owner of its protect/unprotect
// pair. Move-only; empty after a move or `reset()`. Release it before its context goes away.
template <typename Ref>
class Protected {
 public:
  Protected() = default;
  Protected(JSContextRef ctx, Ref ref) : ctx_(ctx), ref_(ref) {
    if (ref_) JSValueProtect(ctx_, ref_);
  }
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;
  Protected(Protected&& other) noexcept
      : ctx_(other.ctx_), ref_(std::exchange(other.ref_, nullptr)) {}
  Protected& operator=(Protected&& other) noexcept {
    if (this != &other) {
      reset();
      ctx_ = other.ctx_;
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  ~Protected() { reset(); }

  void reset() {
    if (ref_) JSValueUnprotect(ctx_, std::exchange(ref_, nullptr));
  }
  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  JSContextRef ctx_ = nullptr;
  Ref ref_ = nullptr;
};
using ProtectedObject = Protected<JSObjectRef>;

// UTF-16 from JavaScript to UTF-8; lone surrogates become U+FFFD.
std::string toUTF8(JSStringRef string);
// UTF-8 to UTF-16 for JavaScript; invalid sequences become U+FFFD, embedded NULs survive.
std::u16string toUTF16(std::string_view utf8);

JSValueRef makeString(JSContextRef ctx, std::string_view utf8);

// String(value) without throwing: a value whose conversion throws reads as "<unprintable>".
std::string describe(JSContextRef ctx, JSValueRef value);

// The property, or undefined when reading it throws.
JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name);
void setProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value,
                 JSPropertyAttributes attributes = kJSPropertyAttributeNone);

// The global constructor's instance, e.g. makeError(ctx, "TypeError", "bad argument").
JSObjectRef makeError(JSContextRef ctx, const char* constructor, std::string_view message);

using NativeCallback =
    std::function<JSValueRef(JSContextRef ctx, JSObjectRef thisObject, size_t argumentCount,
                             const JSValueRef arguments[], JSValueRef* exception)>;

// A real function object (typeof "function", with call/apply/bind) that runs `callback`. The
// callback is destroyed when the function object is collected or the context goes away.
JSObjectRef makeFunction(JSContextRef ctx, const char* name, NativeCallback callback);

}  // namespace platform::script::detail
