// UTF-8 text helpers shared by the parsers and encoders: one decoder, one validity test, one
// trimming rule. Self-contained (no other platform code), so pure parsers can build with it alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Decodes the UTF-8 sequence that starts at `at` into `*scalar` (when given) and returns its
// length in bytes; returns 0 for a malformed sequence (truncated, overlong, a surrogate or a
// value above U+10FFFF).
std::size_t decodeUTF8(std::string_view text, std::size_t at, char32_t* scalar);

bool isValidUTF8(std::string_view text);

// Appends `codePoint` (at most U+10FFFF) in UTF-8's byte pattern. A surrogate code point gets the
// three-byte form that isValidUTF8() refuses, so text that held a lone surrogate stays marked as
// not convertible instead of losing it.
void appendUTF8(std::string& out, char32_t codePoint);

// What fromUTF16() makes of a surrogate that is not half of a pair: its own byte pattern (which
// isValidUTF8() refuses), or U+FFFD as the script engine's strings have it.
enum class LoneSurrogate { keep, replace };

// UTF-16 code units (pairs combined) as UTF-8. `Unit` is any 16-bit code unit type (the script
// engine's differs from char16_t).
template <typename Unit>
std::string fromUTF16(const Unit* units, std::size_t length,
                      LoneSurrogate lone = LoneSurrogate::keep) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF && lone == LoneSurrogate::replace) {
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, unit);
    }
  }
  return out;
}

inline std::string fromUTF16(std::u16string_view units, LoneSurrogate lone = LoneSurrogate::keep) {
  return fromUTF16(units.data(), units.size(), lone);
}

// The Unicode White_Space set: what the platform's "white space and line breaks" trimming removes.
bool isWhiteSpaceOrNewline(char32_t scalar);

// `text` without the leading and trailing scalars for which `isSpace` holds. Malformed sequences
// are never trimmed.
std::string_view trim(std::string_view text, bool (*isSpace)(char32_t));

}  // namespace platform::text
