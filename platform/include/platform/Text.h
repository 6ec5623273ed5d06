// UTF-8 text helpers shared by the parsers and encoders: one decoder, one validity test, one
// trimming rule. Self-contained (no other platform code), so pure parsers can build with it alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// Decodes the UTF-8 sequence that starts at `at` into `*scalar` (when given) and returns its
// length in bytes; returns 0 for a malformed sequence (truncated, overlong, a surrogate or a
// value above U+10FFFF).
std::size_t decodeUTF8(std::string_view text, std::size_t at, char32_t* scalar);

bool isValidUTF8(std::string_view text);

// The Unicode White_Space set: what the platform's "white space and line breaks" trimming removes.
bool isWhiteSpaceOrNewline(char32_t scalar);

// `text` without the leading and trailing scalars for which `isSpace` holds. Malformed sequences
// are never trimmed.
std::string_view trim(std::string_view text, bool (*isSpace)(char32_t));

}  // namespace platform::text
