#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/Text.h"

namespace platform {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the origin of plist dates.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// A binary plist may refer to one object from many places; libplist copies the object for each
// reference, so a tiny file can expand exponentially. Files that would exceed this are refused.
constexpr std::uint64_t kMaximumNodes = 1u << 20;
constexpr std::string_view kUidKey = "CF$UID";
constexpr std::uint64_t kMaximumUid = std::numeric_limits<std::uint32_t>::max();
constexpr auto kPropertyListInt64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
  void operator()(void* memory) const { std::free(memory); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, MallocFree>;

Error corruptPropertyList(const std::string& reason) {
  return Error::withDescription(
      std::string(kPropertyListErrorDomain), kPropertyListReadCorruptError,
      "The data couldn’t be read because it isn’t a valid property list (" + reason + ").");
}

Error invalidForWriting(const std::string& reason) {
  return Error::withDescription(std::string(kPropertyListErrorDomain),
                                kPropertyListWriteInvalidError,
                                "The value can’t be written as a property list (" + reason + ").");
}

std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Walks the object graph of a binary plist before libplist sees it, to refuse what would expand
// beyond kMaximumNodes, nest beyond the depth limit or refer to itself. Empty result: fine.
class BinaryGraphCheck {
 public:
  explicit BinaryGraphCheck(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::string run() {
    constexpr std::size_t kHeader = 8, kTrailer = 32;
    if (bytes_.size() < kHeader + kTrailer) return "the binary data is truncated";
    const auto* trailer = bytes_.data() + bytes_.size() - kTrailer;
    offsetWidth_ = trailer[6];
    referenceWidth_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    const auto top = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    const std::uint64_t bodyEnd = bytes_.size() - kTrailer;
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8 ||
        objectCount_ == 0 || top >= objectCount_ || tableOffset_ < kHeader ||
        tableOffset_ > bodyEnd || objectCount_ > (bodyEnd - tableOffset_) / offsetWidth_) {
      return "the binary trailer is damaged";
    }
    state_.assign(objectCount_, State::unvisited);
    expanded_.assign(objectCount_, 0);
    std::string failure;
    const auto total = count(top, 0, failure);
    if (!failure.empty()) return failure;
    if (total > kMaximumNodes) return "the binary data expands to too many objects";
    return {};
  }

 private:
  enum class State : std::uint8_t { unvisited, visiting, done };

  std::uint64_t count(std::uint64_t object, std::size_t depth, std::string& failure) {
    if (state_[object] == State::done) return expanded_[object];
    if (state_[object] == State::visiting) {
      failure = "the binary data refers to itself";
      return 0;
    }
    if (depth > kPropertyListMaximumDepth) {
      failure = "nested deeper than " + std::to_string(kPropertyListMaximumDepth) + " levels";
      return 0;
    }
    const auto offset =
        readBigEndian(bytes_.data() + tableOffset_ + object * offsetWidth_, offsetWidth_);
    if (offset < 8 || offset >= tableOffset_) {
      failure = "an object offset is out of range";
      return 0;
    }
    std::uint64_t total = 1;
    const auto marker = bytes_[offset];
    const auto kind = marker >> 4;
    if (kind == 0xA || kind == 0xC || kind == 0xD) {  // array, set, dictionary
      std::uint64_t cursor = offset + 1;
      std::uint64_t entries = marker & 0x0F;
      if (entries == 0x0F) {
        if (cursor >= tableOffset_ || (bytes_[cursor] >> 4) != 0x1) {
          failure = "a container's size is damaged";
          return 0;
        }
        const std::size_t width = std::size_t{1} << (bytes_[cursor] & 0x0F);
        if (width > 8 || cursor + 1 + width > tableOffset_) {
          failure = "a container's size is damaged";
          return 0;
        }
        entries = readBigEndian(bytes_.data() + cursor + 1, width);
        cursor += 1 + width;
      }
      const std::uint64_t references = kind == 0xD ? 2 : 1;
      if (entries > (tableOffset_ - cursor) / referenceWidth_ / references) {
        failure = "a container runs past the end of the data";
        return 0;
      }
      state_[object] = State::visiting;
      for (std::uint64_t i = 0; i < entries * references; ++i) {
        const auto child =
            readBigEndian(bytes_.data() + cursor + i * referenceWidth_, referenceWidth_);
        if (child >= objectCount_) {
          failure = "an object reference is out of range";
          return 0;
        }
        if (kind == 0xD && i < entries && keyHoldsZero(child)) {
          failure = "a dictionary key holds a zero character";
          return 0;
        }
        total += count(child, depth + 1, failure);
        if (!failure.empty()) return 0;
        total = std::min(total, kMaximumNodes + 1);  // saturate: the answer is already "too many"
      }
    }
    state_[object] = State::done;
    expanded_[object] = total;
    return total;
  }

  // libplist aborts (an assertion) when asked for a key with a zero character in it.
  bool keyHoldsZero(std::uint64_t object) const {
    const auto offset =
        readBigEndian(bytes_.data() + tableOffset_ + object * offsetWidth_, offsetWidth_);
    if (offset < 8 || offset >= tableOffset_) return false;  // reported when visited
    const auto marker = bytes_[offset];
    const auto kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6) return false;  // not text: libplist refuses it itself
    std::uint64_t cursor = offset + 1;
    std::uint64_t length = marker & 0x0F;
    if (length == 0x0F) {
      if (cursor >= tableOffset_ || (bytes_[cursor] >> 4) != 0x1) return false;
      const std::size_t width = std::size_t{1} << (bytes_[cursor] & 0x0F);
      if (width > 8 || cursor + 1 + width > tableOffset_) return false;
      length = readBigEndian(bytes_.data() + cursor + 1, width);
      cursor += 1 + width;
    }
    const std::uint64_t unit = kind == 0x6 ? 2 : 1;  // UTF-16 or single bytes
    const std::uint64_t available = (tableOffset_ - cursor) / unit;
    for (std::uint64_t i = 0; i < std::min(length, available); ++i) {
      if (readBigEndian(bytes_.data() + cursor + i * unit, unit) == 0) return true;
    }
    return false;
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t offsetWidth_ = 0, referenceWidth_ = 0, objectCount_ = 0, tableOffset_ = 0;
  std::vector<State> state_;
  std::vector<std::uint64_t> expanded_;
};

// libplist's public date accessors round to microseconds and lose the sign of the fraction before
// 2001, so dates travel through a one-object binary plist, which holds the exact double.
std::string singleDateBinary(double secondsSince2001) {
  std::string out = "bplist00";
  out += '\x33';
  const auto bits = std::bit_cast<std::uint64_t>(secondsSince2001);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xFF);
  out += '\x08';  // offset table: the one object sits at offset 8
  std::array<std::uint8_t, 32> trailer{};
  trailer[6] = 1;    // offset width
  trailer[7] = 1;    // reference width
  trailer[15] = 1;   // one object
  trailer[31] = 17;  // offset table position
  out.append(reinterpret_cast<const char*>(trailer.data()), trailer.size());
  return out;
}

plist_t newDate(double secondsSince1970) {
  const auto binary = singleDateBinary(secondsSince1970 - kSecondsFrom1970To2001);
  plist_t node = nullptr;
  plist_from_bin(binary.data(), static_cast<std::uint32_t>(binary.size()), &node);
  return node;
}

double dateValue(plist_t node) {
  char* binary = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &binary, &length);
  MallocPtr<char> owner(binary);
  if (binary && length >= 17 && std::memcmp(binary, "bplist00", 8) == 0 &&
      static_cast<std::uint8_t>(binary[8]) == 0x33) {
    std::uint64_t bits = readBigEndian(reinterpret_cast<const std::uint8_t*>(binary) + 9, 8);
    return std::bit_cast<double>(bits) + kSecondsFrom1970To2001;
  }
  std::int32_t seconds = 0, microseconds = 0;
  plist_get_date_val(node, &seconds, &microseconds);
  return seconds + microseconds / 1e6 + kSecondsFrom1970To2001;
}

