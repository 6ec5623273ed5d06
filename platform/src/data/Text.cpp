/*
 * Decodes, checks, encodes and trims UTF-8 text. decodeUTF8 does the work for the other readers:
 * isValidUTF8 steps through the text one sequence at a time, and trim decodes from both ends and
 * tests each scalar with the caller's predicate. A return of 0 from decodeUTF8 means the bytes at
 * that position are not a well-formed sequence. appendUTF8 does the reverse, writing one code
 * point as 1 to 4 bytes.
 */
#include "platform/Text.h"

namespace platform::text {

// Returns the sequence length (1 to 4) and stores the scalar only when `scalar` is non-null.
// Returns 0 for a continuation or invalid lead byte, a truncated or broken sequence, an overlong
// form, a value above 0x10FFFF, or a surrogate. `at` must be below text.size(), because byte(at)
// is read unchecked.
std::size_t decodeUTF8(std::string_view text, std::size_t at, char32_t* scalar) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    if (scalar) *scalar = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // The whole sequence must fit before any continuation byte is read.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    // For E2 82 AC the value goes 0x2, then 0x82, then 0x20AC, which is at least 0x800, so 3 is
    // returned.
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms fail the minimum check: C0 80 decodes to 0, which is below 0x80, so it is
  // rejected.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (scalar) *scalar = value;
  return length;
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto length = decodeUTF8(text, at, nullptr);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// The length comes only from the thresholds. For example, 0xE9 is below 0x800, so it is written as
// C3 A9.
void appendUTF8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

bool isWhiteSpaceOrNewline(char32_t c) {
  // This is the Unicode White_Space set, with newlines included.
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trimming stops at the first byte that does not decode from either end, so malformed bytes and
// anything inside them are kept.
std::string_view trim(std::string_view text, bool (*isSpace)(char32_t)) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t scalar = 0;
    const auto length = decodeUTF8(text, start, &scalar);
    if (length == 0 || !isSpace(scalar)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last sequence.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    char32_t scalar = 0;
    const auto length = decodeUTF8(text, lead, &scalar);
    // The bytes from `lead` to `end` must decode as exactly one sequence. Stray continuation bytes
    // or a truncated tail stop the trim there, and the `lead > start` guard keeps the back scan
    // out of the part already trimmed from the front.
    if (length != end - lead || !isSpace(scalar)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace platform::text
