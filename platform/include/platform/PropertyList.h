// Property lists (XML and binary) to and from the value model.
//
// Types: dictionary (string keys), array, string, integer (signed and unsigned 64-bit), real,
// boolean, date, data. Plist dates count seconds from 2001-01-01; they are converted to and from
// the value model's seconds since 1970. Binary dates keep the full double; XML dates keep whole
// seconds (the XML form has no fraction).
//
// Keyed-archive references (binary "UID" objects) read as a dictionary {"CF$UID": n}, the form
// XML property lists use for them, and such a one-entry dictionary writes back as a reference.
//
// Reading refuses damaged or hostile input with an error: truncated files, nesting deeper than
// kPropertyListMaximumDepth, dictionary keys with a zero character, and binary files whose shared
// objects would expand past a million nodes. A caller that takes a report of skipped entries gets
// the other entries of a root dictionary instead: an entry that cannot be read costs that entry
// alone. Text is read exactly as stored, zero characters included; a lone UTF-16 surrogate reads
// in UTF-8's byte pattern, which is not valid UTF-8, so that it cannot pass for convertible text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform {

enum class PropertyListFormat { xml, binary };

inline constexpr std::string_view kPropertyListErrorDomain = "NSCocoaErrorDomain";
// The data is not a property list.
inline constexpr std::int64_t kPropertyListReadCorruptError = 3840;
// The value holds something a property list cannot carry (null, text with a zero character or
// that is not UTF-8).
inline constexpr std::int64_t kPropertyListWriteInvalidError = 3851;
// readPropertyListFile(): the file does not exist / could not be read.
inline constexpr std::int64_t kFileReadNoSuchFileError = 260;
inline constexpr std::int64_t kFileReadUnknownError = 256;

inline constexpr std::size_t kPropertyListMaximumDepth = 512;

// An entry of the root dictionary that could not be read, and why.
struct PropertyListSkippedEntry {
  std::string key;  // as far as it could be read
  std::string reason;
};

// Reads XML or binary (detected from the content). `format`, when given, receives the format.
// With `skipped`, the root dictionary's unreadable entries are left out and listed there.
std::optional<Value> readPropertyList(std::span<const std::uint8_t> bytes, Error* error = nullptr,
                                      PropertyListFormat* format = nullptr,
                                      std::vector<PropertyListSkippedEntry>* skipped = nullptr);
std::optional<Value> readPropertyList(std::string_view bytes, Error* error = nullptr,
                                      PropertyListFormat* format = nullptr,
                                      std::vector<PropertyListSkippedEntry>* skipped = nullptr);
std::optional<Value> readPropertyListFile(const std::filesystem::path& path, Error* error = nullptr,
                                          PropertyListFormat* format = nullptr,
                                          std::vector<PropertyListSkippedEntry>* skipped = nullptr);

// Dictionary entries whose key is not a string are skipped. Null anywhere inside, or text (a value
// or a key) holding a zero character or not UTF-8, fails with kPropertyListWriteInvalidError.
std::optional<Data> writePropertyList(const Value& value, PropertyListFormat format,
                                      Error* error = nullptr);

// True when writePropertyList() would keep all of `value`: no null, string keys only, all text
// UTF-8 without a zero character.
bool isValidPropertyList(const Value& value);

}  // namespace platform
