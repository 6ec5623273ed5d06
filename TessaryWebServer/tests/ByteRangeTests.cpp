/*
 * Table-driven tests of parseRange. Each case pairs a "range" field value and a file size with the
 * expected inclusive first and last byte, or with none for a refusal. The parameterized test first
 * compares whether a range came back, then compares both ends. The cases cover explicit and
 * open-ended spans, the suffix form, values with the wrong shape, overflowing numbers, and file
 * sizes of 0, -1, 1 and the largest int64.
 */
#include <gtest/gtest.h>

#include "ByteRange.h"
#include "platform/testing/TestNames.h"

namespace tessary {
namespace {

// One row of the table; expected is empty when the value must be refused.
struct RangeCase {
  std::string value;
  std::int64_t fileSize;
  std::optional<ByteRange> expected;
};

// Lets gtest print the value and file size when a case fails.
void PrintTo(const RangeCase& c, std::ostream* out) {
  *out << '"' << c.value << "\" of " << c.fileSize;
}

class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, GivesTheSpanOrRefuses) {
  const auto& [value, fileSize, expected] = GetParam();
  const auto range = parseRange(value, fileSize);
  // ASSERT stops the case before the dereferences below when only one side has a value.
  ASSERT_EQ(range.has_value(), expected.has_value());
  if (expected) {
    EXPECT_EQ(range->first, expected->first);
    EXPECT_EQ(range->last, expected->last);
  }
}

constexpr auto none = std::nullopt;

// Worked examples from the table for a 1000-byte file: "bytes=-100" gives the last 100 bytes, 1000
// - 100 = 900 to 999; "bytes=900-5000" clamps the end to 999; "bytes=1000-" starts at the size and
// is refused; "bytes=-5000" asks for more than the file and is clamped to 0-999.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ParseRangeTest,
    ::testing::Values(
        // first-last and first-
        RangeCase{"bytes=0-0", 1000, ByteRange{0, 0}},
        RangeCase{"bytes=0-", 1000, ByteRange{0, 999}},
        RangeCase{"bytes=0-99", 1000, ByteRange{0, 99}},
        RangeCase{"bytes=999-", 1000, ByteRange{999, 999}}, RangeCase{"bytes=1000-", 1000, none},
        RangeCase{"bytes=500-100", 1000, none},
        RangeCase{"bytes=500-99999999", 1000, ByteRange{500, 999}},
        RangeCase{"bytes=900-5000", 1000, ByteRange{900, 999}},
        RangeCase{"bytes=007-010", 1000, ByteRange{7, 10}},
        RangeCase{"bytes=5-99999999999999999999", 1000, none},
        // suffix form
        RangeCase{"bytes=-1", 1000, ByteRange{999, 999}},
        RangeCase{"bytes=-100", 1000, ByteRange{900, 999}},
        RangeCase{"bytes=-1000", 1000, ByteRange{0, 999}},
        RangeCase{"bytes=-5000", 1000, ByteRange{0, 999}},
        RangeCase{"bytes=-9223372036854775807", 1000, ByteRange{0, 999}},
        RangeCase{"bytes=-0", 1000, none}, RangeCase{"bytes=-99999999999999999999", 1000, none},
        // shape of the value
        RangeCase{"bytes=-", 1000, none}, RangeCase{"bytes=", 1000, none},
        RangeCase{"bytes=7", 1000, none}, RangeCase{"bytes=0-1,2-3", 1000, none},
        RangeCase{"bytes=0-1,5", 1000, none}, RangeCase{"bytes= 0-1", 1000, none},
        RangeCase{"bytes=0-1 ", 1000, none}, RangeCase{"bytes=+0-1", 1000, none},
        RangeCase{"bytes=0x1-2", 1000, none},
        RangeCase{"bytes=\xd9\xa1-2", 1000, none},  // a non-ASCII digit
        RangeCase{"Bytes=0-1", 1000, none}, RangeCase{"items=0-1", 1000, none},
        RangeCase{"", 1000, none}, RangeCase{"bytes=12345678901234567890-", 1000, none},
        RangeCase{"bytes=9223372036854775807-", 1000, none},
        // sizes
        RangeCase{"bytes=0-0", 0, none}, RangeCase{"bytes=-1", 0, none},
        RangeCase{"bytes=0-", 0, none}, RangeCase{"bytes=0-0", -1, none},
        RangeCase{"bytes=0-", 1, ByteRange{0, 0}},
        RangeCase{"bytes=9223372036854775806-", 9223372036854775807,
                  ByteRange{9223372036854775806, 9223372036854775806}}),
    // Values differing only in blanks spell alike, so the position keeps names apart.
    [](const auto& param) {
      // The name joins the case's position with its value and size.
      return std::to_string(param.index) + "_" +
             platform::testing::testNameFrom(param.param.value + " of " +
                                             std::to_string(param.param.fileSize));
    });

}  // namespace
}  // namespace tessary
