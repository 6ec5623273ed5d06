#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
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
#include <utility>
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

// The object graph of a binary plist, read from its bytes. It is walked before libplist sees the
// data, to refuse what would expand beyond kMaximumNodes, nest beyond the depth limit or refer to
// itself, and it gives the exact text of string objects, which libplist alters (an ASCII string
// ends at its first zero character, a lone UTF-16 surrogate is dropped).
class BinaryObjects {
 public:
  explicit BinaryObjects(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Empty result: the trailer is sound.
  std::string readTrailer() {
    constexpr std::size_t kHeader = 8, kTrailer = 32;
    if (bytes_.size() < kHeader + kTrailer) return "the binary data is truncated";
    const auto* trailer = bytes_.data() + bytes_.size() - kTrailer;
    offsetWidth_ = trailer[6];
    referenceWidth_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    top_ = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    const std::uint64_t bodyEnd = bytes_.size() - kTrailer;
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8 ||
        objectCount_ == 0 || top_ >= objectCount_ || tableOffset_ < kHeader ||
        tableOffset_ > bodyEnd || objectCount_ > (bodyEnd - tableOffset_) / offsetWidth_) {
      return "the binary trailer is damaged";
    }
    state_.assign(objectCount_, State::unvisited);
    expanded_.assign(objectCount_, 0);
    height_.assign(objectCount_, 0);
    return {};
  }

  std::uint64_t top() const { return top_; }

  bool isDictionary(std::uint64_t object) const {
    const auto header = headerOf(object);
    return header && header->kind == 0xD;
  }

  // A container's references (a dictionary's keys, then its values); nothing for any other
  // object or a damaged one.
  std::optional<std::vector<std::uint64_t>> references(std::uint64_t object) const {
    const auto header = headerOf(object);
    if (!header || (header->kind != 0xA && header->kind != 0xC && header->kind != 0xD)) {
      return std::nullopt;
    }
    const std::uint64_t perEntry = header->kind == 0xD ? 2 : 1;
    if (header->count > (tableOffset_ - header->start) / referenceWidth_ / perEntry) {
      return std::nullopt;
    }
    std::vector<std::uint64_t> children(header->count * perEntry);
    for (std::uint64_t i = 0; i < children.size(); ++i) {
      children[i] =
          readBigEndian(bytes_.data() + header->start + i * referenceWidth_, referenceWidth_);
      if (children[i] >= objectCount_) return std::nullopt;
    }
    return children;
  }

  // The text of a string object, every character kept; a lone surrogate in the form that
  // text::isValidUTF8() refuses. Nothing when the object is no string or runs past the objects.
  std::optional<std::string> text(std::uint64_t object) const {
    const auto header = headerOf(object);
    if (!header || (header->kind != 0x5 && header->kind != 0x6)) return std::nullopt;
    const std::uint64_t unit = header->kind == 0x6 ? 2 : 1;  // UTF-16 or single bytes
    if (header->count > (tableOffset_ - header->start) / unit) return std::nullopt;
    const auto* start = bytes_.data() + header->start;
    if (unit == 1) return std::string(reinterpret_cast<const char*>(start), header->count);
    std::u16string units(header->count, u'\0');
    for (std::uint64_t i = 0; i < header->count; ++i) {
      units[i] = static_cast<char16_t>(readBigEndian(start + 2 * i, 2));
    }
    return text::fromUTF16(units);
  }