// libplist 2.2 only keeps an integer's unsigned reading when the node was parsed as such
// (plist_new_uint() always writes a signed value), so large unsigned values are built by parsing.
plist_t newUnsigned(std::uint64_t value) {
  const auto xml = "<plist><integer>" + std::to_string(value) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  return node;
}

// An integer node's raw 64 bits read the same for -1 and for UINT64_MAX; only the node's width
// tells them apart, and comparing with a known unsigned node is the public way to see it.
Value integerValue(plist_t node) {
  std::uint64_t raw = 0;
  plist_get_uint_val(node, &raw);
  if (raw <= kPropertyListInt64Max) return static_cast<std::int64_t>(raw);
  PlistPtr reference(newUnsigned(raw));
  if (reference && plist_compare_node_value(node, reference.get())) return raw;
  return static_cast<std::int64_t>(raw);
}

class Reader {
 public:
  std::optional<Value> convert(plist_t node, std::size_t depth) {
    if (depth > kPropertyListMaximumDepth) {
      fail("nested deeper than " + std::to_string(kPropertyListMaximumDepth) + " levels");
      return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return Value(flag != 0);
      }
      case PLIST_UINT:
        return integerValue(node);
      case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return Value(number);
      }
      case PLIST_STRING: {
        // The pointer form keeps any zero character; the copying form aborts on one.
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return Value(text ? std::string(text, length) : std::string());
      }
      case PLIST_DATA: {
        char* bytes = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        MallocPtr<char> owner(bytes);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        return Value(bytes ? Data(begin, begin + length) : Data());
      }
      case PLIST_DATE:
        return Value(Date{dateValue(node)});
      case PLIST_UID: {
        std::uint64_t reference = 0;
        plist_get_uid_val(node, &reference);
        Dictionary uid;
        uid.appendNew(std::string(kUidKey), reference <= kPropertyListInt64Max
                                                ? Value(static_cast<std::int64_t>(reference))
                                                : Value(reference));
        return Value(std::move(uid));
      }
      case PLIST_ARRAY:
        return convertArray(node, depth);
      case PLIST_DICT:
        return convertDictionary(node, depth);
      default:
        fail("an object of an unknown kind");
        return std::nullopt;
    }
  }

  const std::string& failure() const { return failure_; }

 private:
  std::optional<Value> convertArray(plist_t node, std::size_t depth) {
    Array elements;
    elements.reserve(plist_array_get_size(node));
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    MallocPtr<void> owner(iterator);
    for (;;) {
      plist_t item = nullptr;
      plist_array_next_item(node, iterator, &item);
      if (!item) break;
      auto element = convert(item, depth + 1);
      if (!element) return std::nullopt;
      elements.push_back(std::move(*element));
    }
    return Value(std::move(elements));
  }

  std::optional<Value> convertDictionary(plist_t node, std::size_t depth) {
    Dictionary members;
    std::unordered_set<std::string> seen;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    MallocPtr<void> owner(iterator);
    for (;;) {
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, iterator, &key, &item);
      MallocPtr<char> keyOwner(key);
      if (!item) break;
      auto member = convert(item, depth + 1);
      if (!member) return std::nullopt;
      // A binary dictionary may name one key twice (libplist keeps both): the later value wins,
      // in the first one's place, as when the file is written back.
      std::string name(key ? key : "");
      if (seen.insert(name).second) {
        members.appendNew(std::move(name), std::move(*member));
      } else {
        members.set(std::move(name), std::move(*member));
      }
    }
    return Value(std::move(members));
  }

  void fail(std::string reason) {
    if (failure_.empty()) failure_ = std::move(reason);
  }

  std::string failure_;
};

