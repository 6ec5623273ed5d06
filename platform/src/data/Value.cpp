/*
 * Implements Date's range check and its UTC text, Dictionary as an insertion-ordered list of
 * key/value pairs searched linearly, and Value's numeric conversions and debug text. Keys compare
 * by Value equality, so a string-view lookup matches only string keys. describe recurses through
 * arrays and dictionaries and writes entries in stored order.
 */
#include "platform/Value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace platform {

namespace {
// 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr double kFirstRepresentableSecond = -62135596800.0;
// This is the last whole second. isRepresentable accepts up to this value + 1, exclusive, so
// fractions within that second still pass.
constexpr double kLastRepresentableSecond = 253402300799.0;
}  // namespace

bool Date::isRepresentable() const {
  // NaN fails both comparisons and so is not representable.
  return secondsSince1970 >= kFirstRepresentableSecond &&
         secondsSince1970 < kLastRepresentableSecond + 1;
}

std::string Date::description() const {
  // NaN prints as the 1970 epoch, and out-of-range values clamp to the ends. Flooring makes -0.5
  // print as 1969-12-31 23:59:59.
  const double seconds = std::isnan(secondsSince1970)
                             ? 0.0
                             : std::clamp(std::floor(secondsSince1970), kFirstRepresentableSecond,
                                          kLastRepresentableSecond);
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char buffer[40];
  // The longest output, "9999-12-31 23:59:59 +0000", is 25 characters, which fits in the buffer.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buffer;
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  // Going through set means a repeated key overwrites the earlier value but keeps the earlier
  // position.
  for (const auto& entry : entries) set(entry.first, entry.second);
}

const Value* Dictionary::find(const Value& key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const Value* Dictionary::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    // Non-string keys are skipped, and the first matching entry wins.
    if (const auto* text = entry.first.asString(); text && *text == key) return &entry.second;
  }
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  // Reuses the const search. Casting away const is sound here because this overload is reached
  // only through a non-const Dictionary.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// An existing key keeps its position and gets the new value. Otherwise the pair is appended, so
// the order follows first insertion.
void Dictionary::set(Value key, Value value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Nothing checks for duplicates here; if the key is already present, find still returns the
// earlier entry.
void Dictionary::appendNew(Value key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::erase(const Value& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Only the first matching entry is removed.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool operator==(const Dictionary& lhs, const Dictionary& rhs) {
  // The vectors compare element by element, so the same pairs in a different order compare
  // unequal.
  return lhs.entries_ == rhs.entries_;
}

std::optional<std::int64_t> Value::toInt64() const {
  if (const auto* i = asInt64()) return *i;
  if (const auto* u = asUInt64()) {
    // Unsigned values above 9223372036854775807 do not fit and give an empty result.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* d = asDouble()) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) return {};
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* b = asBool()) return *b ? 1 : 0;
  return {};
}

std::optional<double> Value::toDouble() const {
  if (const auto* d = asDouble()) return *d;
  if (const auto* i = asInt64()) return static_cast<double>(*i);
  // Large integers round to the nearest double; for example, 2^64 - 1 becomes 2^64.
  if (const auto* u = asUInt64()) return static_cast<double>(*u);
  if (const auto* b = asBool()) return *b ? 1.0 : 0.0;
  return {};
}

// A value that is not a dictionary has no keys, so any key gives nullptr.
const Value* Value::operator[](std::string_view key) const {
  const auto* dictionary = asDictionary();
  return dictionary ? dictionary->find(key) : nullptr;
}

namespace {

void describe(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::Type::null:
      out += "null";
      break;
    case Value::Type::boolean:
      out += *value.asBool() ? "true" : "false";
      break;
    case Value::Type::integer:
      out += std::to_string(*value.asInt64());
      break;
    case Value::Type::unsignedInteger:
      out += std::to_string(*value.asUInt64());
      break;
    case Value::Type::real: {
      char buffer[32];
      // %.17g prints enough digits for the double to read back exactly.
      std::snprintf(buffer, sizeof buffer, "%.17g", *value.asDouble());
      out += buffer;
      break;
    }
    case Value::Type::string:
      out += '"';
      out += *value.asString();
      out += '"';
      break;
    case Value::Type::data:
      // Data shows only its byte count, never its contents.
      out += "<" + std::to_string(value.asData()->size()) + " bytes>";
      break;
    case Value::Type::date:
      out += value.asDate()->description();
      break;
    case Value::Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : *value.asArray()) {
        if (!first) out += ", ";
        first = false;
        describe(element, out);
      }
      out += ']';
      break;
    }
    case Value::Type::dictionary: {
      out += '{';
      bool first = true;
      // Each element is a key/value pair, and the key is described as a Value too.
      for (const auto& [key, element] : *value.asDictionary()) {
        if (!first) out += ", ";
        first = false;
        describe(key, out);
        out += ": ";
        describe(element, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Value::debugDescription() const {
  std::string out;
  describe(*this, out);
  return out;
}

}  // namespace platform
