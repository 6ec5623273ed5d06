/*
 * Tests for the platform value layer. Dictionary keeps insertion order and typed keys. Value keeps
 * numeric kinds apart and converts only when the result fits, and nested values compare deeply and
 * copy independently. Date prints as UTC and flags times outside the calendar, and Error takes its
 * description from user info.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/Error.h"
#include "platform/Value.h"

using platform::Dictionary;
using platform::Value;

// Setting "b" again keeps its first position instead of moving it to the end, so the order stays
// b, a, 7 with b now holding 3.
TEST(DictionaryTest, KeepsInsertionOrderAndReplacesInPlace) {
  Dictionary map;
  map.set("b", 1);
  map.set("a", 2);
  map.set(7, "seven");  // keys need not be strings
  map.set("b", 3);
  std::vector<std::string> order;
  // debugDescription quotes string keys and prints number keys bare, which is why the expected
  // strings differ in form.
  for (const auto& [key, value] : map) order.push_back(key.debugDescription());
  EXPECT_EQ(order, (std::vector<std::string>{"\"b\"", "\"a\"", "7"}));
  EXPECT_EQ(*map.find("b"), Value(3));
  EXPECT_EQ(map.find("7"), nullptr) << "a text lookup never matches a number key";
  EXPECT_EQ(*map.find(Value(7)), Value("seven"));
  // erase reports whether a key was removed; the second call finds nothing, which leaves two
  // entries.
  EXPECT_TRUE(map.erase("a"));
  EXPECT_FALSE(map.erase("a"));
  EXPECT_EQ(map.size(), 2u);
}

TEST(ValueTest, NumbersKeepTheirKind) {
  EXPECT_TRUE(Value(5).isInteger());
  EXPECT_EQ(Value(5).type(), Value::Type::integer);
  // The uint64 maximum is above the int64 range, so it is stored as unsignedInteger rather than
  // wrapped into integer.
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).type(), Value::Type::unsignedInteger);
  EXPECT_EQ(Value(2.5).type(), Value::Type::real);
  // Equality includes the kind, so integer 1 and real 1.0 are unequal.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(true).type(), Value::Type::boolean);
}

TEST(ValueTest, NumericReadingsRejectWhatDoesNotFit) {
  // toInt64 gives nullopt when the result cannot fit: the uint64 maximum and 9.3e18 both exceed
  // the int64 maximum of about 9.22e18.
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).toInt64(), std::nullopt);
  EXPECT_EQ(Value(9.3e18).toInt64(), std::nullopt);
  // Reals truncate toward zero, so -3.9 gives -3 and not -4; booleans read as 1 or 0, and text is
  // not parsed.
  EXPECT_EQ(Value(-3.9).toInt64(), -3);
  EXPECT_EQ(Value(true).toInt64(), 1);
  EXPECT_EQ(Value("12").toInt64(), std::nullopt);
  // 2^53 is exactly representable as a double, so this conversion loses nothing.
  EXPECT_EQ(Value(std::int64_t{1} << 53).toDouble(), 9007199254740992.0);
}

TEST(ValueTest, NestedEqualityAndLookup) {
  Value tree = Dictionary{{"aps", Dictionary{{"badge", 3}}}, {"list", platform::Array{1, "x"}}};
  // Subscripting a Value returns a pointer, which is null for a missing key or when the value is
  // not a dictionary.
  ASSERT_NE(tree["aps"], nullptr);
  EXPECT_EQ(*(*tree["aps"])["badge"], Value(3));
  EXPECT_EQ(tree["missing"], nullptr);
  EXPECT_EQ(Value(1)["x"], nullptr);
  Value copy = tree;
  EXPECT_EQ(copy, tree);
  // asDictionary gives mutable access, and the change lands only in the copy, so the two trees now
  // differ.
  copy.asDictionary()->set("aps", nullptr);
  EXPECT_NE(copy, tree);
}

TEST(DateTest, DefaultTextFormIsUtc) {
  // Dates count seconds from the Unix epoch; the fractional .75 is dropped from the printed
  // seconds, not rounded.
  EXPECT_EQ(platform::Date{0}.description(), "1970-01-01 00:00:00 +0000");
  EXPECT_EQ(platform::Date{1797226486.75}.description(), "2026-12-14 05:34:46 +0000");
}

// Damaged stored times must neither be undefined to convert nor count as real moments.
TEST(DateTest, TimesOutsideTheCalendarAreNotRepresentableAndShowClamped) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    bool representable;
    const char* text;
  };
  // The valid span runs from the start of year 1 to the last second of year 9999. Half a second
  // beyond either end is already unrepresentable. Out-of-range and infinite values print clamped
  // to the nearer end, and NaN prints as the epoch.
  const Case cases[] = {
      {0, true, "1970-01-01 00:00:00 +0000"},
      {-62135596800.0, true, "1-01-01 00:00:00 +0000"},
      {253402300799.5, true, "9999-12-31 23:59:59 +0000"},
      {253402300800.0, false, "9999-12-31 23:59:59 +0000"},
      {-62135596800.5, false, "1-01-01 00:00:00 +0000"},
      {1e300, false, "9999-12-31 23:59:59 +0000"},
      {-1e300, false, "1-01-01 00:00:00 +0000"},
      {kInfinity, false, "9999-12-31 23:59:59 +0000"},
      {-kInfinity, false, "1-01-01 00:00:00 +0000"},
      {std::numeric_limits<double>::quiet_NaN(), false, "1970-01-01 00:00:00 +0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Date{c.seconds}.isRepresentable(), c.representable) << c.seconds;
    EXPECT_EQ(platform::Date{c.seconds}.description(), c.text) << c.seconds;
  }
}

TEST(ErrorTest, DescriptionComesFromUserInfo) {
  // withDescription stores the text, and localizedDescription returns it verbatim; a plain Error
  // falls back to text built from its domain and code.
  auto error = platform::Error::withDescription("Domain", 42, "Broken");
  EXPECT_EQ(error.domain(), "Domain");
  EXPECT_EQ(error.code(), 42);
  EXPECT_EQ(error.localizedDescription(), "Broken");
  EXPECT_NE(platform::Error("Other", 1).localizedDescription().find("Other error 1"),
            std::string::npos);
}
