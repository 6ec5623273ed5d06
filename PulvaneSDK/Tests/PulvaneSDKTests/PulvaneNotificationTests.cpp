/*
 * Checks how notification user information is read, using tables of cases. Each parse case feeds a
 * dictionary to the parser and compares every extracted field, the raw copy, the payload flag and
 * the value built by the constructor, so parsing and construction must agree. A second table fixes
 * how push_log_id text and numbers become an unsigned 64-bit value. Direct tests cover payload
 * lookup and the exact description layout. A last table checks which keys mark a notification as
 * the service's own and what source information is gathered from them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "PulvaneSDK/PulvaneNotification.h"

namespace pulvane {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

// Largest unsigned 64-bit value. It is the top push log ID that is accepted, and, wrapped in a
// Value, a badge too large for a signed 64-bit count.
constexpr std::uint64_t kMaxLogID = std::numeric_limits<std::uint64_t>::max();

// The fields a parse must produce; the raw data is always the input itself.
struct Parsed {
  // Every field defaults to nullopt, so a case names only the fields it expects to be present. The
  // designated initializers in the tables must follow this declaration order.
  std::optional<std::string> pushId = std::nullopt;
  std::optional<std::uint64_t> pushLogID = std::nullopt;
  std::optional<std::string> dedupKey = std::nullopt;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> content = std::nullopt;
  // Expected to be absent whenever no text-keyed top-level entry other than "aps" remains, as in
  // OnlyApsHasNoPayload and EmptyUserInformation.
  std::optional<Dictionary> payload = std::nullopt;
  // Signed, because a negative top-level badge such as -1 is kept as it is.
  std::optional<std::int64_t> badge = std::nullopt;
  std::optional<std::string> sound = std::nullopt;
};

// The name becomes the generated test name through the naming lambda, so it must hold only letters
// and digits.
struct ParseCase {
  const char* name;
  Dictionary userInfo;
  Parsed expected;
};

// GoogleTest calls this to show a failing parameter, printing the case name and a readable dump of
// the input rather than raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << c.name << " " << Value(c.userInfo).debugDescription();
}

class NotificationParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(NotificationParse, ReadsTheUserInformation) {
  const ParseCase& c = GetParam();
  // Each expectation below compares one optional field, so a field that is wrongly present,
  // wrongly absent or holds a wrong value all fail separately.
  const PulvaneNotificationData data = PulvaneNotificationParser::parse(c.userInfo);
  EXPECT_EQ(data.pushId, c.expected.pushId);
  EXPECT_EQ(data.pushLogID, c.expected.pushLogID);
  EXPECT_EQ(data.dedupKey, c.expected.dedupKey);
  EXPECT_EQ(data.title, c.expected.title);
  EXPECT_EQ(data.content, c.expected.content);
  // On a mismatch the parsed payload is dumped, or "no payload" is printed when it is absent.
  EXPECT_EQ(data.payload, c.expected.payload)
      << (data.payload ? Value(*data.payload).debugDescription() : "no payload");
  EXPECT_EQ(data.badge, c.expected.badge);
  EXPECT_EQ(data.sound, c.expected.sound);
  // The raw data must equal the whole input, including "aps" and entries with non-text keys,
  // whatever was extracted from it.
  EXPECT_EQ(data.rawData, c.userInfo);
  // hasPayload must agree with whether a payload was produced.
  EXPECT_EQ(data.hasPayload(), c.expected.payload.has_value());
  // Building the data directly from the user information must give a value equal to the parser's
  // result.
  EXPECT_EQ(PulvaneNotificationData(c.userInfo), data);
}

// The cases fix these rules. When aps is a map with only text keys, title, content, badge and
// sound come only from it: an alert map gives title and body, and alert text gives content.
// Otherwise the top level supplies them, with body replacing non-text content and id replacing
// non-text push_id. Values of the wrong type are absent. A badge must be a whole number within
// signed 64 bits and not a boolean. The payload holds every text-keyed top-level entry except aps.
INSTANTIATE_TEST_SUITE_P(
    UserInformation, NotificationParse,
    ::testing::Values(
        ParseCase{"AlertMapWinsOverTopLevel",
                  {{"aps", Dictionary{{"alert", Dictionary{{"title", "T"}, {"body", "B"}}},
                                      {"badge", 3},
                                      {"sound", "default"}}},
                   {"title", "top title"},
                   {"content", "top content"},
                   {"badge", 9},
                   {"push_id", "p-1"},
                   {"push_log_id", "12345"},
                   {"dedup_key", "d-1"}},
                  {.pushId = "p-1",
                   .pushLogID = 12345,
                   .dedupKey = "d-1",
                   .title = "T",
                   .content = "B",
                   .payload = Dictionary{{"title", "top title"},
                                         {"content", "top content"},
                                         {"badge", 9},
                                         {"push_id", "p-1"},
                                         {"push_log_id", "12345"},
                                         {"dedup_key", "d-1"}},
                   .badge = 3,
                   .sound = "default"}},
        ParseCase{"AlertTextIsContentWithoutTitle",
                  {{"aps", Dictionary{{"alert", "Hello"}}}, {"title", "top"}},
                  {.content = "Hello", .payload = Dictionary{{"title", "top"}}}},
        ParseCase{"AlertMapWithoutBodyHasNoContent",
                  {{"aps", Dictionary{{"alert", Dictionary{{"title", "T"}}}}},
                   {"content", "c"},
                   {"body", "b"}},
                  {.title = "T", .payload = Dictionary{{"content", "c"}, {"body", "b"}}}},
        ParseCase{"AlertNeitherMapNorText",
                  {{"aps", Dictionary{{"alert", 5}, {"sound", "s"}}}},
                  {.sound = "s"}},
        ParseCase{
            "ApsAsTextUsesTopLevel",
            {{"aps", "not a map"},
             {"title", "T"},
             {"content", "C"},
             {"badge", 2},
             {"sound", "ping"}},
            {.title = "T",
             .content = "C",
             .payload =
                 Dictionary{{"title", "T"}, {"content", "C"}, {"badge", 2}, {"sound", "ping"}},
             .badge = 2,
             .sound = "ping"}},
        ParseCase{"ContentNumberFallsBackToBody",
                  {{"content", 7}, {"body", "B"}},
                  {.content = "B", .payload = Dictionary{{"content", 7}, {"body", "B"}}}},
        ParseCase{"ContentTextWinsOverBody",
                  {{"content", "C"}, {"body", "B"}},
                  {.content = "C", .payload = Dictionary{{"content", "C"}, {"body", "B"}}}},
        ParseCase{"TitleNumberIsMissing", {{"title", 1}}, {.payload = Dictionary{{"title", 1}}}},
        ParseCase{"BadgeTextIsMissing", {{"aps", Dictionary{{"badge", "3"}}}}, {}},
        ParseCase{"BadgeWholeDouble", {{"aps", Dictionary{{"badge", 3.0}}}}, {.badge = 3}},
        ParseCase{"BadgeFraction", {{"aps", Dictionary{{"badge", 3.5}}}}, {}},
        ParseCase{
            "BadgeNegative", {{"badge", -1}}, {.payload = Dictionary{{"badge", -1}}, .badge = -1}},
        ParseCase{"BadgeBeyondSigned", {{"aps", Dictionary{{"badge", Value(kMaxLogID)}}}}, {}},
        ParseCase{"BadgeBoolean", {{"aps", Dictionary{{"badge", true}}}}, {}},
        ParseCase{"SoundNotText", {{"aps", Dictionary{{"sound", Dictionary{{"name", "x"}}}}}}, {}},
        ParseCase{"PushIdNumberFallsBackToId",
                  {{"push_id", 12}, {"id", "abc"}},
                  {.pushId = "abc", .payload = Dictionary{{"push_id", 12}, {"id", "abc"}}}},
        ParseCase{"PushIdTextWinsOverId",
                  {{"id", "abc"}, {"push_id", "p"}},
                  {.pushId = "p", .payload = Dictionary{{"id", "abc"}, {"push_id", "p"}}}},
        ParseCase{"DedupKeyNumberIsMissing",
                  {{"dedup_key", 5}},
                  {.payload = Dictionary{{"dedup_key", 5}}}},
        ParseCase{"OnlyApsHasNoPayload", {{"aps", Dictionary{{"alert", "A"}}}}, {.content = "A"}},
        ParseCase{"ApsAndOneKey",
                  {{"aps", Dictionary{{"alert", "A"}}}, {"url", "tessary://task/1"}},
                  {.content = "A", .payload = Dictionary{{"url", "tessary://task/1"}}}},
        ParseCase{"NestedPayloadValuesKept",
                  {{"data", Dictionary{{"ids", Array{1, 2}}, {"ok", true}}}, {"n", Value()}},
                  {.payload = Dictionary{{"data", Dictionary{{"ids", Array{1, 2}}, {"ok", true}}},
                                         {"n", Value()}}}},
        ParseCase{"NonTextTopLevelKeysSkipped",
                  {{1, "one"}, {"k", "v"}, {Value(true), "t"}, {"title", "T"}},
                  {.title = "T", .payload = Dictionary{{"k", "v"}, {"title", "T"}}}},
        ParseCase{"OnlyNonTextKeysHasNoPayload", {{1, "one"}, {2.5, "x"}}, {}},
        ParseCase{"ApsWithNonTextKeyIsNotTheNotificationPart",
                  {{"aps", Dictionary{{"alert", "A"}, {7, "x"}}}, {"title", "T"}, {"sound", "top"}},
                  {.title = "T",
                   .payload = Dictionary{{"title", "T"}, {"sound", "top"}},
                   .sound = "top"}},
        ParseCase{
            "AlertWithNonTextKeyIsNotAMap",
            {{"aps", Dictionary{{"alert", Dictionary{{"title", "T"}, {"body", "B"}, {5, "x"}}},
                                {"badge", 1}}}},
            {.badge = 1}},
        ParseCase{"EmptyUserInformation", {}, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return param.param.name; });

// An expected value of nullopt means the input must be rejected.
struct LogIDCase {
  const char* name;
  Value value;
  std::optional<std::uint64_t> expected;
};

void PrintTo(const LogIDCase& c, std::ostream* out) {
  *out << c.name << " " << c.value.debugDescription();
}

class PushLogID : public ::testing::TestWithParam<LogIDCase> {};

TEST_P(PushLogID, ParsesTextStrictlyAndTakesNumbers) {
  const LogIDCase& c = GetParam();
  // The value under test is the only entry, so nothing else in the input can affect the result.
  EXPECT_EQ(PulvaneNotificationParser::parse({{"push_log_id", c.value}}).pushLogID, c.expected);
}

// For text, one optional sign may be followed by ASCII digits only, with no spaces, decimal point
// or other characters. A minus sign is accepted only when the value is zero, so "-000" gives 0 but
// "-5" is rejected. The result must fit in 64 bits: the largest value passes and one more fails.
// For numbers, fractions are cut off (42.9 gives 42), while negatives, 1e20 (beyond the range),
// booleans and maps are rejected.
INSTANTIATE_TEST_SUITE_P(
    Values, PushLogID,
    ::testing::Values(
        LogIDCase{"Digits", "12345", 12345}, LogIDCase{"LeadingZeros", "007", 7},
        LogIDCase{"Plus", "+7", 7}, LogIDCase{"MinusZero", "-0", 0},
        LogIDCase{"MinusZeros", "-000", 0}, LogIDCase{"Negative", "-5", std::nullopt},
        LogIDCase{"TrailingLetter", "12a", std::nullopt}, LogIDCase{"Empty", "", std::nullopt},
        LogIDCase{"SignOnly", "+", std::nullopt}, LogIDCase{"MinusOnly", "-", std::nullopt},
        LogIDCase{"DoubleSign", "+-1", std::nullopt}, LogIDCase{"LeadingSpace", " 1", std::nullopt},
        LogIDCase{"TrailingSpace", "1 ", std::nullopt},
        LogIDCase{"DecimalPoint", "1.0", std::nullopt},
        LogIDCase{"FullwidthDigit", "\xef\xbc\x91", std::nullopt},
        LogIDCase{"Largest", "18446744073709551615", kMaxLogID},
        LogIDCase{"OneMoreThanLargest", "18446744073709551616", std::nullopt},
        LogIDCase{"FarTooLarge", "99999999999999999999999", std::nullopt},
        LogIDCase{"Number", 42, 42}, LogIDCase{"NumberZero", 0, 0},
        LogIDCase{"LargeUnsignedNumber", Value(kMaxLogID), kMaxLogID},
        LogIDCase{"FractionDropped", 42.9, 42}, LogIDCase{"NegativeNumber", -5, std::nullopt},
        LogIDCase{"NegativeDouble", -2.5, std::nullopt},
        LogIDCase{"DoubleBeyondRange", 1e20, std::nullopt},
        LogIDCase{"Boolean", true, std::nullopt},
        LogIDCase{"Map", Dictionary{{"id", 1}}, std::nullopt}),
    [](const ::testing::TestParamInfo<LogIDCase>& param) { return param.param.name; });

// The lookups work only on the payload: "aps" is left out of it even though it is in the input.
TEST(PulvaneNotificationData, PayloadValues) {
  const auto data = PulvaneNotificationParser::parse(
      {{"aps", Dictionary{{"alert", "A"}}}, {"url", "tessary://task/1"}, {"n", Value()}});
  EXPECT_TRUE(data.hasPayload());
  EXPECT_EQ(data.payloadValue("url"), Value("tessary://task/1"));
  // An entry stored as a null value comes back as a null Value, which is distinct from the nullopt
  // returned for an absent key.
  EXPECT_EQ(data.payloadValue("n"), Value());
  EXPECT_EQ(data.payloadValue("aps"), std::nullopt);
  EXPECT_EQ(data.payloadValue("missing"), std::nullopt);

  // Input holding only "aps" has no payload, so every lookup gives nullopt.
  const auto bare = PulvaneNotificationParser::parse({{"aps", Dictionary{}}});
  EXPECT_FALSE(bare.hasPayload());
  EXPECT_EQ(bare.payloadValue("url"), std::nullopt);
}

TEST(PulvaneNotificationData, DescriptionNamesEveryFieldInOrder) {
  const auto data = PulvaneNotificationParser::parse(
      {{"aps", Dictionary{{"alert", Dictionary{{"title", "T"}}}, {"badge", 2}}},
       {"push_log_id", 9}});
  // Fields appear in declaration order. Absent ones print as nil and text is quoted. The payload
  // omits "aps", and rawData shows the whole input. A numeric push_log_id of 9 is read as the log
  // ID.
  EXPECT_EQ(data.description(),
            R"(PulvaneNotificationData(pushId: nil, pushLogID: 9, dedupKey: nil, title: "T", )"
            R"(content: nil, payload: {"push_log_id": 9}, badge: 2, sound: nil, )"
            R"(rawData: {"aps": {"alert": {"title": "T"}, "badge": 2}, "push_log_id": 9}))");
}

// sourceInfo is the expected gathered dictionary, or nullopt when none of its keys holds text.
struct RecognitionCase {
  const char* name;
  Dictionary userInfo;
  bool isPulvane;
  std::optional<Dictionary> sourceInfo;
};

void PrintTo(const RecognitionCase& c, std::ostream* out) {
  *out << c.name;
}

class Recognition : public ::testing::TestWithParam<RecognitionCase> {};

TEST_P(Recognition, FindsTheServiceKeys) {
  const RecognitionCase& c = GetParam();
  // Recognition only needs one of the keys pv_source, pulvane or push_id to be present, whatever
  // the value's type, even null. campaign_id alone does not count, and neither do non-text keys.
  EXPECT_EQ(PulvaneNotificationParser::isPulvaneNotification(c.userInfo), c.isPulvane);
  // Source information gathers only text values of push_id, campaign_id and pv_source, with
  // pv_source stored under "source". It exists even for an unrecognized input, as CampaignAlone
  // shows, and is nullopt when no such text value is found.
  EXPECT_EQ(PulvaneNotificationParser::sourceInfo(c.userInfo), c.sourceInfo);
}

INSTANTIATE_TEST_SUITE_P(
    UserInformation, Recognition,
    ::testing::Values(
        RecognitionCase{"Empty", {}, false, std::nullopt},
        RecognitionCase{"OnlySourceOfAnyType", {{"pv_source", 3}}, true, std::nullopt},
        RecognitionCase{"PulvaneMarker", {{"pulvane", Value()}}, true, std::nullopt},
        RecognitionCase{"PushIdNumber", {{"push_id", 1}}, true, std::nullopt},
        RecognitionCase{"SourceTextCampaignNumber",
                        {{"pv_source", "campaign"}, {"campaign_id", 5}},
                        true,
                        Dictionary{{"source", "campaign"}}},
        RecognitionCase{"AllThree",
                        {{"pv_source", "api"}, {"campaign_id", "c-9"}, {"push_id", "p-1"}},
                        true,
                        Dictionary{{"push_id", "p-1"}, {"campaign_id", "c-9"}, {"source", "api"}}},
        RecognitionCase{
            "CampaignAlone", {{"campaign_id", "c"}}, false, Dictionary{{"campaign_id", "c"}}},
        RecognitionCase{"NonTextKeysDoNotCount",
                        {{1, "pv_source"}, {Value(2), "push_id"}},
                        false,
                        std::nullopt},
        RecognitionCase{
            "OtherKeys", {{"aps", Dictionary{}}, {"source", "x"}}, false, std::nullopt}),
    [](const ::testing::TestParamInfo<RecognitionCase>& param) { return param.param.name; });

}  // namespace
}  // namespace pulvane
