#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

namespace platform::text {
namespace {

TEST(TextTest, ValidityFollowsWellFormedUTF8) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"中文 €", true},
      {"\xF0\x9F\x94\x94", true},      // U+1F514
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAE", false},         // overlong "."
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xE4\xB8", false},             // truncated
      {"\x80", false},                 // a lone continuation byte
      {std::string("a\0b", 3), true},  // NUL is text
  };
  for (const auto& c : cases)
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(TextTest, DecodeReportsLengthAndScalar) {
  char32_t scalar = 0;
  EXPECT_EQ(decodeUTF8("€x", 0, &scalar), 3u);
  EXPECT_EQ(scalar, U'€');
  EXPECT_EQ(decodeUTF8("\xC0\xAF", 0, &scalar), 0u);
}

TEST(TextTest, FromUTF16CombinesPairsAndKeepsLoneSurrogatesRecognisable) {
  const struct {
    std::u16string units;
    std::string bytes;
    bool valid;
  } cases[] = {
      {u"", "", true},
      {u"a\u00E9\u4E2D", "a\xC3\xA9\xE4\xB8\xAD", true},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3), true},
      {u"\xD83D\xDD14", "\xF0\x9F\x94\x94", true},  // a pair
      {u"a\xD800"
       u"b",
       "a\xED\xA0\x80"
       "b",
       false},                                                         // lone high
      {u"a\xDC00", "a\xED\xB0\x80", false},                            // lone low at the end
      {u"\xDBFF\xDBFF\xDFFF", "\xED\xAF\xBF\xF4\x8F\xBF\xBF", false},  // high, then a pair
  };
  for (const auto& c : cases) {
    const auto bytes = fromUTF16(c.units);
    EXPECT_EQ(bytes, c.bytes) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(isValidUTF8(bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

bool isBlank(char32_t c) {
  return c == U' ';
}

TEST(TextTest, TrimRemovesOnlyWhatThePredicateNames) {
  EXPECT_EQ(trim(" \t\u3000https://a.example/\n\u2028", isWhiteSpaceOrNewline),
            "https://a.example/");
  EXPECT_EQ(trim("\t x \t", isBlank), "\t x \t");
  EXPECT_EQ(trim("   ", isWhiteSpaceOrNewline), "");
  // A malformed sequence is never white space, even where its bits would decode to one.
  EXPECT_EQ(trim("\xE0\x82\xA0x", isWhiteSpaceOrNewline), "\xE0\x82\xA0x");
  EXPECT_EQ(trim("x\xE2\x80", isWhiteSpaceOrNewline), "x\xE2\x80");
}

}  // namespace
}  // namespace platform::text
