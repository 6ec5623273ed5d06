// The value model for everything that crosses a component boundary: user-defaults entries,
// notification payloads, script arguments and results, property lists and JSON documents.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Value;

struct Null {
  friend bool operator==(Null, Null) = default;
};

// Seconds since 1970-01-01 00:00:00 UTC.
struct Date {
  double secondsSince1970 = 0;

  // The default text form, always UTC: "2026-12-14 05:44:46 +0000". A date that is not
  // representable shows as the nearest one that is (not a number: 1970).
  std::string description() const;
  // Finite and within the years 1 to 9999, where calendar conversions hold. A stored time that is
  // not (a damaged file, another program's value) is best treated as absent.
  bool isRepresentable() const;
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

// A map that keeps insertion order and accepts keys of any type. Payloads from the system may
// carry keys that are not strings; readers that only understand text keys skip the others.
class Dictionary {
 public:
  using Entry = std::pair<Value, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);

  // Looks up a key; text lookups only match string keys.
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Replaces the value in place when the key exists, else appends.
  void set(Value key, Value value);
  bool erase(const Value& key);
  void clear();
  // Appends without looking for an equal key, for builders that already know every key is new
  // (a parser that merged duplicates itself): keeps building a large map linear.
  void appendNew(Value key, Value value);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  // Order-sensitive equality: two maps with the same entries in another order differ.
  friend bool operator==(const Dictionary&, const Dictionary&);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Type {
    null,
    boolean,
    integer,
    unsignedInteger,
    real,
    string,
    data,
    date,
    array,
    dictionary
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(Null) {}
  Value(bool b) : storage_(b) {}
  Value(int i) : storage_(static_cast<std::int64_t>(i)) {}
  Value(long i) : storage_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : storage_(static_cast<std::int64_t>(i)) {}
  Value(unsigned int u) : storage_(static_cast<std::int64_t>(u)) {}
  // Unsigned 64-bit values keep their own type so that values above INT64_MAX survive.
  Value(unsigned long u) : storage_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : storage_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : storage_(d) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(Data d) : storage_(std::move(d)) {}
  Value(Date d) : storage_(d) {}
  Value(Array a) : storage_(std::move(a)) {}
  Value(Dictionary d) : storage_(std::move(d)) {}

  Type type() const { return static_cast<Type>(storage_.index()); }
  bool isNull() const { return type() == Type::null; }
  bool isBool() const { return type() == Type::boolean; }
  // True for signed and unsigned integers.
  bool isInteger() const { return type() == Type::integer || type() == Type::unsignedInteger; }
  // True for integers and doubles.
  bool isNumber() const { return isInteger() || type() == Type::real; }
  bool isString() const { return type() == Type::string; }
  bool isData() const { return type() == Type::data; }
  bool isDate() const { return type() == Type::date; }
  bool isArray() const { return type() == Type::array; }
  bool isDictionary() const { return type() == Type::dictionary; }

  // Exact accessors: nullptr when the value holds another type.
  const bool* asBool() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* asInt64() const { return std::get_if<std::int64_t>(&storage_); }
  const std::uint64_t* asUInt64() const { return std::get_if<std::uint64_t>(&storage_); }
  const double* asDouble() const { return std::get_if<double>(&storage_); }
  const std::string* asString() const { return std::get_if<std::string>(&storage_); }
  const Data* asData() const { return std::get_if<Data>(&storage_); }
  const Date* asDate() const { return std::get_if<Date>(&storage_); }
  const Array* asArray() const { return std::get_if<Array>(&storage_); }
  Array* asArray() { return std::get_if<Array>(&storage_); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&storage_); }

  // Numeric readings across the number types (booleans count as 0/1); empty for non-numbers
  // and for integers that do not fit the requested type.
  std::optional<std::int64_t> toInt64() const;
  std::optional<double> toDouble() const;

  // Dictionary member lookup by text key; nullptr when this is not a dictionary or lacks it.
  const Value* operator[](std::string_view key) const;

  // Structural equality; an integer and a double are different values.
  friend bool operator==(const Value&, const Value&) = default;

  // A compact human-readable rendering for logs and test failures.
  std::string debugDescription() const;

 private:
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Data, Date, Array,
               Dictionary>
      storage_;
};

// Defined once Value is complete: clang instantiates the entries' type where these are defined.
inline void Dictionary::clear() {
  entries_.clear();
}
inline std::size_t Dictionary::size() const {
  return entries_.size();
}
inline bool Dictionary::empty() const {
  return entries_.empty();
}
inline Dictionary::const_iterator Dictionary::begin() const {
  return entries_.begin();
}
inline Dictionary::const_iterator Dictionary::end() const {
  return entries_.end();
}

}  // namespace platform
