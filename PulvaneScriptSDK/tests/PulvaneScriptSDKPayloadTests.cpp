/*
 * Checks the module's static payload builders and helpers against fixed inputs, with no runtime or
 * manager involved. A table of cases drives notificationMap, and one round trip shows that the
 * JSON text it puts in "data" parses back to the original values. Direct checks follow for the
 * device-info, registration, gateway-closed and error maps, vendor acceptance and its refusal
 * text, the permission status texts and the two thrown errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PulvaneScriptSDKModule.h"
#include "platform/Json.h"
#include "platform/testing/ValuePrinting.h"

namespace pulvane {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using namespace std::string_view_literals;

// The expected title, body and ids are each null or text, and data is the expected text-to-text
// map.
struct NotificationCase {
  std::string name;
  Dictionary userInfo;
  Value title;
  Value body;
  Value messageId;
  Value pushLogId;
  Value dedupKey;
  Dictionary data;
};

void PrintTo(const NotificationCase& c, std::ostream* out) {
  *out << c.name;
}

// Wraps an alert value in an aps dictionary, the only place the title and body are read from.
Dictionary alertAps(Value alert) {
  return Dictionary{{"aps", Dictionary{{"alert", alert}}}};
}

std::vector<NotificationCase> notificationCases() {
  const Dictionary nested{{"list", Array{1, 2.5, "三"}}, {"flag", true}, {"none", nullptr}};
  // A text alert leaves title and body null and puts the whole aps into data as JSON. A numeric
  // push_log_id 42 becomes "42" both as pushLogId and in data, while a numeric apns-id 9 gives a
  // null messageId but "9" in data. An aps with a non-text key is not read for its alert, so the
  // title stays null and the aps goes into data with that key left out of the JSON.
  return {
      {"AlertMapGivesTitleAndBodyAndStaysOutOfData",
       Dictionary{{"aps", Dictionary{{"alert", Dictionary{{"title", "标题"}, {"body", "正文"}}},
                                     {"badge", 3}}},
                  {"apns-id", "A-1"},
                  {"push_log_id", "77"},
                  {"dedup_key", "d-1"}},
       "标题", "正文", "A-1", "77", "d-1",
       Dictionary{{"apns-id", "A-1"}, {"push_log_id", "77"}, {"dedup_key", "d-1"}}},
      {"AlertAsPlainTextIsDescribedInData", alertAps("hello"), nullptr, nullptr, nullptr, nullptr,
       nullptr, Dictionary{{"aps", R"({"alert":"hello"})"}}},
      {"NumericPushLogIdArrivesAsItsDigits", Dictionary{{"push_log_id", 42}}, nullptr, nullptr,
       nullptr, "42", nullptr, Dictionary{{"push_log_id", "42"}}},
      {"NonTextTitleAndBodyAreNull", alertAps(Dictionary{{"title", 5}, {"body", Array{"x"}}}),
       nullptr, nullptr, nullptr, nullptr, nullptr, Dictionary{}},
      {"ApnsIdThatIsNotTextIsNullButStaysInData", Dictionary{{"apns-id", 9}}, nullptr, nullptr,
       nullptr, nullptr, nullptr, Dictionary{{"apns-id", "9"}}},
      {"KeysThatAreNotTextAreSkipped", Dictionary{{7, "seven"}, {"k", "v"}}, nullptr, nullptr,
       nullptr, nullptr, nullptr, Dictionary{{"k", "v"}}},
      {"ApsWithNonTextKeysFailsTheAlertTest",
       Dictionary{{"aps", Dictionary{{"alert", Dictionary{{"title", "t"}}}, {1, "x"}}}}, nullptr,
       nullptr, nullptr, nullptr, nullptr, Dictionary{{"aps", R"({"alert":{"title":"t"}})"}}},
      {"NestedValuesAreReadableJsonTextWithTheirTextIntact",
       Dictionary{{"custom", nested}, {"count", -3}, {"ratio", 0.1}, {"name", "Zoë 北京"}}, nullptr,
       nullptr, nullptr, nullptr, nullptr,
       Dictionary{{"custom", R"({"list":[1,2.5,"三"],"flag":true,"none":null})"},
                  {"count", "-3"},
                  {"ratio", "0.1"},
                  {"name", "Zoë 北京"}}},
      {"EmptyUserInformation", Dictionary{}, nullptr, nullptr, nullptr, nullptr, nullptr,
       Dictionary{}},
  };
}

class NotificationMapTest : public ::testing::TestWithParam<NotificationCase> {};

TEST_P(NotificationMapTest, BuildsTheSevenEntries) {
  const auto& c = GetParam();
  const Dictionary expected{{"vendor", "apns"},
                            {"title", c.title},
                            {"body", c.body},
                            {"messageId", c.messageId},
                            {"pushLogId", c.pushLogId},
                            {"dedupKey", c.dedupKey},
                            {"data", c.data}};
  EXPECT_EQ(Value(PulvaneScriptSDKModule::notificationMap(c.userInfo)), Value(expected));
}

INSTANTIATE_TEST_SUITE_P(Payloads, NotificationMapTest, ::testing::ValuesIn(notificationCases()),
                         [](const auto& param) { return param.param.name; });

// The JSON text in data parses back to the original nested value, with the escaped quotes inside a
// string kept.
TEST(NotificationMapTest, NestedDataReadsBackAsTheOriginalValues) {
  const Dictionary nested{
      {"a", Dictionary{{"b", Array{1, "二", Dictionary{{"c", "\"quoted\""}}}}}}};
  const Dictionary map = PulvaneScriptSDKModule::notificationMap(Dictionary{{"custom", nested}});
  const Value* text = map.find("data"sv)->asDictionary()->find("custom"sv);
  ASSERT_TRUE(text && text->isString());
  EXPECT_EQ(platform::parseJson(*text->asString()), Value(nested));
}

// DeviceInfo is filled in field order, and each string appears under its field name.
TEST(DeviceInfoMapTest, HasTheNineFieldsInFieldOrder) {
  const DeviceInfo info{"ios",    "apns", "development", "com.example", "Apple",
                        "iPhone", "17.2", "2.0",         "UA/1"};
  const Dictionary expected{
      {"platform", "ios"},         {"channel", "apns"},   {"pushEnvironment", "development"},
      {"bundleId", "com.example"}, {"brand", "Apple"},    {"model", "iPhone"},
      {"systemVersion", "17.2"},   {"appVersion", "2.0"}, {"userAgent", "UA/1"}};
  EXPECT_EQ(Value(PulvaneScriptSDKModule::deviceInfoMap(info)), Value(expected));
}

// A missing device id gives empty text, not null. A missing close reason leaves the "reason" key
// out. errorMap takes only the error's description, not its domain or code.
TEST(EventMapTest, RegistrationGatewayAndErrorPayloads) {
  EXPECT_EQ(Value(PulvaneScriptSDKModule::registrationMap("ab01", "42")),
            Value(Dictionary{{"token", "ab01"}, {"deviceId", "42"}, {"vendor", "apns"}}));
  EXPECT_EQ(Value(PulvaneScriptSDKModule::registrationMap("ab01", std::nullopt)),
            Value(Dictionary{{"token", "ab01"}, {"deviceId", ""}, {"vendor", "apns"}}));
  EXPECT_EQ(Value(PulvaneScriptSDKModule::gatewayClosedMap(1000, std::nullopt)),
            Value(Dictionary{{"code", 1000}}));
  EXPECT_EQ(Value(PulvaneScriptSDKModule::gatewayClosedMap(4001, "再见")),
            Value(Dictionary{{"code", 4001}, {"reason", "再见"}}));
  const auto error = platform::Error::withDescription("PulvaneSDK.PulvaneError", 1200, "网络错误");
  EXPECT_EQ(Value(PulvaneScriptSDKModule::errorMap(error, "E_GATEWAY")),
            Value(Dictionary{{"code", "E_GATEWAY"}, {"message", "网络错误"}}));
}

struct VendorCase {
  std::string name;
  std::string vendor;
  std::optional<std::string> accepted;
};

void PrintTo(const VendorCase& c, std::ostream* out) {
  *out << c.name;
}

class VendorTest : public ::testing::TestWithParam<VendorCase> {};

// Matching folds ASCII case only: "ÁPNS" is refused. No blanks are trimmed, and the full length is
// compared, so "apns" followed by a NUL and "x" (six bytes) is refused.
TEST_P(VendorTest, AcceptsTheEightVendorsInAnyCase) {
  EXPECT_EQ(PulvaneScriptSDKModule::acceptedVendor(GetParam().vendor), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, VendorTest,
    ::testing::Values(VendorCase{"Lower", "fcm", "fcm"}, VendorCase{"Upper", "XIAOMI", "xiaomi"},
                      VendorCase{"Mixed", "MeiZu", "meizu"}, VendorCase{"Apns", "apns", "apns"},
                      VendorCase{"Hms", "HMS", "hms"}, VendorCase{"Honor", "Honor", "honor"},
                      VendorCase{"Oppo", "oppo", "oppo"}, VendorCase{"Vivo", "vivo", "vivo"},
                      VendorCase{"LeadingBlank", " apns", std::nullopt},
                      VendorCase{"TrailingBlank", "apns ", std::nullopt},
                      VendorCase{"Empty", "", std::nullopt},
                      VendorCase{"Unknown", "huawei", std::nullopt},
                      VendorCase{"EmbeddedNul", std::string("apns\0x", 6), std::nullopt},
                      VendorCase{"NonAscii", "ÁPNS", std::nullopt}),
    [](const auto& param) { return param.param.name; });

// The message is sorted, so meizu comes before oppo here even though acceptedVendors lists it
// last.
TEST(VendorTest, RefusalListsTheVendorsSorted) {
  EXPECT_EQ(PulvaneScriptSDKModule::invalidVendorMessage(),
            "vendor must be one of: apns, fcm, hms, honor, meizu, oppo, vivo, xiaomi");
}

// Statuses 0 to 4 have texts; 5, -1 and INT64_MIN fall back to "unknown".
TEST(PermissionStatusTest, EveryStatusHasItsText) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "notDetermined"}, {1, "denied"},  {2, "authorized"}, {3, "provisional"},
      {4, "ephemeral"},     {5, "unknown"}, {-1, "unknown"},   {INT64_MIN, "unknown"}};
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(PulvaneScriptSDKModule::permissionStatusText(status), text) << status;
  }
}

// Both errors share the script module's domain and differ in code and message.
TEST(ThrownErrorTest, DomainCodeAndMessage) {
  const auto configure = PulvaneScriptSDKModule::configureError();
  EXPECT_EQ(configure.domain(), "PulvaneScriptSDK");
  EXPECT_EQ(configure.code(), -1);
  EXPECT_EQ(configure.localizedDescription(), "configure requires appId + appKey");
  const auto mode = PulvaneScriptSDKModule::managementModeError();
  EXPECT_EQ(mode.domain(), "PulvaneScriptSDK");
  EXPECT_EQ(mode.code(), -2);
  EXPECT_EQ(mode.localizedDescription(), "mode must be 'active' or 'passive'");
}

}  // namespace
}  // namespace pulvane