// Text a property list carries unaltered: the encoders take a C string and convert UTF-8 to the
// file's encodings, so a zero character would cut it short and other bytes would come back changed.
bool isStorableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text::isValidUTF8(text);
}

class Writer {
 public:
  PlistPtr convert(const Value& value, std::size_t depth) {
    if (depth > kPropertyListMaximumDepth) {
      return fail("nested deeper than " + std::to_string(kPropertyListMaximumDepth) + " levels");
    }
    if (++nodes_ > kMaximumNodes) return fail("more than a million objects");
    switch (value.type()) {
      case Value::Type::null:
        return fail("a null value");
      case Value::Type::boolean:
        return PlistPtr(plist_new_bool(*value.asBool() ? 1 : 0));
      case Value::Type::integer:
        return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.asInt64())));
      case Value::Type::unsignedInteger: {
        const auto number = *value.asUInt64();
        return PlistPtr(number <= kPropertyListInt64Max ? plist_new_uint(number)
                                                        : newUnsigned(number));
      }
      case Value::Type::real:
        return PlistPtr(plist_new_real(*value.asDouble()));
      case Value::Type::string: {
        const auto& text = *value.asString();
        if (!isStorableText(text)) return fail("text with a zero character or not UTF-8");
        return PlistPtr(plist_new_string(text.c_str()));
      }
      case Value::Type::data: {
        const auto& bytes = *value.asData();
        static const char kNothing = 0;
        const char* start = bytes.empty() ? &kNothing : reinterpret_cast<const char*>(bytes.data());
        return PlistPtr(plist_new_data(start, bytes.size()));
      }
      case Value::Type::date:
        return PlistPtr(newDate(value.asDate()->secondsSince1970));
      case Value::Type::array: {
        PlistPtr array(plist_new_array());
        for (const auto& element : *value.asArray()) {
          auto item = convert(element, depth + 1);
          if (!item) return nullptr;
          plist_array_append_item(array.get(), item.release());
        }
        return array;
      }
      case Value::Type::dictionary:
        return convertDictionary(*value.asDictionary(), depth);
    }
    return fail("an unknown value");
  }

  const std::string& failure() const { return failure_; }

 private:
  PlistPtr convertDictionary(const Dictionary& members, std::size_t depth) {
    // A keyed archive's reference, {"CF$UID": n}, is written as a UID. The binary encoder keeps
    // only 32 bits of a UID, so a larger number stays a dictionary holding the integer.
    if (members.size() == 1) {
      const auto& [key, reference] = *members.begin();
      if (const auto* text = key.asString(); text && *text == kUidKey) {
        std::optional<std::uint64_t> number;
        if (const auto* signedNumber = reference.asInt64(); signedNumber && *signedNumber >= 0) {
          number = static_cast<std::uint64_t>(*signedNumber);
        } else if (const auto* unsignedNumber = reference.asUInt64()) {
          number = *unsignedNumber;
        }
        if (number && *number <= kMaximumUid) return PlistPtr(plist_new_uid(*number));
      }
    }
    PlistPtr dictionary(plist_new_dict());
    for (const auto& [key, member] : members) {
      const auto* text = key.asString();
      if (!text) continue;
      if (!isStorableText(*text)) return fail("a key with a zero character or not UTF-8");
      auto item = convert(member, depth + 1);
      if (!item) return nullptr;
      plist_dict_set_item(dictionary.get(), text->c_str(), item.release());
    }
    return dictionary;
  }

  PlistPtr fail(std::string reason) {
    if (failure_.empty()) failure_ = std::move(reason);
    return nullptr;
  }

  std::size_t nodes_ = 0;
  std::string failure_;
};

