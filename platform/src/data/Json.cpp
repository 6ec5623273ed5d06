/*
 * Converts between Value trees and JSON text with nlohmann::json. Parsing feeds the parser's SAX
 * events straight into ValueBuilder. Serializing first builds an nlohmann tree, sorted-key or
 * insertion-ordered, and dumps it. In both directions an unsigned number that fits in int64
 * becomes a signed integer, and isValidJsonObject checks whether a Value can be written as JSON
 * without loss.
 */
#include "platform/Json.h"

#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/JsonConversion.h"
#include "platform/Text.h"

namespace platform {
namespace {

constexpr auto kJsonInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Standard Base64 with padding: a leftover byte gives two characters and "==", two leftover bytes
// give three and "=". So 5 bytes give 4 + 4 = 8 characters.
std::string base64(const Data& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  if (const auto rest = bytes.size() - i; rest > 0) {
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Data becomes Base64 text and dates become seconds since 1970, so neither reads back as its
// original type. Dictionary members whose key is not a string are skipped. nlohmann::json sorts
// object keys, and ordered_json keeps insertion order.
template <class Json>
Json toTree(const Value& value) {
  switch (value.type()) {
    case Value::Type::null:
      return nullptr;
    case Value::Type::boolean:
      return *value.asBool();
    case Value::Type::integer:
      return *value.asInt64();
    case Value::Type::unsignedInteger:
      return *value.asUInt64();
    case Value::Type::real:
      return *value.asDouble();  // nlohmann writes NaN and infinities as null
    case Value::Type::string:
      return *value.asString();
    case Value::Type::data:
      return base64(*value.asData());
    case Value::Type::date:
      return value.asDate()->secondsSince1970;
    case Value::Type::array: {
      Json out = Json::array();
      for (const auto& element : *value.asArray()) out.push_back(toTree<Json>(element));
      return out;
    }
    case Value::Type::dictionary: {
      Json out = Json::object();
      for (const auto& [key, element] : *value.asDictionary()) {
        if (const auto* text = key.asString()) out[*text] = toTree<Json>(element);
      }
      return out;
    }
  }
  return nullptr;
}

// Discarded values read as null, and an unsigned number up to the int64 maximum reads as a signed
// integer, so 5 is always an integer whichever way the parser typed it.
template <class Json>
Value fromTree(const Json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return json.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return json.template get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto number = json.template get<std::uint64_t>();
      if (number <= kJsonInt64Max) return static_cast<std::int64_t>(number);
      return number;
    }
    case nlohmann::json::value_t::number_float:
      return json.template get<double>();
    case nlohmann::json::value_t::string:
      return json.template get<std::string>();
    case nlohmann::json::value_t::binary: {
      const auto& bytes = json.get_binary();
      return Data(bytes.begin(), bytes.end());
    }
    case nlohmann::json::value_t::array: {
      Array out;
      out.reserve(json.size());
      for (const auto& element : json) out.push_back(fromTree(element));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Dictionary out;
      for (auto member = json.begin(); member != json.end(); ++member) {
        out.appendNew(member.key(), fromTree(member.value()));
      }
      return out;
    }
  }
  return Value();
}

std::string corruptDescription(const std::string& reason) {
  return "The data couldn’t be read because it isn’t valid JSON (" + reason + ").";
}

// Builds the value straight from parser events: no intermediate document, dictionary order kept,
// and the nesting limit checked before the structure grows.
class ValueBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(b); }
  bool number_integer(Json::number_integer_t number) { return add(number); }
  bool number_unsigned(Json::number_unsigned_t number) {
    if (number <= kJsonInt64Max) return add(static_cast<std::int64_t>(number));
    return add(number);
  }
  bool number_float(Json::number_float_t number, const std::string&) { return add(number); }
  bool string(std::string& text) { return add(std::move(text)); }
  bool binary(Json::binary_t& bytes) { return add(Data(bytes.begin(), bytes.end())); }

