/*
 * Tests the platform JSON reader and writer and the conversion to and from nlohmann::json. Round
 * trips cover every value type in compact and pretty output, and number cases check which kind of
 * number the reader picks for each range. Writing cases cover values JSON cannot carry as they
 * are, such as non-string keys, data, dates, non-finite numbers and bad UTF-8. Reading cases cover
 * key order, repeated keys, malformed text with positioned reasons, the nesting limit and parsing
 * time, and isValidJsonObject must accept only values written without substitution.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/Json.h"
#include "platform/JsonConversion.h"
#include "platform/testing/IntegerLimits.h"
#include "platform/testing/TestNames.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Error;
using platform::Value;
using platform::testing::kInt64Max;
using platform::testing::kInt64Min;
using platform::testing::kUInt64Max;

namespace {

struct RoundTripCase {
  const char* name;
  Value value;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.name;
}

class JsonRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JsonRoundTrip, ParsesBackToTheSameValue) {
  const auto& value = GetParam().value;
  for (const bool pretty : {false, true}) {
    const auto text = platform::serializeJson(value, {.pretty = pretty});
    Error error;
    const auto parsed = platform::parseJson(text, &error);
    ASSERT_TRUE(parsed) << text << ": " << error.localizedDescription();
    // Values are compared whole, so a round trip that changes a value's type fails here even when
    // the number looks the same.
    EXPECT_EQ(*parsed, value) << text << " read back as " << parsed->debugDescription();
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryJsonType, JsonRoundTrip,
    ::testing::Values(
        RoundTripCase{"null", Value()}, RoundTripCase{"true", true}, RoundTripCase{"false", false},
        RoundTripCase{"zero", 0}, RoundTripCase{"negative", -42},
        RoundTripCase{"int64Min", kInt64Min}, RoundTripCase{"int64Max", kInt64Max},
        RoundTripCase{"uint64Max", kUInt64Max},
        RoundTripCase{"justAboveInt64Max", static_cast<std::uint64_t>(kInt64Max) + 1},
        RoundTripCase{"fraction", -0.125}, RoundTripCase{"wholeDoubleStaysDouble", 1.0},
        RoundTripCase{"tinyDouble", 5e-324}, RoundTripCase{"hugeDouble", 1.7976931348623157e308},
        RoundTripCase{"oneTenth", 0.1}, RoundTripCase{"emptyText", ""},
        RoundTripCase{"escapes", "quote\" backslash\\ newline\n tab\t control\x01 slash/"},
        RoundTripCase{"unicode", "推送 ✓ 😀"}, RoundTripCase{"emptyArray", Array{}},
        RoundTripCase{"emptyDictionary", Dictionary{}},
        RoundTripCase{
            "nested",
            Dictionary{{"zeta", Array{1, "two", 3.5, Value(), Dictionary{{"deep", true}}}},
                       {"alpha", Dictionary{{"list", Array{Array{}, Array{-1}}}}},
                       {"middle", kUInt64Max}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct NumberCase {
  const char* text;
  Value expected;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const NumberCase& c, std::ostream* out) {
  *out << c.text;
}

class JsonNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumbers, IntegersStayIntegers) {
  const auto parsed = platform::parseJson(GetParam().text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, GetParam().expected) << parsed->debugDescription();
  // Comparing the types pins down the kind the reader chose for the number, not just its value.
  EXPECT_EQ(parsed->type(), GetParam().expected.type());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JsonNumbers,
    ::testing::Values(NumberCase{"42", 42}, NumberCase{"-7", -7}, NumberCase{"-0", 0},
                      NumberCase{"9223372036854775807", kInt64Max},
                      NumberCase{"-9223372036854775808", kInt64Min},
                      NumberCase{"9223372036854775808", std::uint64_t{9223372036854775808u}},
                      NumberCase{"18446744073709551615", kUInt64Max},
                      NumberCase{"18446744073709551616", 18446744073709551616.0},
                      NumberCase{"-9223372036854775809", -9223372036854775809.0},
                      NumberCase{"1.0", 1.0}, NumberCase{"1e2", 100.0},
                      NumberCase{"-2.5E-3", -0.0025}),
    [](const auto& param) { return platform::testing::testNameFrom(param.param.text); });

TEST(JsonWriting, RulesForValuesJsonCannotCarry) {
  struct Case {
    const char* name;
    Value value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"nonStringKeysSkipped", Dictionary{{1, "one"}, {"b", 2}, {true, 3}, {2.5, 4}}, R"({"b":2})"},
      {"nestedNonStringKeysSkipped",
       Array{Dictionary{{Value(Data{1}), 1}, {"a", Dictionary{{7, 7}}}}}, R"([{"a":{}}])"},
      {"dataAsBase64",
       Array{Data{}, Data{'f'}, Data{'f', 'o'}, Data{'f', 'o', 'o'}, Data{'f', 'o', 'o', 'b'},
             Data{0xFF, 0xFE, 0x00}},
       R"(["","Zg==","Zm8=","Zm9v","Zm9vYg==","//4A"])"},
      {"dateAsSecondsSince1970", Dictionary{{"at", Date{1700000000.5}}}, R"({"at":1700000000.5})"},
      {"nonFiniteAsNull",
       Array{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()},
       "[null,null]"},
      {"dictionaryOrderKept", Dictionary{{"b", 1}, {"a", 2}, {"c", 3}}, R"({"b":1,"a":2,"c":3})"},
      {"badUtf8Replaced", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::serializeJson(c.value), c.expected) << c.name;
  }
}

TEST(JsonWriting, SortedAndPretty) {
  const Value value = Dictionary{{"b", Array{1, 2}}, {"a", Dictionary{{"y", 1}, {"x", Array{}}}}};
  // sortedKeys applies at every depth, so x comes before y inside a.
  EXPECT_EQ(platform::serializeJson(value, {.sortedKeys = true}),
            R"({"a":{"x":[],"y":1},"b":[1,2]})");
  // Pretty output indents by two spaces, puts ": " after keys and keeps an empty array as "[]".
  EXPECT_EQ(platform::serializeJson(value, {.sortedKeys = true, .pretty = true}),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": [],\n"
            "    \"y\": 1\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}");
}

TEST(JsonReading, KeepsDocumentOrderAndTheLastOfRepeatedKeys) {
  const auto parsed = platform::parseJson(R"({"z":1,"a":2,"z":3,"m":{"k":[true,null]}})");
  ASSERT_TRUE(parsed);
  // The repeated "z" keeps its last value, 3, but stays at the position where it first appeared.
  EXPECT_EQ(*parsed,
            Value(Dictionary{{"z", 3}, {"a", 2}, {"m", Dictionary{{"k", Array{true, Value()}}}}}));
}

TEST(JsonReading, RejectsMalformedTextWithAReason) {
  struct Case {
    std::string text;
    const char* reasonPart;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{", "line 1"},
      {"[1,]", "line 1, column 4"},
      {R"({"a":})", "syntax error"},
      {R"({"a" 1})", "syntax error"},
      {"tru", "syntax error"},
      {"\"unterminated", "syntax error"},
      {"1 2", "syntax error"},
      {"[1]\n[2]", "line 2"},
      {"NaN", "syntax error"},
      {"// comment\n1", "syntax error"},
      {"\"\xFF\"", "UTF-8"},
      {"1e400", "number overflow"},
      {"{\"a\":1}}", "syntax error"},
      {std::string(600, '['), "nested deeper than 512 levels"},
      {std::string("\"a\0b\"", 5), "syntax error"},
  };
  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(platform::parseJson(c.text, &error)) << c.text;
    EXPECT_EQ(error.domain(), platform::kJsonErrorDomain);
    // Every malformed text shares one domain and one code; only the description tells the cases
    // apart.
    EXPECT_EQ(error.code(), platform::kJsonReadCorruptError);
    EXPECT_NE(error.localizedDescription().find(c.reasonPart), std::string::npos)
        << c.text.substr(0, 20) << " -> " << error.localizedDescription();
  }
  // The error out-parameter may be left out.
  EXPECT_FALSE(platform::parseJson("{")) << "the error is optional";
}

TEST(JsonReading, NestingUpToTheLimitIsAccepted) {
  const std::size_t depth = platform::kJsonMaximumDepth;
  const auto text = std::string(depth, '[') + std::string(depth, ']');
  Error error;
  auto parsed = platform::parseJson(text, &error);
  ASSERT_TRUE(parsed) << error.localizedDescription();
  std::size_t levels = 0;
  // Walks down through the first element of each array, counting the levels of nesting.
  for (const Value* level = &*parsed; level && level->isArray(); ++levels) {
    level = level->asArray()->empty() ? nullptr : &level->asArray()->front();
  }
  EXPECT_EQ(levels, depth);
  // One level past the limit is refused.
  EXPECT_FALSE(platform::parseJson(std::string(depth + 1, '[') + std::string(depth + 1, ']')));
}

TEST(JsonReading, LargeObjectsParseInLinearTime) {
  // A quadratic build would take minutes here.
  std::string text = "{";
  // Builds {"k0":0,"k1":1,...} with 200000 members.
  for (int i = 0; i < 200000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  const auto parsed = platform::parseJson(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->asDictionary()->size(), 200000u);
  EXPECT_EQ(*(*parsed)["k199999"], Value(199999));
}

TEST(JsonValidity, TellsWhatJsonCarriesWithoutSubstitution) {
  struct Case {
    const char* name;
    Value value;
    bool valid;
  };
  // The top level must be an array or a dictionary; data, dates, non-string keys, non-finite
  // numbers and malformed UTF-8 are all refused here, although serializeJson writes them with
  // substitutes.
  const std::vector<Case> cases = {
      {"emptyDictionary", Dictionary{}, true},
      {"nestedPlainValues", Dictionary{{"a", Array{1, kUInt64Max, 2.5, "x", true, Value()}}}, true},
      {"topLevelText", "text", false},
      {"topLevelNumber", 1, false},
      {"data", Array{Data{1}}, false},
      {"date", Dictionary{{"at", Date{0}}}, false},
      {"nonStringKey", Dictionary{{1, 1}}, false},
      {"nan", Array{std::nan("")}, false},
      {"infinity", Array{std::numeric_limits<double>::infinity()}, false},
      {"badUtf8Text", Array{"\xC0\xAF"}, false},
      {"badUtf8Key", Dictionary{{"\xED\xA0\x80", 1}}, false},
      {"goodUtf8", Dictionary{{"键", "值 😀"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::isValidJsonObject(c.value), c.valid) << c.name;
}

TEST(JsonConversion, ConvertsBothWaysWithNlohmann) {
  const Value value = Dictionary{
      {"b", kUInt64Max}, {"a", Array{-1, 2.5, "x", Value(), true}}, {"n", 7}, {3, "skipped"}};
  const Value expected =
      Dictionary{{"b", kUInt64Max}, {"a", Array{-1, 2.5, "x", Value(), true}}, {"n", 7}};
  const auto ordered = platform::toOrderedNlohmannJson(value);
  // The ordered conversion keeps insertion order and writes uint64 max exactly.
  EXPECT_EQ(ordered.dump(), R"({"b":18446744073709551615,"a":[-1,2.5,"x",null,true],"n":7})");
  EXPECT_EQ(platform::valueFromNlohmannJson(ordered), expected);

  // A plain nlohmann::json object keeps its keys sorted, so only the lookups are checked here, not
  // the order.
  const auto sorted = platform::toNlohmannJson(value);
  EXPECT_EQ(sorted["n"].get<int>(), 7);
  const auto back = platform::valueFromNlohmannJson(sorted);
  EXPECT_EQ(*back["n"], Value(7)) << "a small unsigned nlohmann number reads as a signed integer";
  EXPECT_EQ(back["n"]->type(), Value::Type::integer);

  const auto binary = nlohmann::json::binary({1, 2, 3});
  // nlohmann binary values convert to Data.
  EXPECT_EQ(platform::valueFromNlohmannJson(binary), Value(Data{1, 2, 3}));
}

}  // namespace