bool isValid(const Value& value, std::size_t depth) {
  if (depth > kPropertyListMaximumDepth) return false;
  switch (value.type()) {
    case Value::Type::null:
      return false;
    case Value::Type::string:
      return isStorableText(*value.asString());
    case Value::Type::array:
      for (const auto& element : *value.asArray()) {
        if (!isValid(element, depth + 1)) return false;
      }
      return true;
    case Value::Type::dictionary:
      for (const auto& [key, member] : *value.asDictionary()) {
        const auto* text = key.asString();
        if (!text || !isStorableText(*text) || !isValid(member, depth + 1)) {
          return false;
        }
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::optional<Value> readPropertyList(std::span<const std::uint8_t> bytes, Error* error,
                                      PropertyListFormat* format) {
  auto reject = [&](const std::string& reason) -> std::optional<Value> {
    if (error) *error = corruptPropertyList(reason);
    return std::nullopt;
  };
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return reject("too large");
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  const auto length = static_cast<std::uint32_t>(bytes.size());
  const bool binary = bytes.size() >= 8 && std::memcmp(text, "bplist00", 8) == 0;
  plist_t root = nullptr;
  if (binary) {
    if (auto failure = BinaryGraphCheck(bytes).run(); !failure.empty()) return reject(failure);
    plist_from_bin(text, length, &root);
  } else if (!bytes.empty()) {
    // XML has no zero character, and libplist aborts on some texts that hold one.
    if (std::memchr(text, 0, bytes.size())) return reject("a zero byte in XML");
    plist_from_xml(text, length, &root);
  }
  PlistPtr owner(root);
  if (!root) return reject(binary ? "damaged binary data" : "not a binary or XML property list");
  Reader reader;
  auto value = reader.convert(root, 0);
  if (!value) return reject(reader.failure());
  if (format) *format = binary ? PropertyListFormat::binary : PropertyListFormat::xml;
  return value;
}

std::optional<Value> readPropertyList(std::string_view bytes, Error* error,
                                      PropertyListFormat* format) {
  return readPropertyList(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), error, format);
}

std::optional<Value> readPropertyListFile(const std::filesystem::path& path, Error* error,
                                          PropertyListFormat* format) {
  std::ifstream file(path, std::ios::binary);
  // A folder opens as a stream here, and reading it would throw.
  std::error_code notFound;
  if (!file || std::filesystem::is_directory(path, notFound)) {
    std::error_code ignored;
    const bool missing = !std::filesystem::exists(path, ignored);
    if (error) {
      *error = Error::withDescription(
          std::string(kPropertyListErrorDomain),
          missing ? kFileReadNoSuchFileError : kFileReadUnknownError,
          "The file “" + path.string() + (missing ? "” doesn’t exist." : "” couldn’t be read."));
    }
    return std::nullopt;
  }
  const Data bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    if (error) {
      *error = Error::withDescription(std::string(kPropertyListErrorDomain), kFileReadUnknownError,
                                      "The file “" + path.string() + "” couldn’t be read.");
    }
    return std::nullopt;
  }
  return readPropertyList(bytes, error, format);
}

std::optional<Data> writePropertyList(const Value& value, PropertyListFormat format, Error* error) {
  Writer writer;
  PlistPtr root = writer.convert(value, 0);
  if (!root) {
    if (error) *error = invalidForWriting(writer.failure());
    return std::nullopt;
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  if (format == PropertyListFormat::binary) {
    plist_to_bin(root.get(), &bytes, &length);
  } else {
    plist_to_xml(root.get(), &bytes, &length);
  }
  MallocPtr<char> owner(bytes);
  if (!bytes) {
    if (error) *error = invalidForWriting("the encoder failed");
    return std::nullopt;
  }
  // The XML encoder writes a date it cannot spell out (years past four digits, say) as an empty
  // element, which reads back as 2001: refuse rather than lose the time. Text never holds a raw
  // '<', so the empty element is only ever a date.
  if (format == PropertyListFormat::xml &&
      std::string_view(bytes, length).find("<date/>") != std::string_view::npos) {
    if (error) *error = invalidForWriting("a date the XML form cannot hold");
    return std::nullopt;
  }
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
  return Data(begin, begin + length);
}

bool isValidPropertyList(const Value& value) {
  return isValid(value, 0);
}

}  // namespace platform
