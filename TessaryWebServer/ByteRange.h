// The single byte span that a request's "range" field asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary {

// An inclusive span of byte offsets: 0 <= first <= last <= size - 1.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Reads a "range" field value (already trimmed) against a file of `fileSize` bytes. Only one
// span of the forms "bytes=first-last", "bytes=first-" and "bytes=-count" is accepted; anything
// else, and every value for an empty file, is refused (the caller answers 416).
std::optional<ByteRange> parseRange(std::string_view value, std::int64_t fileSize);

}  // namespace tessary
