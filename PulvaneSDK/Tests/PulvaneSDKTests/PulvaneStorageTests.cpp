/*
 * Tests for PulvaneStorage, which keeps the SDK's configuration, device token and id, push
 * permission, last device update time, installation id, SDK version and badge count in the
 * standard user defaults. Every test gets new temporary application folders, so it starts from an
 * empty defaults file. A log recorder catches the SDK's lines so that the tests can compare them
 * exactly. TemporaryApplicationFolders::forgetSharedObjects stands in for a relaunch: the next
 * defaults() call must read the file again, so each check made after it sees only what reached the
 * disk. Parameterized suites cover each key's round trip, the version check run on construction,
 * and the device-update interval decision.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneStorage.h"
#include "PulvaneSDKTestSupport/LogRecorder.h"
#include "platform/Dispatch.h"
#include "platform/UUID.h"
#include "platform/UserDefaults.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/StoredPropertyList.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace pulvane {
namespace {

using platform::Value;
using platform::testing::ManualClock;
using platform::testing::TemporaryApplicationFolders;

using testing::LogLine;

// A key that PulvaneStorage does not own. ClearAllDataKeepsTheBadgeAndPendingStatistics plants it
// to prove that clearing leaves another component's data in place.
constexpr std::string_view kPendingStatisticsKey = "PulvanePendingStatistics";

// Fresh application folders (so a fresh standard defaults file) for every test, with the SDK's
// lines down to DEBUG recorded instead of printed.
class StorageTest : public ::testing::Test {
 protected:
  // Returns the recorded lines and empties the recorder, so each comparison sees only the lines
  // logged since the previous take.
  std::vector<LogLine> takeLines() { return log_.take(); }

  // Looked up on every call instead of held, so after forgetSharedObjects the tests get whatever
  // shared object is loaded next from the file.
  static std::shared_ptr<platform::UserDefaults> defaults() {
    return platform::UserDefaults::standard();
  }

  // A new storage object, with the lines its creation logged dropped.
  std::shared_ptr<PulvaneStorage> makeQuietStorage() {
    // Construction runs the version check, which logs two info lines on a fresh installation and
    // writes the version key. Dropping them keeps later comparisons limited to the calls under
    // test.
    auto storage = std::make_shared<PulvaneStorage>();
    takeLines();
    return storage;
  }

  // Protected so that a test can reach preferencesFolder and break it on purpose.
  TemporaryApplicationFolders folders_;

 private:
  testing::LogRecorder log_;
};

// One key's save and load: what is written through one storage object must be read back by
// another, both in the same process and after the defaults are read again from their file.
struct RoundTripCase {
  // Becomes the test name suffix and the printed parameter.
  const char* name;
  std::function<void(PulvaneStorage&)> save;
  std::function<void(const PulvaneStorage&)> expectLoaded;
  // Lines the save alone must log. It is empty for keys whose saves log nothing, such as push
  // permission and last update time.
  std::vector<LogLine> saveLines;
};

// Without this, gtest would print the case as raw bytes. With it, failures name the case.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.name;
}

class StorageRoundTrip : public StorageTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(StorageRoundTrip, ReadsBackWhatAnotherObjectWrote) {
  const RoundTripCase& c = GetParam();
  // A quiet object, so the first comparison of lines covers only what the save logged.
  auto writer = makeQuietStorage();
  c.save(*writer);
  EXPECT_EQ(takeLines(), c.saveLines);

  // A second object in the same process: the statistics component's view of the same defaults.
  c.expectLoaded(PulvaneStorage());

  // The next process: nothing but the file remains.
  writer.reset();
  TemporaryApplicationFolders::forgetSharedObjects();
  // The file must exist before the relaunched read. Otherwise an in-memory write that never
  // reached the disk could not be told apart from a load that ignores the file.
  ASSERT_TRUE(std::filesystem::exists(defaults()->filePath()));
  c.expectLoaded(PulvaneStorage());
  // The first construction already stored the current version, so neither reread logs a version
  // change. This holds in the same process and after the relaunch.
  EXPECT_EQ(takeLines(), std::vector<LogLine>{}) << "no version change on the second run";
}

// The final lambda turns each case's name into the test name, so names must stay valid identifiers
// and unique.
INSTANTIATE_TEST_SUITE_P(
    EveryKey, StorageRoundTrip,
    ::testing::Values(
        RoundTripCase{"Config",
                      [](PulvaneStorage& s) {
                        // No environment is passed. The load must report development, while the
                        // production-URL config in StoresEachValueWithItsType is stored as
                        // production. Whatever the constructor derives must survive the JSON round
                        // trip.
                        s.saveConfig(PulvaneConfig("app-1", "key-1", "http://localhost:8080/v1"));
                      },
                      [](const PulvaneStorage& s) {
                        const auto config = s.loadConfig();
                        // An ASSERT inside this lambda returns only from the lambda, and the
                        // failure is still recorded for the test.
                        ASSERT_TRUE(config);
                        EXPECT_EQ(config->appId(), "app-1");
                        EXPECT_EQ(config->appKey(), "key-1");
                        EXPECT_EQ(config->baseURL(), "http://localhost:8080/v1");
                        EXPECT_EQ(config->environment(), PulvaneEnvironment::development());
                      },
                      {{LogLevel::debug, "配置信息已保存"}}},
        RoundTripCase{"DeviceToken",
                      [](PulvaneStorage& s) { s.saveDeviceToken("a1b2c3"); },
                      [](const PulvaneStorage& s) { EXPECT_EQ(s.loadDeviceToken(), "a1b2c3"); },
                      {{LogLevel::debug, "设备token已保存: a1b2c3"}}},
        RoundTripCase{"DeviceId",
                      [](PulvaneStorage& s) { s.saveDeviceId("98765"); },
                      [](const PulvaneStorage& s) { EXPECT_EQ(s.loadDeviceId(), "98765"); },
                      {{LogLevel::debug, "设备ID已保存: 98765"}}},
        RoundTripCase{"PushPermissionGranted",
                      [](PulvaneStorage& s) { s.savePushPermissionGranted(true); },
                      [](const PulvaneStorage& s) { EXPECT_TRUE(s.loadPushPermissionGranted()); },
                      {}},
        RoundTripCase{"LastDeviceUpdate",
                      [](PulvaneStorage& s) {
                        // The clock is live only inside this lambda, and saveLastDeviceUpdate
                        // reads the time from it. The quarter second checks that fractions of a
                        // second are stored, not just whole seconds.
                        ManualClock clock(platform::Date{1767225600.25});
                        s.saveLastDeviceUpdate();
                      },
                      [](const PulvaneStorage& s) {
                        // Exact equality on the double, so storage must keep the real value and
                        // must not round it through whole seconds or text.
                        EXPECT_EQ(s.loadLastDeviceUpdate(), platform::Date{1767225600.25});
                      },
                      {}},
        RoundTripCase{"BadgeCount",
                      [](PulvaneStorage& s) { s.saveBadgeCount(42); },
                      [](const PulvaneStorage& s) { EXPECT_EQ(s.loadBadgeCount(), 42); },
                      {{LogLevel::debug, "角标数字已保存: 42"}}},
        RoundTripCase{"NegativeBadgeCount",
                      [](PulvaneStorage& s) { s.saveBadgeCount(-3); },
                      [](const PulvaneStorage& s) { EXPECT_EQ(s.loadBadgeCount(), -3); },
                      {{LogLevel::debug, "角标数字已保存: -3"}}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param) { return param.param.name; });

// The file as another program (or an earlier version of the SDK) reads it: every key under its
// own name, every value with its own property-list type, and nothing else.
TEST_F(StorageTest, StoresEachValueWithItsType) {
  // A quiet object whose constructor already wrote the version key. That is why SDKVersion appears
  // in the file although nothing here saves it.
  auto storage = makeQuietStorage();
  storage->saveConfig(PulvaneConfig("app", "key", "https://api.pulvane.com/api/v1"));
  storage->saveDeviceToken("token");
  storage->saveDeviceId("7");
  storage->savePushPermissionGranted(false);
  storage->saveBadgeCount(5);
  // Called only to make and store the id. The random value is then taken from here for the
  // expected file.
  const std::string installationId = storage->installationId();
  {
    // Scoped to the one save, so the stored real is exactly this clock's value.
    ManualClock clock(platform::Date{1767225600.25});
    storage->saveLastDeviceUpdate();
  }

  // Compared byte for byte, so key order, the lack of spaces, and the unescaped slashes of the
  // encoded config are part of the stored format.
  const std::string configJSON =
      R"({"app_id":"app","app_key":"key","base_url":"https://api.pulvane.com/api/v1",)"
      R"("environment":"production"})";
  // Each value comes back tagged with its property-list type under a top-level "dict". A value
  // saved as the wrong type, such as a badge stored as a string, fails here even if it would load.
  const auto stored = platform::testing::readStoredPropertyList(defaults()->filePath());
  EXPECT_EQ(stored,
            (nlohmann::json{
                {"dict",
                 {{"PulvaneSDK.Config",
                   {{"data", std::vector<unsigned char>(configJSON.begin(), configJSON.end())}}},
                  {"PulvaneSDK.DeviceToken", {{"string", "token"}}},
                  {"PulvaneSDK.DeviceId", {{"string", "7"}}},
                  {"PulvaneSDK.PushPermissionGranted", {{"bool", false}}},
                  {"PulvaneSDK.LastDeviceUpdate", {{"real", 1767225600.25}}},
                  {"PulvaneSDK.InstallationId", {{"string", installationId}}},
                  {"PulvaneSDK.SDKVersion", {{"string", "1.4.0"}}},
                  {"PulvaneSDK.BadgeCount", {{"integer", 5}}}}}}))
      << stored.dump(2);
}

// Only the version is set on a fresh start, because the constructor wrote it. The others load as
// absent, false or zero, and loading logs nothing.
TEST_F(StorageTest, FreshInstallationReadsAsNothing) {
  const auto storage = makeQuietStorage();
  EXPECT_EQ(storage->loadConfig(), std::nullopt);
  EXPECT_EQ(storage->loadDeviceToken(), std::nullopt);
  EXPECT_EQ(storage->loadDeviceId(), std::nullopt);
  EXPECT_FALSE(storage->loadPushPermissionGranted());
  EXPECT_EQ(storage->loadLastDeviceUpdate(), std::nullopt);
  EXPECT_EQ(storage->loadBadgeCount(), 0);
  EXPECT_EQ(storage->loadSDKVersion(), "1.4.0");
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
}

TEST_F(StorageTest, ClearsRemoveTheirKeyAndSaySoOnlyForTheBadge) {
  auto storage = makeQuietStorage();
  storage->saveConfig(PulvaneConfig("app", "key", "url"));
  storage->saveDeviceToken("token");
  storage->saveDeviceId("1");
  storage->saveBadgeCount(9);
  takeLines();

  // Clearing config, token and id logs nothing. Only clearBadgeCount logs a debug line, which
  // keeps the lines for the two groups apart.
  storage->clearConfig();
  storage->clearDeviceToken();
  storage->clearDeviceId();
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
  storage->clearBadgeCount();
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{{LogLevel::debug, "已清除保存的角标数字"}}));

  // Checked after a relaunch, so the keys must be gone from the file and not only from memory.
  TemporaryApplicationFolders::forgetSharedObjects();
  for (const auto key : {PulvaneStorage::kConfigKey, PulvaneStorage::kDeviceTokenKey,
                         PulvaneStorage::kDeviceIdKey, PulvaneStorage::kBadgeCountKey}) {
    EXPECT_EQ(defaults()->object(key), std::nullopt) << key;
  }
}

struct VersionCase {
  const char* name;
  // Absent means the version key is never set, as on a fresh install.
  std::optional<std::string> stored;
  std::vector<LogLine> expectedLines;
};

void PrintTo(const VersionCase& c, std::ostream* out) {
  *out << c.name;
}

class VersionCheck : public StorageTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCheck, LogsAChangeOnceAndStoresTheCurrentVersion) {
  const VersionCase& c = GetParam();
  // Set before construction, because the check runs in PulvaneStorage's constructor.
  if (c.stored) defaults()->set(PulvaneStorage::kSDKVersionKey, *c.stored);

  // Not quiet: the lines this constructor logs are the ones under test.
  PulvaneStorage first;
  EXPECT_EQ(takeLines(), c.expectedLines);
  EXPECT_EQ(first.loadSDKVersion(), "1.4.0");

  // The statistics component's object, later in the same process, finds the version current.
  PulvaneStorage second;
  // The first object stored the current version, so a second construction finds it equal and stays
  // silent.
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});

  TemporaryApplicationFolders::forgetSharedObjects();
  // Read straight from the reloaded defaults, so the current version must have reached the file.
  EXPECT_EQ(defaults()->string(PulvaneStorage::kSDKVersionKey), "1.4.0");
}

INSTANTIATE_TEST_SUITE_P(
    StoredVersions, VersionCheck,
    ::testing::Values(
        VersionCase{
            "Fresh",
            std::nullopt,
            {{LogLevel::info, "SDK版本更新: 未知 -> 1.4.0"}, {LogLevel::info, "首次安装SDK"}}},
        VersionCase{"Same", "1.4.0", {}},
        VersionCase{"Older", "1.3.2", {{LogLevel::info, "SDK版本更新: 1.3.2 -> 1.4.0"}}},
        VersionCase{"Newer", "2.0.0", {{LogLevel::info, "SDK版本更新: 2.0.0 -> 1.4.0"}}},
        VersionCase{"EmptyText", "", {{LogLevel::info, "SDK版本更新:  -> 1.4.0"}}}),
    [](const ::testing::TestParamInfo<VersionCase>& param) { return param.param.name; });

// In seconds, the unit the clock advances by.
constexpr double kHour = 3600;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct UpdateIntervalCase {
  const char* name;
  std::optional<Value> stored;  // nothing: no update stored
  // In hours. It is multiplied by kHour before the clock moves.
  double hoursLater;            // how far the clock moves before asking
  bool expected;
};

void PrintTo(const UpdateIntervalCase& c, std::ostream* out) {
  *out << c.name;
}

class UpdateInterval : public StorageTest,
                       public ::testing::WithParamInterface<UpdateIntervalCase> {
 protected:
  // Built with the fixture, so it is in place before the test's storage is made, and each case
  // starts at kDefaultDate.
  ManualClock clock_;
};

TEST_P(UpdateInterval, AsksForAnUpdateOnceTheIntervalHasPassed) {
  const UpdateIntervalCase& c = GetParam();
  auto storage = makeQuietStorage();
  // Written directly to the defaults rather than through saveLastDeviceUpdate, so a case can plant
  // values of any type, including integers, text and non-finite reals.
  if (c.stored) defaults()->set(PulvaneStorage::kLastDeviceUpdateKey, *c.stored);
  clock_.advance(c.hoursLater * kHour);
  // The interval is 24 hours. A stored time that cannot be used must count as needing an update.
  EXPECT_EQ(storage->shouldUpdateDeviceInfo(24), c.expected);
}

const double kNow = ManualClock::kDefaultDate.secondsSince1970;

// Elapsed time equal to the interval counts as passed. JustBefore24Hours is (24 − 1/3600) × 3600 =
// 86399 seconds and gives false. A time in the future gives false instead of a negative elapsed
// time that triggers an update.
INSTANTIATE_TEST_SUITE_P(
    StoredTimes, UpdateInterval,
    ::testing::Values(UpdateIntervalCase{"NothingStored", std::nullopt, 0, true},
                      UpdateIntervalCase{"ZeroStored", Value(0.0), 0, true},
                      UpdateIntervalCase{"NegativeStored", Value(-100.0), 0, true},
                      UpdateIntervalCase{"JustUpdated", Value(kNow), 0, false},
                      UpdateIntervalCase{"After23Hours", Value(kNow), 23, false},
                      UpdateIntervalCase{"JustBefore24Hours", Value(kNow), 24 - 1.0 / kHour, false},
                      UpdateIntervalCase{"Exactly24Hours", Value(kNow), 24, true},
                      UpdateIntervalCase{"After25Hours", Value(kNow), 25, true},
                      UpdateIntervalCase{"InTheFuture", Value(kNow + 48 * kHour), 0, false},
                      UpdateIntervalCase{"StoredAsInteger", Value(1767225600), 24, true},
                      UpdateIntervalCase{"Huge", Value(1e300), 0, true},
                      UpdateIntervalCase{"Infinite", Value(kInfinity), 0, true},
                      UpdateIntervalCase{"NotANumber", Value(std::nan("")), 0, true},
                      UpdateIntervalCase{"TextOverflowing", Value("1e400"), 0, true},
                      UpdateIntervalCase{"PastYear9999", Value(253402300800.0), 0, true}),
    [](const ::testing::TestParamInfo<UpdateIntervalCase>& param) { return param.param.name; });

TEST_F(StorageTest, SavedUpdateTimeFollowsTheClock) {
  // Created before the storage, so both the save and each check read this clock.
  ManualClock clock;
  auto storage = makeQuietStorage();
  storage->saveLastDeviceUpdate();
  EXPECT_EQ(storage->loadLastDeviceUpdate(), ManualClock::kDefaultDate);
  clock.advance(23 * kHour);
  EXPECT_FALSE(storage->shouldUpdateDeviceInfo(24));
  // After exactly 23 hours, a 23-hour interval has passed and a 24-hour one has not.
  EXPECT_TRUE(storage->shouldUpdateDeviceInfo(23));
  clock.advance(kHour);
  EXPECT_TRUE(storage->shouldUpdateDeviceInfo(24));

  // The wall clock set back before the update: the stored time now lies in the future.
  clock.setDate(platform::Date{kNow - kHour});
  // Elapsed is now −3600 seconds. That is below 0 as well as 24 hours, so even a zero interval
  // gives false.
  EXPECT_FALSE(storage->shouldUpdateDeviceInfo(24));
  EXPECT_FALSE(storage->shouldUpdateDeviceInfo(0));
}

// Only a moment after 1970 that calendars can show counts as an update time; a damaged value
// reads as none everywhere instead of converting out of range.
TEST_F(StorageTest, UnusableUpdateTimesLoadAsNone) {
  auto storage = makeQuietStorage();
  for (const Value& stored :
       {Value(0.0), Value(-1.5), Value("garbage"), Value(1e300), Value(kInfinity),
        Value(-kInfinity), Value("1e400"), Value(std::nan(""))}) {
    // Every value is planted on the same object, so any caching would show up as a wrong load.
    defaults()->set(PulvaneStorage::kLastDeviceUpdateKey, stored);
    EXPECT_EQ(storage->loadLastDeviceUpdate(), std::nullopt) << stored.debugDescription();
    // The storage summary must agree with the load and show the placeholder text it uses for an
    // absent time.
    EXPECT_EQ(*storage->storageInfo().find(std::string_view("lastDeviceUpdate")), Value("无"))
        << stored.debugDescription();
  }
  // Drops the line storageInfo logged when it first made the installation id.
  takeLines();
}

TEST_F(StorageTest, InstallationIdIsMadeOnceAndKept) {
  auto storage = makeQuietStorage();
  const std::string id = storage->installationId();
  // The first call makes the id, stores it and logs it at debug level.
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{{LogLevel::debug, "生成新的安装标识: " + id}}));
  // 36 is the length of a UUID's text form with hyphens.
  ASSERT_EQ(id.size(), 36u);
  // Parsing and printing again must give the same text, which pins the id's letter case.
  EXPECT_EQ(platform::UUID::fromString(id)->uuidString(), id) << "upper-case UUID text";
  // Later calls return the stored id without logging.
  EXPECT_EQ(storage->installationId(), id);
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});

  TemporaryApplicationFolders::forgetSharedObjects();
  // After the relaunch a new object reads the same id from the file, not a new one.
  EXPECT_EQ(PulvaneStorage().installationId(), id);
}

TEST_F(StorageTest, ClearAllDataKeepsTheBadgeAndPendingStatistics) {
  auto storage = makeQuietStorage();
  storage->saveConfig(PulvaneConfig("app", "key", "url"));
  storage->saveDeviceToken("token");
  storage->saveDeviceId("1");
  storage->savePushPermissionGranted(true);
  storage->saveLastDeviceUpdate();
  // Called only so that the id key exists before clearing.
  storage->installationId();
  storage->saveBadgeCount(4);
  const Value pending(platform::Array{Value("event")});
  defaults()->set(kPendingStatisticsKey, pending);
  // Drops the save lines, so the next comparison holds only clearAllData's single info line.
  takeLines();

  storage->clearAllData();
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{{LogLevel::info, "已清除所有本地数据"}}));

  TemporaryApplicationFolders::forgetSharedObjects();
  const auto reread = defaults();
  for (const auto key :
       {PulvaneStorage::kConfigKey, PulvaneStorage::kDeviceTokenKey, PulvaneStorage::kDeviceIdKey,
        PulvaneStorage::kPushPermissionGrantedKey, PulvaneStorage::kLastDeviceUpdateKey,
        PulvaneStorage::kInstallationIdKey, PulvaneStorage::kSDKVersionKey}) {
    EXPECT_EQ(reread->object(key), std::nullopt) << key;
  }
  EXPECT_EQ(reread->integer(PulvaneStorage::kBadgeCountKey), 4);
  EXPECT_EQ(reread->object(kPendingStatisticsKey), pending);

  // With the version gone, the next storage object sees a fresh installation.
  PulvaneStorage next;
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{{LogLevel::info, "SDK版本更新: 未知 -> 1.4.0"},
                                               {LogLevel::info, "首次安装SDK"}}));
}

TEST_F(StorageTest, ClearDeviceDataKeepsConfigurationIdentityVersionAndBadge) {
  auto storage = makeQuietStorage();
  storage->saveConfig(PulvaneConfig("app", "key", "url"));
  storage->saveDeviceToken("token");
  storage->saveDeviceId("1");
  storage->savePushPermissionGranted(true);
  storage->saveLastDeviceUpdate();
  const std::string id = storage->installationId();
  storage->saveBadgeCount(4);
  takeLines();

  storage->clearDeviceData();
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{{LogLevel::info, "已清除设备相关数据"}}));

  TemporaryApplicationFolders::forgetSharedObjects();
  // Constructed after the relaunch. It logs nothing because the version survived the clear.
  const PulvaneStorage reread;
  EXPECT_EQ(reread.loadDeviceToken(), std::nullopt);
  EXPECT_EQ(reread.loadDeviceId(), std::nullopt);
  EXPECT_FALSE(reread.loadPushPermissionGranted());
  EXPECT_EQ(reread.loadLastDeviceUpdate(), std::nullopt);
  EXPECT_TRUE(reread.loadConfig());
  // Read through the defaults, not installationId(), which would make a new id if the key were
  // gone and hide its loss.
  EXPECT_EQ(defaults()->string(PulvaneStorage::kInstallationIdKey), id);
  EXPECT_EQ(reread.loadSDKVersion(), "1.4.0");
  EXPECT_EQ(reread.loadBadgeCount(), 4);
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
}

TEST_F(StorageTest, StorageInfoOnAFreshInstallation) {
  auto storage = makeQuietStorage();
  // storageInfo calls for the installation id, so on a fresh start it makes one, stores it and
  // logs it.
  const auto info = storage->storageInfo();

  const auto* id = info.find(std::string_view("installationId"));
  ASSERT_TRUE(id && id->isString());
  EXPECT_EQ(defaults()->string(PulvaneStorage::kInstallationIdKey), *id->asString());
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{{LogLevel::debug, "生成新的安装标识: " + *id->asString()}}));
  // The exact set of keys. The badge count is not part of the summary.
  EXPECT_EQ(info, (platform::Dictionary{{"hasConfig", false},
                                        {"hasDeviceToken", false},
                                        {"hasDeviceId", false},
                                        {"pushPermissionGranted", false},
                                        {"lastDeviceUpdate", "无"},
                                        {"installationId", *id},
                                        {"sdkVersion", "1.4.0"}}));

  // Cleared on the same object: the version is gone and a new id is made.
  storage->clearAllData();
  const auto cleared = storage->storageInfo();
  // No new constructor ran after the clear, so the version stays absent and is shown as the
  // placeholder.
  EXPECT_EQ(*cleared.find(std::string_view("sdkVersion")), Value("无"));
  // The id key was removed, so the next summary makes a different id.
  EXPECT_NE(*cleared.find(std::string_view("installationId")), *id);
}

TEST_F(StorageTest, StorageInfoReportsWhatIsStored) {
  ManualClock clock;
  auto storage = makeQuietStorage();
  storage->saveConfig(PulvaneConfig("app", "key", "url"));
  storage->saveDeviceToken("token");
  storage->saveDeviceId("1");
  storage->savePushPermissionGranted(true);
  storage->saveLastDeviceUpdate();
  const std::string id = storage->installationId();
  takeLines();

  EXPECT_EQ(storage->storageInfo(),
            (platform::Dictionary{{"hasConfig", true},
                                  {"hasDeviceToken", true},
                                  {"hasDeviceId", true},
                                  {"pushPermissionGranted", true},
                                  {"lastDeviceUpdate", "2026-01-01 00:00:00 +0000"},
                                  {"installationId", id},
                                  {"sdkVersion", "1.4.0"}}));

  storage->logStorageInfo();
  const auto lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::debug);
  // rfind with position 0 is a starts-with test. The summary is logged as one debug line with this
  // prefix.
  EXPECT_EQ(lines[0].message.rfind("存储状态: {", 0), 0u) << lines[0].message;
  // Entries are printed as quoted key, colon, space and quoted value.
  EXPECT_NE(lines[0].message.find("\"installationId\": \"" + id + "\""), std::string::npos);
}

TEST_F(StorageTest, UndecodableConfigReadsAsNoneAndStaysStored) {
  auto storage = makeQuietStorage();
  // A truncated JSON object. Decoding it must fail.
  const platform::Data garbage = {'{', '"', 'a', 'p', 'p'};
  defaults()->set(PulvaneStorage::kConfigKey, garbage);

  EXPECT_EQ(storage->loadConfig(), std::nullopt);
  auto lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  // A failed decode logs one error and returns nothing.
  EXPECT_EQ(lines[0].message.rfind("读取配置失败: ", 0), 0u) << lines[0].message;

  // hasConfig reflects a successful decode, not just the key's presence.
  EXPECT_EQ(*storage->storageInfo().find(std::string_view("hasConfig")), Value(false));
  // The undecodable bytes stay in place; a failed load deletes nothing.
  EXPECT_EQ(defaults()->data(PulvaneStorage::kConfigKey), garbage);

  // A configuration missing a key fails the same way.
  const std::string partial = R"({"app_id":"a","base_url":"u"})";
  defaults()->set(PulvaneStorage::kConfigKey, platform::Data(partial.begin(), partial.end()));
  // Drops the lines storageInfo logged above, including its own error and the id line.
  takeLines();
  EXPECT_EQ(storage->loadConfig(), std::nullopt);
  lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
}

TEST_F(StorageTest, ConfigThatCannotBeEncodedLeavesThePreviousOneStored) {
  auto storage = makeQuietStorage();
  storage->saveConfig(PulvaneConfig("app", "key", "https://api.pulvane.com/api/v1"));
  const auto before = defaults()->data(PulvaneStorage::kConfigKey);
  takeLines();

  // An application key that is not UTF-8 text: JSON cannot carry it unaltered.
  storage->saveConfig(PulvaneConfig("app", "k\xff\xfe", "https://api.pulvane.com/api/v1"));
  const auto lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].message.rfind("保存配置失败: ", 0), 0u) << lines[0].message;
  // Encoding fails before anything is written, so the previous bytes stay unchanged.
  EXPECT_EQ(defaults()->data(PulvaneStorage::kConfigKey), before);
  const auto loaded = storage->loadConfig();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->appKey(), "key");
}

TEST_F(StorageTest, ARefusedWriteIsNotReportedAsSaved) {
  auto storage = makeQuietStorage();
  storage->saveDeviceToken("good");
  takeLines();

  // The user defaults keep text only as UTF-8 without a zero character; anything else would
  // come back altered after a restart.
  for (const std::string& bad : {std::string("to\0ken", 6),
                                 std::string("\xFF\xFE"
                                             "abc"),
                                 std::string("\xC0\x80")}) {
    storage->saveDeviceToken(bad);
    EXPECT_EQ(takeLines(),
              (std::vector<LogLine>{{LogLevel::error, "保存失败: PulvaneSDK.DeviceToken"}}));
    EXPECT_EQ(storage->loadDeviceToken(), "good");
  }
}

TEST_F(StorageTest, AWriteThatDoesNotReachTheDiskIsNotReportedAsSaved) {
  auto storage = makeQuietStorage();
  // A plain file where the preferences folder should be makes every write fail.
  std::filesystem::remove_all(folders_.preferencesFolder());
  // A file with the folder's name, so the defaults cannot create their file under it.
  std::ofstream(folders_.preferencesFolder()) << "in the way";

  ::testing::internal::CaptureStderr();
  // Anything printed to stderr during these two saves is captured and thrown away, so only the
  // SDK's recorded lines are checked.
  storage->saveDeviceToken("token");
  storage->saveBadgeCount(7);
  ::testing::internal::GetCapturedStderr();
  // The integer badge goes through the same failing write as the text token.
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{{LogLevel::error, "保存失败: PulvaneSDK.DeviceToken"},
                                  {LogLevel::error, "保存失败: PulvaneSDK.BadgeCount"}}));
}

// Another program left text in the file that the defaults cannot write back (a zero character):
// the token and the badge are still saved, and are there at the next launch.
TEST_F(StorageTest, AnUnwritableValueLeftByAnotherProgramBlocksNoSave) {
  // Not ASCII, so the file holds it as UTF-16, where a zero unit is a character of its own.
  platform::UserDefaults(defaults()->filePath()).set("Other", "占位符");
  // Swap a character for a zero one, as a program that allows it would write.
  const auto file = defaults()->filePath();
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const auto at = bytes.find("\x53\x60");  // U+5360, big-endian
  ASSERT_NE(at, std::string::npos);
  // Two zero bytes form one UTF-16 zero unit in place of that character.
  bytes.replace(at, 2, std::string(2, '\0'));
  // Truncated so that the rewritten file has exactly the altered bytes.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  ::testing::internal::CaptureStderr();
  // Relaunch, so the defaults load the altered file with its zero character.
  TemporaryApplicationFolders::forgetSharedObjects();
  auto storage = makeQuietStorage();
  storage->saveDeviceToken("token");
  storage->saveBadgeCount(7);
  ::testing::internal::GetCapturedStderr();
  // Both saves report success even though the other key's value cannot be written back.
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{{LogLevel::debug, "设备token已保存: token"},
                                               {LogLevel::debug, "角标数字已保存: 7"}}));

  TemporaryApplicationFolders::forgetSharedObjects();
  // A second relaunch proves that both values reached the file.
  const auto relaunched = makeQuietStorage();
  EXPECT_EQ(relaunched->loadDeviceToken(), "token");
  EXPECT_EQ(relaunched->loadBadgeCount(), 7);
}

TEST_F(StorageTest, TwoObjectsOnTwoQueuesShareTheDefaults) {
  // The manager's object and the statistics component's, working without coordination.
  auto managerStorage = makeQuietStorage();
  auto statisticsStorage = makeQuietStorage();
  // Raised to info, so the loop's hundred debug "saved" lines are never logged.
  PulvaneLogger::setLogLevel(LogLevel::info);
  const auto managerQueue = platform::dispatch::Queue::serial("test.manager");
  const auto statisticsQueue = platform::dispatch::Queue::serial("test.statistics");

  constexpr int kRounds = 50;
  // Written only on the statistics queue and read only after both queues are drained.
  std::vector<std::optional<std::string>> seen;
  managerQueue.async([managerStorage] {
    for (int i = 0; i < kRounds; ++i) {
      managerStorage->saveDeviceToken("token-" + std::to_string(i));
      managerStorage->saveBadgeCount(i);
    }
  });
  statisticsQueue.async([statisticsStorage, &seen] {
    for (int i = 0; i < kRounds; ++i) seen.push_back(statisticsStorage->loadDeviceToken());
  });
  // An empty sync on a serial queue returns only after the earlier async block has finished.
  managerQueue.sync([] {});
  statisticsQueue.sync([] {});

  // A token read while the other queue was writing may be absent, but if present it must be a
  // whole written value.
  for (const auto& token : seen) {
    if (token) {
      EXPECT_EQ(token->rfind("token-", 0), 0u) << *token;
    }
  }
  // Once both queues are done, the other object sees the last write of each key.
  EXPECT_EQ(statisticsStorage->loadDeviceToken(), "token-" + std::to_string(kRounds - 1));
  EXPECT_EQ(statisticsStorage->loadBadgeCount(), kRounds - 1);
}

}  // namespace
}  // namespace pulvane