  bool start_object(std::size_t) { return open(true); }
  // Held in the current frame until its value arrives, and consumed by add.
  bool key(std::string& name) {
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Drops nlohmann's "[json.exception.parse_error.101] " prefix.
    std::string_view what = error.what();
    if (const auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    failure_ = what;
    return false;
  }

  Value takeResult() { return std::move(result_); }
  const std::string& failure() const { return failure_; }

 private:
  struct Frame {
    bool isObject = false;
    Array elements;
    std::vector<std::pair<std::string, Value>> members;
    std::unordered_map<std::string, std::size_t> memberIndex;
    std::string key;
  };

  bool open(bool isObject) {
    // Counts open containers; opening one more than kJsonMaximumDepth fails, and returning false
    // stops the parser.
    if (frames_.size() >= kJsonMaximumDepth) {
      failure_ = "nested deeper than " + std::to_string(kJsonMaximumDepth) + " levels";
      return false;
    }
    frames_.emplace_back().isObject = isObject;
    return true;
  }

  // Pops the finished container and adds it to its parent, or makes it the result when it was the
  // outermost.
  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (!frame.isObject) return add(std::move(frame.elements));
    Dictionary members;
    for (auto& [name, member] : frame.members)
      members.appendNew(std::move(name), std::move(member));
    return add(std::move(members));
  }

  bool add(Value value) {
    if (frames_.empty()) {
      result_ = std::move(value);
      return true;
    }
    auto& frame = frames_.back();
    if (!frame.isObject) {
      frame.elements.push_back(std::move(value));
      return true;
    }
    // A repeated member name keeps its first place and its last value.
    const auto [slot, inserted] = frame.memberIndex.try_emplace(frame.key, frame.members.size());
    if (inserted) {
      frame.members.emplace_back(std::move(frame.key), std::move(value));
    } else {
      frame.members[slot->second].second = std::move(value);
    }
    return true;
  }

  std::vector<Frame> frames_;
  Value result_;
  std::string failure_;
};

// Rejects data, dates, non-finite reals, invalid UTF-8 strings and keys, non-string keys, and
// nesting past kJsonMaximumDepth.
bool isValidJsonValue(const Value& value, std::size_t depth) {
  if (depth > kJsonMaximumDepth) return false;
  switch (value.type()) {
    case Value::Type::null:
    case Value::Type::boolean:
    case Value::Type::integer:
    case Value::Type::unsignedInteger:
      return true;
    case Value::Type::real:
      return std::isfinite(*value.asDouble());
    case Value::Type::string:
      return text::isValidUTF8(*value.asString());
    case Value::Type::data:
    case Value::Type::date:
      return false;
    case Value::Type::array:
      for (const auto& element : *value.asArray()) {
        if (!isValidJsonValue(element, depth + 1)) return false;
      }
      return true;
    case Value::Type::dictionary:
      for (const auto& [key, element] : *value.asDictionary()) {
        const auto* text = key.asString();
        if (!text || !text::isValidUTF8(*text) || !isValidJsonValue(element, depth + 1))
          return false;
      }
      return true;
  }
  return false;
}

}  // namespace

std::optional<Value> parseJson(std::string_view text, Error* error) {
  ValueBuilder builder;
  bool parsed = false;
  try {
    // sax_parse returns false when a builder callback does, and builder.failure() then holds the
    // reason.
    parsed = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception& exception) {
    if (error)
      *error = Error::withDescription(std::string(kJsonErrorDomain), kJsonReadCorruptError,
                                      corruptDescription(exception.what()));
    return std::nullopt;
  }
  if (!parsed) {
    if (error) {
      *error = Error::withDescription(std::string(kJsonErrorDomain), kJsonReadCorruptError,
                                      corruptDescription(builder.failure()));
    }
    return std::nullopt;
  }
  return builder.takeResult();
}

// An indent of -1 writes compact output. The replace handler writes invalid UTF-8 as U+FFFD
// instead of throwing.
std::string serializeJson(const Value& value, JsonWriteOptions options) {
  const int indent = options.pretty ? 2 : -1;
  constexpr auto kReplaceBadUtf8 = nlohmann::json::error_handler_t::replace;
  if (options.sortedKeys) return toNlohmannJson(value).dump(indent, ' ', false, kReplaceBadUtf8);
  return toOrderedNlohmannJson(value).dump(indent, ' ', false, kReplaceBadUtf8);
}

bool isValidJsonObject(const Value& value) {
  // Only an array or dictionary can be the top level, even when a scalar would pass
  // isValidJsonValue.
  return (value.isArray() || value.isDictionary()) && isValidJsonValue(value, 0);
}

nlohmann::json toNlohmannJson(const Value& value) {
  return toTree<nlohmann::json>(value);
}

nlohmann::ordered_json toOrderedNlohmannJson(const Value& value) {
  return toTree<nlohmann::ordered_json>(value);
}

Value valueFromNlohmannJson(const nlohmann::json& json) {
  return fromTree(json);
}

Value valueFromNlohmannJson(const nlohmann::ordered_json& json) {
  return fromTree(json);
}

}  // namespace platform