  // The number of nodes `object` expands to when reached `depth` levels below the root; 0 with
  // `failure` set when it cannot be read.
  std::uint64_t check(std::uint64_t object, std::size_t depth, std::string& failure) {
    if (state_[object] == State::done) {
      if (depth + height_[object] > kPropertyListMaximumDepth) {
        failure = nestedTooDeep();
        return 0;
      }
      return expanded_[object];
    }
    if (state_[object] == State::visiting) {
      failure = "the binary data refers to itself";
      return 0;
    }
    if (depth > kPropertyListMaximumDepth) {
      failure = nestedTooDeep();
      return 0;
    }
    const auto header = headerOf(object);
    if (!header) {
      failure = "an object is damaged or out of range";
      return 0;
    }
    std::uint64_t total = 1;
    std::size_t height = 0;
    if (header->kind == 0xA || header->kind == 0xC || header->kind == 0xD) {
      const auto children = references(object);
      if (!children) {
        failure = "a container is damaged or runs past the end of the data";
        return 0;
      }
      const std::uint64_t keys = header->kind == 0xD ? header->count : 0;
      state_[object] = State::visiting;
      for (std::uint64_t i = 0; i < children->size(); ++i) {
        const auto child = (*children)[i];
        if (i < keys) failure = keyProblem(child);
        if (failure.empty()) total += check(child, depth + 1, failure);
        if (!failure.empty()) {
          // Reached from elsewhere, or less deep, it may read: judge it again then.
          state_[object] = State::unvisited;
          return 0;
        }
        height = std::max(height, height_[child] + 1);
        total = std::min(total, kMaximumNodes + 1);  // saturate: the answer is already "too many"
      }
    }
    state_[object] = State::done;
    expanded_[object] = total;
    height_[object] = height;
    return total;
  }

  // For a dictionary's entries checked one by one: the dictionary itself is under way, so an
  // entry that leads back to it refers to itself.
  void markVisiting(std::uint64_t object) { state_[object] = State::visiting; }

  // Rewrites the dictionary `object` in `bytes` (a copy of the data read) to hold only the
  // entries numbered in `kept`, in their order. The object only shrinks, so it stays in place.
  void keepOnly(std::uint64_t object, const std::vector<std::uint64_t>& kept,
                std::vector<std::uint8_t>& bytes) const {
    const auto header = headerOf(object);
    const auto children = references(object);
    const auto offset = offsetOf(object);
    if (header->start == offset + 1) {
      bytes[offset] = static_cast<std::uint8_t>(0xD0 | kept.size());
    } else {
      const std::size_t width = std::size_t{1} << (bytes[offset + 1] & 0x0F);
      writeBigEndian(kept.size(), width, bytes.data() + offset + 2);
    }
    auto* cursor = bytes.data() + header->start;
    for (const auto entry : kept) {
      writeBigEndian((*children)[entry], referenceWidth_, cursor);
      cursor += referenceWidth_;
    }
    for (const auto entry : kept) {
      writeBigEndian((*children)[header->count + entry], referenceWidth_, cursor);
      cursor += referenceWidth_;
    }
  }

 private:
  enum class State : std::uint8_t { unvisited, visiting, done };

  struct Header {
    std::uint8_t kind;    // the marker's high half
    std::uint64_t count;  // entries, characters or bytes
    std::uint64_t start;  // where the contents begin
  };

  static std::string nestedTooDeep() {
    return "nested deeper than " + std::to_string(kPropertyListMaximumDepth) + " levels";
  }

  static void writeBigEndian(std::uint64_t value, std::size_t width, std::uint8_t* out) {
    for (std::size_t i = width; i-- > 0; value >>= 8) out[i] = static_cast<std::uint8_t>(value);
  }

  std::uint64_t offsetOf(std::uint64_t object) const {
    return readBigEndian(bytes_.data() + tableOffset_ + object * offsetWidth_, offsetWidth_);
  }

  std::optional<Header> headerOf(std::uint64_t object) const {
    const auto offset = offsetOf(object);
    if (offset < 8 || offset >= tableOffset_) return std::nullopt;
    const auto marker = bytes_[offset];
    Header header{static_cast<std::uint8_t>(marker >> 4), marker & 0x0Fu, offset + 1};
    const bool sized = header.kind == 0x4 || header.kind == 0x5 || header.kind == 0x6 ||
                       header.kind == 0xA || header.kind == 0xC || header.kind == 0xD;
    if (sized && header.count == 0x0F) {
      const auto cursor = header.start;
      if (cursor >= tableOffset_ || (bytes_[cursor] >> 4) != 0x1) return std::nullopt;
      const std::size_t width = std::size_t{1} << (bytes_[cursor] & 0x0F);
      if (width > 8 || cursor + 1 + width > tableOffset_) return std::nullopt;
      header.count = readBigEndian(bytes_.data() + cursor + 1, width);
      header.start = cursor + 1 + width;
    }
    return header;
  }

