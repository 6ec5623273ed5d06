// libFuzzer target for the conversion of values between native code and scripts, through the real
// JavaScriptCore runtime: a value built from the input crosses to a script and back twice. Besides
// crashes it checks the first crossing against the documented rules (numbers become int64 when
// integral within 2^53, dates keep whole milliseconds, containers deeper than the limit become
// null, non-text keys are left out, text keeps its characters, keys that are not UTF-8 are
// repaired) and that the second crossing
// changes nothing more.
#include <JavaScriptCore/JavaScript.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Text.h"
#include "platform/testing/Fuzzing.h"
#include "script/JSUtilities.h"
#include "script/ValueConversion.h"

using platform::Value;
using platform::fuzzing::require;
using platform::fuzzing::sameDouble;
using platform::fuzzing::sameValue;
namespace detail = platform::script::detail;

namespace {

// Reads the input front to back; an exhausted input reads zeros.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <typename T>
  T scalar() {
    T value{};
    std::uint8_t bytes[sizeof(T)] = {};
    for (auto& b : bytes) b = byte();
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  std::string text() {
    const std::size_t length = byte() % 24;
    std::string result;
    for (std::size_t index = 0; index < length && at_ < size_; ++index) {
      result.push_back(static_cast<char>(byte()));
    }
    return result;
  }
  bool done() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr int kMaxBuildDepth = detail::kMaxDepth + 4;

Value build(Reader& in, int depth) {
  const std::uint8_t kind = in.byte();
  switch (kind % 11) {
    case 0:
      return Value();
    case 1:
      return Value(kind >= 128);
    case 2:
      return Value(in.scalar<std::int64_t>());
    case 3:
      return Value(static_cast<unsigned long long>(in.scalar<std::uint64_t>()));
    case 4:
      return Value(in.scalar<double>());
    case 5:
      return Value(in.text());
    case 6: {
      const std::string bytes = in.text();
      return Value(platform::Data(bytes.begin(), bytes.end()));
    }
    case 7:
      return Value(platform::Date{in.scalar<double>()});
    case 8:
      return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(in.byte())));
    case 9: {
      platform::Array array;
      const std::size_t count = depth < kMaxBuildDepth ? in.byte() % 5 : 0;
      for (std::size_t index = 0; index < count && !in.done(); ++index) {
        array.push_back(build(in, depth + 1));
      }
      return array;
    }
    default: {
      platform::Dictionary dictionary;
      const std::size_t count = depth < kMaxBuildDepth ? in.byte() % 5 : 0;
      for (std::size_t index = 0; index < count && !in.done(); ++index) {
        // Now and then a key that is not text, which scripts never see.
        Value key = in.byte() % 8 == 0 ? Value(static_cast<std::int64_t>(in.byte())) : in.text();
        Value member = build(in, depth + 1);
        dictionary.set(std::move(key), std::move(member));
      }
      return dictionary;
    }
  }
}

Value expectedNumber(double number) {
  if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= 0x1p53) {
    return static_cast<std::int64_t>(number);
  }
  return number;
}

// A script's Date holds whole milliseconds within ±8.64e15, else NaN. Seconds that stand for a
// whole millisecond keep it; finer times are cut toward zero.
double expectedDateSeconds(double seconds) {
  double milliseconds = seconds * 1000.0;
  if (std::round(milliseconds) / 1000.0 == seconds) milliseconds = std::round(milliseconds);
  if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 8.64e15) return NAN;
  return (std::trunc(milliseconds) + 0.0) / 1000.0;
}

// The name a script sees for a key: text that is not UTF-8 has its bad bytes replaced by U+FFFD,
// so two such keys may become one (the later member wins, as in a script).
std::string scriptKey(const std::string& key) {
  return detail::JSString(key).utf8();
}

// What one crossing to a script and back makes of `value` at `depth`.
Value expected(const Value& value, int depth) {
  if ((value.isArray() || value.isDictionary()) && depth >= detail::kMaxDepth) return Value();
  switch (value.type()) {
    case Value::Type::integer:
      return expectedNumber(static_cast<double>(*value.asInt64()));
    case Value::Type::unsignedInteger:
      return expectedNumber(static_cast<double>(*value.asUInt64()));
    case Value::Type::real:
      return expectedNumber(*value.asDouble());
    case Value::Type::date:
      return platform::Date{expectedDateSeconds(value.asDate()->secondsSince1970)};
    case Value::Type::array: {
      platform::Array array;
      for (const auto& element : *value.asArray()) array.push_back(expected(element, depth + 1));
      return array;
    }
    case Value::Type::dictionary: {
      platform::Dictionary dictionary;
      for (const auto& [key, member] : *value.asDictionary()) {
        if (key.isString()) dictionary.set(scriptKey(*key.asString()), expected(member, depth + 1));
      }
      return dictionary;
    }
    default:
      return value;
  }
}

// Scripts order an object's integer-like keys first: compare maps without their order. Text
// that is not UTF-8 only has to come back as UTF-8.
bool matches(const Value& got, const Value& want) {
  if (const auto* text = want.asString(); text && !platform::text::isValidUTF8(*text)) {
    return got.asString() && platform::text::isValidUTF8(*got.asString());
  }
  if (const auto* map = want.asDictionary()) {
    const auto* other = got.asDictionary();
    if (!other || other->size() != map->size()) return false;
    for (const auto& [key, member] : *map) {
      const auto* found = other->find(key);
      if (!found || !matches(*found, member)) return false;
    }
    return true;
  }
  if (const auto* array = want.asArray()) {
    const auto* other = got.asArray();
    if (!other || other->size() != array->size()) return false;
    for (std::size_t index = 0; index < array->size(); ++index) {
      if (!matches((*other)[index], (*array)[index])) return false;
    }
    return true;
  }
  if (const auto* date = want.asDate()) {
    return got.asDate() && sameDouble(got.asDate()->secondsSince1970, date->secondsSince1970);
  }
  return sameValue(got, want);
}

JSGlobalContextRef context() {
  static const JSGlobalContextRef kContext = JSGlobalContextCreate(nullptr);
  return kContext;
}

std::optional<Value> roundTrip(const Value& value) {
  JSValueRef exception = nullptr;
  const JSValueRef script = detail::toJS(context(), value);
  auto back = detail::toValue(context(), script, &exception);
  require(back.has_value() && exception == nullptr, "a native value always comes back");
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Value value = build(in, 0);
  const auto once = roundTrip(value);
  require(matches(*once, expected(value, 0)), "one crossing follows the conversion rules");
  const auto twice = roundTrip(*once);
  require(matches(*twice, *once), "a second crossing changes nothing");
  return 0;
}
