/*
 * Checks how the SDK's wire records map to and from JSON: decoding a service device record into
 * DeviceResponseInfo, reading the APIResponse envelope around a payload, the exact text of the
 * request bodies, and the StatisticsEvent round trip. The decoding cases start from one full
 * record, change a single field through recordWith, and then assert either the decoded fields or
 * the error code and NSCocoaErrorDomain domain left in platform::Error. Serialized output is
 * compared as exact dump() text. Any change to key order, or to which optional keys get written,
 * therefore breaks these tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "PulvaneSDK/PulvaneNetworkingRecords.h"
#include "PulvaneSDK/StatisticsEvent.h"

namespace pulvane {
namespace {

using nlohmann::json;

// The record carries every field the decoder reads, plus an unknown array key. The full case
// expects it to decode, so extra keys must be ignored.
const json kFullRecord = json::parse(R"json({
  "id": 11, "app_id": 7, "token": "tok", "platform": "ios", "channel": "apns",
  "push_environment": "production", "brand": "Apple", "model": "iPhone 15",
  "system_version": "17.2", "app_version": "1.0 (1)", "user_agent": "Tessary/1.0",
  "status": 1, "last_seen": "2026-01-01T00:00:00Z", "created_at": "2025-12-01T00:00:00Z",
  "updated_at": "2025-12-02T00:00:00Z", "unknown": [1, 2]
})json");

// Returns a copy of kFullRecord after change has edited it, so each case differs from the full
// record only in what its lambda touches, and kFullRecord itself is never modified.
json recordWith(const std::function<void(json&)>& change) {
  json record = kFullRecord;
  change(record);
  return record;
}

// One table row holds the JSON to decode, then either an expected error code or a check to run on
// the decoded value. Failing rows pass nullptr for check, and the loop calls check only when
// failure is empty.
struct DeviceRecordCase {
  std::string name;
  json body;
  // Decoding fails with this code when set.
  std::optional<std::int64_t> failure;
  // Receives the decoded record; it may use only the accessors that the row's JSON leaves
  // meaningful.
  std::function<void(const DeviceResponseInfo&)> check;
};

// A missing or null optional field decodes to std::nullopt. A missing or null required field fails
// with one code. A value of the wrong JSON type, or a body that is not an object, fails with
// another code.
TEST(DeviceResponseInfoTest, DecodesTheServiceRecord) {
  const std::vector<DeviceRecordCase> cases = {
      {"full", kFullRecord, std::nullopt,
       [](const DeviceResponseInfo& info) {
         EXPECT_EQ(info.id(), 11);
         EXPECT_EQ(info.appId(), 7);
         EXPECT_EQ(info.token(), "tok");
         EXPECT_EQ(info.pushEnvironment(), "production");
         EXPECT_EQ(info.status(), 1);
         EXPECT_EQ(info.lastSeen(), "2026-01-01T00:00:00Z");
         EXPECT_EQ(info.createdAt(), "2025-12-01T00:00:00Z");
       }},
      {"no push environment", recordWith([](json& r) { r.erase("push_environment"); }),
       std::nullopt,
       [](const DeviceResponseInfo& info) { EXPECT_EQ(info.pushEnvironment(), std::nullopt); }},
      {"null last seen", recordWith([](json& r) { r["last_seen"] = nullptr; }), std::nullopt,
       [](const DeviceResponseInfo& info) { EXPECT_EQ(info.lastSeen(), std::nullopt); }},
      {"no created_at", recordWith([](json& r) { r.erase("created_at"); }), 4865, nullptr},
      {"null token", recordWith([](json& r) { r["token"] = nullptr; }), 4865, nullptr},
      {"status as text", recordWith([](json& r) { r["status"] = "1"; }), 4864, nullptr},
      {"brand as number", recordWith([](json& r) { r["brand"] = 3; }), 4864, nullptr},
      {"not an object", json::array(), 4864, nullptr},
  };
  for (const auto& c : cases) {
    // Every row runs inside one test, so the row name labels any failure reported below it.
    SCOPED_TRACE(c.name);
    // The error is written only when decoding fails, so success rows never read its code or
    // domain.
    platform::Error error;
    const auto info = DeviceResponseInfo::fromJSON(c.body, &error);
    if (c.failure) {
      EXPECT_FALSE(info);
      EXPECT_EQ(error.code(), *c.failure);
      EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
    } else {
      // If a success row fails to decode, the streamed description shows why.
      ASSERT_TRUE(info) << error.localizedDescription();
      c.check(*info);
    }
  }
}

// APIResponse<T> reads code, message and data. A null data leaves data empty and still succeeds,
// but a data member that is present and fails to decode as T fails the whole envelope.
TEST(APIResponseTest, ReadsTheEnvelopeAroundAnyPayload) {
  const auto withRecord = APIResponse<DeviceResponseInfo>::fromJSON(
      {{"code", 0}, {"message", "ok"}, {"data", kFullRecord}});
  ASSERT_TRUE(withRecord);
  ASSERT_TRUE(withRecord->data);
  EXPECT_EQ(withRecord->data->id(), 11);

  const auto nullData = APIResponse<DeviceResponseInfo>::fromJSON(
      {{"code", 0}, {"message", "ok"}, {"data", nullptr}});
  ASSERT_TRUE(nullData);
  EXPECT_FALSE(nullData->data);

  // A record that is present must decode.
  EXPECT_FALSE(APIResponse<DeviceResponseInfo>::fromJSON(
      {{"code", 0}, {"message", "ok"}, {"data", json::object()}}));
  // Empty takes any value.
  EXPECT_TRUE(APIResponse<Empty>::fromJSON({{"code", 1}, {"message", "m"}, {"data", "text"}}));
  // With Empty as the payload, the data key is absent here and code is given as the text "1". The
  // envelope must not decode.
  EXPECT_FALSE(APIResponse<Empty>::fromJSON({{"code", "1"}, {"message", "m"}}));
}

// DeviceInfo takes its values by position and toJSON writes them in its own order. The fourth
// value, the bundle id, comes right after token, ahead of platform and channel.
TEST(WireRecordsTest, RequestBodiesKeepTheirKeyOrder) {
  const DeviceInfo info{"ios",       "apns", "production", "com.tessary.app", "Apple",
                        "iPhone 15", "17.2", "1.0 (1)",    "Tessary/1.0"};
  EXPECT_EQ(
      DeviceRegistrationRequest("tok", info).toJSON().dump(),
      R"({"token":"tok","bundle_id":"com.tessary.app","platform":"ios","channel":"apns",)"
      R"("push_environment":"production","brand":"Apple","model":"iPhone 15",)"
      R"json("system_version":"17.2","app_version":"1.0 (1)","user_agent":"Tessary/1.0"})json");

  // The second event has no push log id and no dedup key. Its object omits both keys instead of
  // writing null.
  const StatisticsReportRequest report{
      "tok", {{42u, "k", "click", 1700000000}, {std::nullopt, std::nullopt, "open", 5}}};
  EXPECT_EQ(report.toJSON().dump(),
            R"({"device_token":"tok","statistics":[{"push_log_id":42,"dedup_key":"k",)"
            R"("event":"click","timestamp":1700000000},{"event":"open","timestamp":5}]})");
  // An empty event list still writes the statistics key, as an empty array.
  EXPECT_EQ((StatisticsReportRequest{"tok", {}}.toJSON().dump()),
            R"({"device_token":"tok","statistics":[]})");
}

TEST(StatisticsEventTest, RoundTripsThroughJSON) {
  // Uses the largest 64-bit unsigned push log id, so the round trip below shows that value
  // survives writing and parsing unchanged.
  const StatisticsEvent event(18446744073709551615u, "dedup", StatisticsEventType::open,
                              1700000000);
  // Each event gets a generated id in uppercase hexadecimal, grouped 8-4-4-4-12.
  EXPECT_TRUE(std::regex_match(event.id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
      << event.id;
  // Two events built separately get different ids, even though no id is passed in.
  EXPECT_NE(StatisticsEvent(std::nullopt, std::nullopt, StatisticsEventType::open, 1).id, event.id);
  // Dumping to text and parsing again tests what actually goes over the wire, not only the
  // in-memory json value.
  const auto decoded = StatisticsEvent::fromJSON(json::parse(event.toJSON().dump()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, event);

  const StatisticsEvent bare(std::nullopt, std::nullopt, StatisticsEventType::click, 1);
  // toJSON writes id first and, like the request bodies, leaves out absent optional fields.
  EXPECT_EQ(bare.toJSON().dump(), R"({"id":")" + bare.id + R"(","event":"click","timestamp":1})");
  // description() prints absent optionals as nil and quotes only the id. The event name appears
  // unquoted.
  EXPECT_EQ(bare.description(),
            "StatisticsEvent(id: \"" + bare.id +
                "\", pushLogID: nil, dedupKey: nil, event: click, timestamp: 1)");

  platform::Error error;
  // An event name that StatisticsEventType does not know fails with the same code as the
  // wrong-type rows above.
  EXPECT_FALSE(
      StatisticsEvent::fromJSON({{"id", "x"}, {"event", "view"}, {"timestamp", 1}}, &error));
  EXPECT_EQ(error.code(), 4864);
  // A null push_log_id is read as absent rather than failing.
  EXPECT_TRUE(StatisticsEvent::fromJSON(
      {{"id", "x"}, {"push_log_id", nullptr}, {"event", "open"}, {"timestamp", 1}}));
}

}  // namespace
}  // namespace pulvane