  // libplist aborts (an assertion) when asked for a key with a zero character in it.
  std::string keyProblem(std::uint64_t key) const {
    const auto name = text(key);
    if (!name) return "a dictionary key is not text";
    if (name->find('\0') != std::string::npos) return "a dictionary key holds a zero character";
    return {};
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t offsetWidth_ = 0, referenceWidth_ = 0, objectCount_ = 0, top_ = 0, tableOffset_ = 0;
  std::vector<State> state_;
  std::vector<std::uint64_t> expanded_;
  std::vector<std::size_t> height_;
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

// Converts libplist's tree. For binary data it walks the object graph alongside (`objects`), to
// take each string's text from the bytes; a node whose object does not match takes libplist's text.
class Reader {
 public:
  Reader(const BinaryObjects* objects, std::vector<PropertyListSkippedEntry>* skipped)
      : objects_(objects), skipped_(skipped) {}

  std::optional<Value> convert(plist_t node, std::size_t depth,
                               std::optional<std::uint64_t> object) {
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
        if (objects_ && object) {
          if (auto exact = objects_->text(*object)) return Value(std::move(*exact));
        }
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
        return convertArray(node, depth, object);
      case PLIST_DICT:
        return convertDictionary(node, depth, object);
      default:
        fail("an object of an unknown kind");
        return std::nullopt;
    }
  }

  const std::string& failure() const { return failure_; }

 private:
  // The objects of a container, when they are the ones libplist read (`entries` nodes).
  std::optional<std::vector<std::uint64_t>> children(std::optional<std::uint64_t> object,
                                                     std::size_t entries,
                                                     std::size_t perEntry) const {
    if (!objects_ || !object) return std::nullopt;
    auto references = objects_->references(*object);
    if (!references || references->size() != entries * perEntry) return std::nullopt;
    return references;
  }

  std::optional<Value> convertArray(plist_t node, std::size_t depth,
                                    std::optional<std::uint64_t> object) {
    const std::size_t size = plist_array_get_size(node);
    const auto elementObjects = children(object, size, 1);
    Array elements;
    elements.reserve(size);
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    MallocPtr<void> owner(iterator);
    for (std::size_t index = 0;; ++index) {
      plist_t item = nullptr;
      plist_array_next_item(node, iterator, &item);
      if (!item) break;
      std::optional<std::uint64_t> elementObject;
      if (elementObjects && index < size) elementObject = (*elementObjects)[index];
      auto element = convert(item, depth + 1, elementObject);
      if (!element) return std::nullopt;
      elements.push_back(std::move(*element));
    }
    return Value(std::move(elements));
  }

  std::optional<Value> convertDictionary(plist_t node, std::size_t depth,
                                         std::optional<std::uint64_t> object) {
    const std::size_t size = plist_dict_get_size(node);
    const auto entryObjects = objects_ && object && objects_->isDictionary(*object)
                                  ? children(object, size, 2)
                                  : std::nullopt;
    // The root's entries are read one by one when the caller takes a report of those left out.
    const bool entryByEntry = depth == 0 && skipped_;
    Dictionary members;
    std::unordered_set<std::string> seen;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    MallocPtr<void> owner(iterator);
    for (std::size_t index = 0;; ++index) {
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, iterator, &key, &item);
      MallocPtr<char> keyOwner(key);
      if (!item) break;
      std::optional<std::string> name;
      std::optional<std::uint64_t> memberObject;
      if (entryObjects && index < size) {
        name = objects_->text((*entryObjects)[index]);
        memberObject = (*entryObjects)[size + index];
      }
      if (!name) name = std::string(key ? key : "");
      auto member = convert(item, depth + 1, memberObject);
      if (!member) {
        if (!entryByEntry) return std::nullopt;
        skipped_->push_back({std::move(*name), std::exchange(failure_, {})});
        continue;
      }
      // A binary dictionary may name one key twice (libplist keeps both): the later value wins,
      // in the first one's place, as when the file is written back.
      if (seen.insert(*name).second) {
        members.appendNew(std::move(*name), std::move(*member));
      } else {
        members.set(std::move(*name), std::move(*member));
      }
    }
    return Value(std::move(members));
  }

  void fail(std::string reason) {
    if (failure_.empty()) failure_ = std::move(reason);
  }

  const BinaryObjects* objects_;
  std::vector<PropertyListSkippedEntry>* skipped_;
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
                                      PropertyListFormat* format,
                                      std::vector<PropertyListSkippedEntry>* skipped) {
  auto reject = [&](const std::string& reason) -> std::optional<Value> {
    if (error) *error = corruptPropertyList(reason);
    return std::nullopt;
  };
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return reject("too large");
  std::vector<PropertyListSkippedEntry> skippedHere;
  const bool binary = bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
  // Binary data with entries left out: the root dictionary rewritten without them.
  std::vector<std::uint8_t> kept;
  std::optional<BinaryObjects> objects;
  plist_t root = nullptr;
  if (binary) {
    BinaryObjects checked(bytes);
    if (auto failure = checked.readTrailer(); !failure.empty()) return reject(failure);
    const auto top = checked.top();
    std::uint64_t total = 0;
    if (skipped && checked.isDictionary(top)) {
      const auto children = checked.references(top);
      if (!children) return reject("the root dictionary is damaged");
      const auto entries = children->size() / 2;
      std::vector<std::uint64_t> readable;
      checked.markVisiting(top);
      total = 1;
      for (std::uint64_t entry = 0; entry < entries; ++entry) {
        std::string failure;
        const auto key = (*children)[entry];
        auto entryTotal = checked.check(key, 1, failure);
        if (failure.empty()) {
          if (const auto name = checked.text(key); !name || name->find('\0') != std::string::npos) {
            failure =
                name ? "a dictionary key holds a zero character" : "a dictionary key is not text";
          }
        }
        if (failure.empty()) entryTotal += checked.check((*children)[entries + entry], 1, failure);
        if (!failure.empty()) {
          skippedHere.push_back({checked.text(key).value_or(""), std::move(failure)});
          continue;
        }
        readable.push_back(entry);
        total = std::min(total + entryTotal, kMaximumNodes + 1);
      }
      if (readable.size() < entries) {
        kept.assign(bytes.begin(), bytes.end());
        checked.keepOnly(top, readable, kept);
      }
    } else {
      std::string failure;
      total = checked.check(top, 0, failure);
      if (!failure.empty()) return reject(failure);
    }
    if (total > kMaximumNodes) return reject("the binary data expands to too many objects");
    const std::span<const std::uint8_t> parsed = kept.empty() ? bytes : std::span(kept);
    objects.emplace(parsed);
    (void)objects->readTrailer();  // read above; the rewrite kept it
    plist_from_bin(reinterpret_cast<const char*>(parsed.data()),
                   static_cast<std::uint32_t>(parsed.size()), &root);
  } else if (!bytes.empty()) {
    // XML has no zero character, and libplist aborts on some texts that hold one.
    if (std::memchr(bytes.data(), 0, bytes.size())) return reject("a zero byte in XML");
    plist_from_xml(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()), &root);
  }
  PlistPtr owner(root);
  if (!root) return reject(binary ? "damaged binary data" : "not a binary or XML property list");
  Reader reader(objects ? &*objects : nullptr, skipped ? &skippedHere : nullptr);
  auto value = reader.convert(root, 0, objects ? std::optional(objects->top()) : std::nullopt);
  if (!value) return reject(reader.failure());
  if (format) *format = binary ? PropertyListFormat::binary : PropertyListFormat::xml;
  if (skipped) *skipped = std::move(skippedHere);
  return value;
}

std::optional<Value> readPropertyList(std::string_view bytes, Error* error,
                                      PropertyListFormat* format,
                                      std::vector<PropertyListSkippedEntry>* skipped) {
  return readPropertyList(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), error, format,
      skipped);
}

std::optional<Value> readPropertyListFile(const std::filesystem::path& path, Error* error,
                                          PropertyListFormat* format,
                                          std::vector<PropertyListSkippedEntry>* skipped) {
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
  return readPropertyList(bytes, error, format, skipped);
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
