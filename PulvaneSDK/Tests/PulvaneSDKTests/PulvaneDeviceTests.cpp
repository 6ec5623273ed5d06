/*
 * Tests for PulvaneDevice and the info types it fills, each run against a throwaway bundle and a
 * fake device profile so results never depend on the host. DeviceTest writes the Info.plist and
 * embedded provisioning profile and installs device profiles, then a test reads a getter; the push
 * environment, model name, app version and user agent are derived from those inputs. DeviceInfo,
 * ScreenInfo and MemoryInfo are checked for exact JSON key order on encoding and for rejecting
 * incomplete or mistyped documents on decoding. Screen and memory figures come from a fake screen
 * profile and a fake proc folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "PulvaneSDK/PulvaneDevice.h"
#include "platform/Bundle.h"
#include "platform/PropertyList.h"
#include "platform/UUID.h"
#include "platform/testing/TemporaryApplicationFolders.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace pulvane {
namespace {

using platform::Dictionary;
using platform::Value;
using platform::ui::Device;
using platform::ui::DeviceProfile;

// A temporary bundle (Info.plist and resources) and device for every test.
class DeviceTest : public ::testing::Test {
 protected:
  // Resetting both before and after means a profile installed by setMachine or a test body never
  // carries into the next test, whatever order gtest runs them in.
  void SetUp() override { Device::resetCurrent(); }
  void TearDown() override { Device::resetCurrent(); }

  // Serialises the dictionary as XML into the bundle's Info.plist; resetMain runs after the write,
  // so whatever main-bundle state it clears is rebuilt from this file and not from one written by
  // an earlier test.
  void writeInfoPlist(const Dictionary& info) {
    const auto bytes = *platform::writePropertyList(info, platform::PropertyListFormat::xml);
    folders_.writeBundleFile("Info.plist", std::string(bytes.begin(), bytes.end()));
    platform::Bundle::resetMain();
  }

  // Writes raw bytes rather than a plist, because a shipped profile wraps its XML in a binary
  // envelope; callers pass signedProfile output or an empty string.
  void writeProvisioningProfile(std::string_view contents) {
    folders_.writeBundleFile("embedded.mobileprovision", contents);
  }

  // Only machine, model and system version are set; every other field keeps DeviceProfile's
  // defaults, so tests needing a proc folder or vendor identifier build their own profile.
  static void setMachine(std::string machine, std::string model = "iPhone",
                         std::string systemVersion = "17.5") {
    DeviceProfile profile;
    profile.machine = std::move(machine);
    profile.model = std::move(model);
    profile.systemVersion = std::move(systemVersion);
    Device::setCurrentProfile(profile);
  }

  // Declared before device_, so the temporary folders exist before PulvaneDevice is constructed
  // and outlive it on destruction.
  platform::testing::TemporaryApplicationFolders folders_;
  PulvaneDevice device_;
};

// A provisioning profile as it ships: a signed envelope of binary bytes around the XML.
std::string signedProfile(std::string_view plistBody) {
  // Binary bytes before and after the XML mean the whole file never parses as a plist, so the code
  // reading it has to find the entitlement text inside the envelope.
  std::string profile("\x30\x82\x0f\x3a\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\xff", 17);
  profile += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  profile += plistBody;
  profile += "</dict>\n</plist>\n";
  profile += std::string("\xa0\x82\x0b\x00\xe9\xfe", 6);
  return profile;
}

// Entitlement fragments pasted into signedProfile's body; the two differ only in the
// aps-environment string.
const std::string kDevelopmentEntitlement =
    "<key>Entitlements</key><dict><key>aps-environment</key>"
    "<string>development</string></dict>\n";
const std::string kProductionEntitlement =
    "<key>Entitlements</key><dict><key>aps-environment</key>"
    "<string>production</string></dict>\n";

struct PushEnvironmentCase {
  const char* name;
  std::optional<Value> infoValue;      // the Info.plist's "aps-environment"
  std::optional<std::string> profile;  // the provisioning profile's bytes; nothing: none
  bool profileIsFolder = false;        // a folder where the profile should be
  // Checked against both getPushEnvironment and the pushEnvironment field of DeviceInfo.
  std::string expected;
};

// Prints only the case name, so a failure names the installation case instead of dumping a Value
// and raw profile bytes.
void PrintTo(const PushEnvironmentCase& c, std::ostream* out) {
  *out << c.name;
}

class PushEnvironment : public DeviceTest,
                        public ::testing::WithParamInterface<PushEnvironmentCase> {};

// Both the direct getter and DeviceInfo are checked, so the two paths must agree on every case.
TEST_P(PushEnvironment, DecidesFromInfoPlistThenProfile) {
  const PushEnvironmentCase& c = GetParam();
  Dictionary info{{"CFBundleIdentifier", "com.tessary.app"}};
  // An empty infoValue leaves the key out entirely, which the cases treat differently from a key
  // holding an unusable value.
  if (c.infoValue) info.set("aps-environment", *c.infoValue);
  writeInfoPlist(info);
  if (c.profile) writeProvisioningProfile(*c.profile);
  // A directory at the profile's path makes reading it fail although the path exists; the expected
  // production shows a failed read counts as no profile.
  if (c.profileIsFolder) {
    std::filesystem::create_directories(folders_.bundleFolder() / "embedded.mobileprovision");
  }
  EXPECT_EQ(device_.getPushEnvironment(), c.expected);
  EXPECT_EQ(device_.getDeviceInfo().pushEnvironment, c.expected);
}

// Read together, the cases give the order: an Info.plist value of exactly development or
// production wins outright; any other value, whether a different letter case, a number or an
// unknown word, defers to the profile. The profile gives development when it holds the
// aps-environment key and the word development anywhere, so ProfileKeyWithDevelopmentElsewhere
// still gives development although production sits under the key; everything else, including an
// empty or unreadable profile, falls back to production.
INSTANTIATE_TEST_SUITE_P(
    Installations, PushEnvironment,
    ::testing::Values(
        PushEnvironmentCase{"InfoDevelopment", Value("development"), std::nullopt, false,
                            "development"},
        PushEnvironmentCase{"InfoProductionIgnoresProfile", Value("production"),
                            signedProfile(kDevelopmentEntitlement), false, "production"},
        PushEnvironmentCase{"InfoDevelopmentIgnoresProfile", Value("development"),
                            signedProfile(kProductionEntitlement), false, "development"},
        PushEnvironmentCase{"InfoOtherCaseLetsProfileDecide", Value("Development"),
                            signedProfile(kDevelopmentEntitlement), false, "development"},
        PushEnvironmentCase{"InfoOtherCaseWithoutProfile", Value("Development"), std::nullopt,
                            false, "production"},
        PushEnvironmentCase{"InfoNotText", Value(1), signedProfile(kDevelopmentEntitlement), false,
                            "development"},
        PushEnvironmentCase{"InfoUnknownValue", Value("staging"), std::nullopt, false,
                            "production"},
        PushEnvironmentCase{"ProfileDevelopment", std::nullopt,
                            signedProfile(kDevelopmentEntitlement), false, "development"},
        PushEnvironmentCase{"ProfileProduction", std::nullopt,
                            signedProfile(kProductionEntitlement), false, "production"},
        PushEnvironmentCase{
            "ProfileKeyWithDevelopmentElsewhere", std::nullopt,
            signedProfile(kProductionEntitlement + "<key>Name</key><string>development</string>\n"),
            false, "development"},
        PushEnvironmentCase{"ProfileWithoutKey", std::nullopt,
                            signedProfile("<key>Name</key><string>development</string>\n"), false,
                            "production"},
        PushEnvironmentCase{"ProfileEmpty", std::nullopt, std::string(), false, "production"},
        PushEnvironmentCase{"NoProfile", std::nullopt, std::nullopt, false, "production"},
        PushEnvironmentCase{"ProfileUnreadable", std::nullopt, std::nullopt, true, "production"}),
    [](const ::testing::TestParamInfo<PushEnvironmentCase>& param) { return param.param.name; });

struct ModelCase {
  std::string identifier;
  std::string expected;
};

class ModelName : public DeviceTest, public ::testing::WithParamInterface<ModelCase> {};

// The model text is set to iPad because the fallbacks return it; the static modelName also yields
// it for x86_64, so even the static form reads the current device.
TEST_P(ModelName, NamesTheMachine) {
  const ModelCase& c = GetParam();
  setMachine(c.identifier, "iPad");
  EXPECT_EQ(PulvaneDevice::modelName(c.identifier), c.expected);
  EXPECT_EQ(device_.getDeviceModel(), c.expected);
}

// Matching is exact: a trailing space, a lowercase prefix or a gap in the table such as iPad14,7
// passes through unchanged rather than being normalised.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, ModelName,
    ::testing::Values(
        ModelCase{"iPhone14,7", "iPhone 14"}, ModelCase{"iPhone14,8", "iPhone 14 Plus"},
        ModelCase{"iPhone15,2", "iPhone 14 Pro"}, ModelCase{"iPhone15,3", "iPhone 14 Pro Max"},
        ModelCase{"iPhone15,4", "iPhone 15"}, ModelCase{"iPhone15,5", "iPhone 15 Plus"},
        ModelCase{"iPhone16,1", "iPhone 15 Pro"}, ModelCase{"iPhone16,2", "iPhone 15 Pro Max"},
        ModelCase{"iPhone17,1", "iPhone 16 Pro"}, ModelCase{"iPhone17,2", "iPhone 16 Pro Max"},
        ModelCase{"iPhone17,3", "iPhone 16"}, ModelCase{"iPhone17,4", "iPhone 16 Plus"},
        ModelCase{"iPad13,1", "iPad Air (5th generation)"},
        ModelCase{"iPad13,2", "iPad Air (5th generation)"},
        ModelCase{"iPad13,18", "iPad (10th generation)"},
        ModelCase{"iPad13,19", "iPad (10th generation)"},
        ModelCase{"iPad14,1", "iPad mini (6th generation)"},
        ModelCase{"iPad14,2", "iPad mini (6th generation)"},
        ModelCase{"iPad14,3", "iPad Pro (11-inch) (4th generation)"},
        ModelCase{"iPad14,4", "iPad Pro (11-inch) (4th generation)"},
        ModelCase{"iPad14,5", "iPad Pro (12.9-inch) (6th generation)"},
        ModelCase{"iPad14,6", "iPad Pro (12.9-inch) (6th generation)"},
        ModelCase{"iPad14,8", "iPad Air (11-inch) (M2)"},
        ModelCase{"iPad14,9", "iPad Air (11-inch) (M2)"},
        ModelCase{"iPad14,10", "iPad Air (13-inch) (M2)"},
        ModelCase{"iPad14,11", "iPad Air (13-inch) (M2)"},
        // Fallbacks: the simulator and an empty identifier take the device's model
        // text; anything else unknown stays as it is.
        ModelCase{"x86_64", "iPad"}, ModelCase{"arm64", "iPad"}, ModelCase{"", "iPad"},
        ModelCase{"iPhone14,6", "iPhone14,6"}, ModelCase{"iphone15,4", "iphone15,4"},
        ModelCase{"iPad14,7", "iPad14,7"}, ModelCase{"aarch64", "aarch64"},
        ModelCase{"iPhone15,4 ", "iPhone15,4 "}),
    [](const ::testing::TestParamInfo<ModelCase>& param) {
      // gtest names accept only letters, digits and underscores, so every other character becomes
      // an underscore, and the index keeps names unique and non-empty: iPhone14,7 at index 0
      // becomes Case0_iPhone14_7, and the empty identifier at index 28 becomes Case28_.
      std::string name = "Case" + std::to_string(param.index) + "_";
      for (const char ch : param.param.identifier) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

// No profile is installed, so the host's real machine string is read; x86_64 or arm64 expect the
// default model text iPhone, and any other machine is expected back unchanged, which holds only if
// that string is not in the model table.
TEST_F(DeviceTest, ThisMachineWithoutAProfileIsNamedByTheDeviceModel) {
  const std::string machine = Device::current()->machine();
  const std::string expected = machine == "x86_64" || machine == "arm64" ? "iPhone" : machine;
  EXPECT_EQ(device_.getDeviceModel(), expected);
}

struct AppVersionCase {
  const char* name;
  Dictionary info;
  std::string appVersion;
  std::string userAgentPrefix;  // up to " (iOS "
};

void PrintTo(const AppVersionCase& c, std::ostream* out) {
  *out << c.name;
}

class AppVersionAndUserAgent : public DeviceTest,
                               public ::testing::WithParamInterface<AppVersionCase> {};

TEST_P(AppVersionAndUserAgent, ComeFromInfoPlist) {
  const AppVersionCase& c = GetParam();
  writeInfoPlist(c.info);
  // A fixed machine and system version keep the user-agent suffix constant, so only the prefix
  // varies between cases.
  setMachine("iPhone16,1", "iPhone", "17.5");
  EXPECT_EQ(device_.getAppVersion(), c.appVersion);
  EXPECT_EQ(device_.getUserAgent(), c.userAgentPrefix + " (iOS 17.5; iPhone 15 Pro)");
}

// From the cases: the app version is the short version then the build in parentheses, defaulting
// to 1.0 and 1 when absent or not text; the name is the display name, else the bundle name, else
// Unknown, and a non-text display name falls through to the bundle name. Empty strings are kept
// rather than defaulted, so EmptyTextsAreKept gives " ()" and a user agent starting "/ ()".
INSTANTIATE_TEST_SUITE_P(
    InfoPlists, AppVersionAndUserAgent,
    ::testing::Values(AppVersionCase{"Complete",
                                     {{"CFBundleShortVersionString", "2.4.0"},
                                      {"CFBundleVersion", "312"},
                                      {"CFBundleDisplayName", "Tessary"},
                                      {"CFBundleName", "TessaryApp"}},
                                     "2.4.0 (312)",
                                     "Tessary/2.4.0 (312)"},
                      AppVersionCase{"BundleNameWithoutDisplayName",
                                     {{"CFBundleShortVersionString", "2.4.0"},
                                      {"CFBundleVersion", "312"},
                                      {"CFBundleName", "TessaryApp"}},
                                     "2.4.0 (312)",
                                     "TessaryApp/2.4.0 (312)"},
                      AppVersionCase{"NothingAtAll", {}, "1.0 (1)", "Unknown/1.0 (1)"},
                      AppVersionCase{"OnlyShortVersion",
                                     {{"CFBundleShortVersionString", "3.1"}},
                                     "3.1 (1)",
                                     "Unknown/3.1 (1)"},
                      AppVersionCase{"ValuesThatAreNotText",
                                     {{"CFBundleShortVersionString", 2},
                                      {"CFBundleVersion", 312},
                                      {"CFBundleDisplayName", true},
                                      {"CFBundleName", "Named"}},
                                     "1.0 (1)",
                                     "Named/1.0 (1)"},
                      AppVersionCase{"EmptyTextsAreKept",
                                     {{"CFBundleShortVersionString", ""},
                                      {"CFBundleVersion", ""},
                                      {"CFBundleDisplayName", ""}},
                                     " ()",
                                     "/ ()"}),
    [](const ::testing::TestParamInfo<AppVersionCase>& param) { return param.param.name; });

// Constructor order matches the JSON key order: platform, channel, push environment, bundle id,
// brand, model, system version, app version, user agent; the user agent is the app prefix followed
// by the OS version and the mapped model name.
TEST_F(DeviceTest, DeviceInfoFillsTheNineStrings) {
  writeInfoPlist({{"CFBundleIdentifier", "com.tessary.app"},
                  {"CFBundleShortVersionString", "2.4.0"},
                  {"CFBundleVersion", "312"},
                  {"CFBundleDisplayName", "Tessary"},
                  {"aps-environment", "development"}});
  setMachine("iPhone15,4", "iPhone", "17.2");
  EXPECT_EQ(device_.getDeviceInfo(),
            (DeviceInfo{"ios", "apns", "development", "com.tessary.app", "Apple", "iPhone 15",
                        "17.2", "2.4.0 (312)", "Tessary/2.4.0 (312) (iOS 17.2; iPhone 15)"}));
}

// No Info.plist is written, so the bundle id comes back empty and every other bundle field takes
// its default; the x86_64 machine falls back to the model text.
TEST_F(DeviceTest, DeviceInfoOfABareBundle) {
  setMachine("x86_64", "iPhone", "16.4");
  EXPECT_EQ(device_.getDeviceInfo(),
            (DeviceInfo{"ios", "apns", "production", "", "Apple", "iPhone", "16.4", "1.0 (1)",
                        "Unknown/1.0 (1) (iOS 16.4; iPhone)"}));
}

// The expected string pins key order as well as key names, so reordering the encoder changes the
// output; the round trip then checks decoding gives back an equal value.
TEST(DeviceInfoCoding, EncodesSnakeCaseKeysInOrder) {
  const DeviceInfo info{"ios",
                        "apns",
                        "production",
                        "com.tessary.app",
                        "Apple",
                        "iPhone 15",
                        "17.2",
                        "2.4.0 (312)",
                        "Tessary/2.4.0 (312) (iOS 17.2; iPhone 15)"};
  EXPECT_EQ(info.toJSONString(),
            R"j({"platform":"ios","channel":"apns","push_environment":"production",)j"
            R"j("bundle_id":"com.tessary.app","brand":"Apple","model":"iPhone 15",)j"
            R"j("system_version":"17.2","app_version":"2.4.0 (312)",)j"
            R"j("user_agent":"Tessary/2.4.0 (312) (iOS 17.2; iPhone 15)"})j");
  EXPECT_EQ(DeviceInfo::fromJSONString(info.toJSONString()), info);
}

struct DecodeCase {
  const char* name;
  std::string json;
  bool decodes;
  // Only compared when decodes is false.
  std::int64_t errorCode = 0;
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
  *out << c.name;
}

class DeviceInfoDecoding : public ::testing::TestWithParam<DecodeCase> {};

// Keys in the reverse of encoding order with an empty bundle_id; the closing brace is left off so
// cases can append keys before closing it.
const std::string kCompleteInfo =
    R"j({"user_agent":"ua","app_version":"1.0 (1)","system_version":"17.0","model":"iPhone",)j"
    R"j("brand":"Apple","bundle_id":"","push_environment":"production","channel":"apns",)j"
    R"j("platform":"ios")j";

// The error is read only on failure, and its domain must be the fixed string checked below.
TEST_P(DeviceInfoDecoding, RequiresEveryKeyAsText) {
  const DecodeCase& c = GetParam();
  platform::Error error;
  const auto info = DeviceInfo::fromJSONString(c.json, &error);
  EXPECT_EQ(info.has_value(), c.decodes);
  if (!c.decodes) {
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error.code(), c.errorCode);
  }
}

// The failures fall into two codes: a key that is missing, null or spelled in camel case gives
// 4865, while a wrongly typed value, a top-level array or malformed text gives 4864. NullValue
// repeats platform after a complete object, so the expected failure relies on the later, null
// value being the one the decoder sees.
INSTANTIATE_TEST_SUITE_P(
    Documents, DeviceInfoDecoding,
    ::testing::Values(
        DecodeCase{"AnyKeyOrder", kCompleteInfo + "}", true},
        DecodeCase{"ExtraKeysIgnored", kCompleteInfo + R"j(,"extra":1})j", true},
        DecodeCase{"MissingKey",
                   R"j({"platform":"ios","channel":"apns","push_environment":"p",)j"
                   R"j("bundle_id":"b","brand":"Apple","model":"m",)j"
                   R"j("system_version":"17","app_version":"1"})j",
                   false, 4865},
        DecodeCase{"NullValue", kCompleteInfo + R"j(,"platform":null})j", false, 4865},
        DecodeCase{"NumberValue",
                   R"j({"user_agent":1,"app_version":"1.0 (1)","system_version":"17",)j"
                   R"j("model":"m","brand":"Apple","bundle_id":"",)j"
                   R"j("push_environment":"p","channel":"apns","platform":"ios"})j",
                   false, 4864},
        DecodeCase{"CamelCaseKeys",
                   R"j({"platform":"ios","channel":"apns","pushEnvironment":"p",)j"
                   R"j("bundleId":"b","brand":"Apple","model":"m",)j"
                   R"j("systemVersion":"17","appVersion":"1","userAgent":"u"})j",
                   false, 4865},
        DecodeCase{"NotAnObject", "[]", false, 4864}, DecodeCase{"NotJson", "{", false, 4864}),
    [](const ::testing::TestParamInfo<DecodeCase>& param) { return param.param.name; });

// Screen width and height must be integers and scale a number: a missing scale, a fractional width
// or a string width each give nullopt, and scale encodes as 3.0 although built from 3. A
// MemoryInfo missing used_memory fails with the same 4865 as a missing DeviceInfo key.
TEST(ScreenAndMemoryCoding, RoundTripAndRequireEveryKey) {
  const ScreenInfo screen{1179, 2556, 3};
  EXPECT_EQ(screen.toJSON().dump(), R"j({"width":1179,"height":2556,"scale":3.0})j");
  EXPECT_EQ(ScreenInfo::fromJSON(nlohmann::json::parse(screen.toJSON().dump())), screen);
  EXPECT_EQ(ScreenInfo::fromJSON(nlohmann::json::parse(R"j({"width":1,"height":2})j")),
            std::nullopt);
  EXPECT_EQ(ScreenInfo::fromJSON(nlohmann::json::parse(R"j({"width":1.5,"height":2,"scale":1})j")),
            std::nullopt);
  EXPECT_EQ(ScreenInfo::fromJSON(nlohmann::json::parse(R"j({"width":"1","height":2,"scale":1})j")),
            std::nullopt);

  const MemoryInfo memory{7986, 212};
  EXPECT_EQ(memory.toJSON().dump(), R"j({"total_memory":7986,"used_memory":212})j");
  EXPECT_EQ(MemoryInfo::fromJSON(nlohmann::json::parse(memory.toJSON().dump())), memory);
  platform::Error error;
  EXPECT_EQ(MemoryInfo::fromJSON(nlohmann::json::parse(R"j({"total_memory":1})j"), &error),
            std::nullopt);
  EXPECT_EQ(error.code(), 4865);
}

struct ScreenCase {
  const char* name;
  platform::ui::ScreenProfile profile;
  ScreenInfo expected;
};

void PrintTo(const ScreenCase& c, std::ostream* out) {
  *out << c.name;
}

class ScreenPixels : public ::testing::TestWithParam<ScreenCase> {
 protected:
  // Restores the default screen profile so a fake screen cannot leak into other tests; this
  // fixture is not a DeviceTest and writes no bundle.
  void TearDown() override { platform::ui::Screen::setMainProfile({}); }
};

TEST_P(ScreenPixels, ArePointsTimesScaleTruncated) {
  platform::ui::Screen::setMainProfile(GetParam().profile);
  // A fresh PulvaneDevice per case, since this fixture has no shared device.
  EXPECT_EQ(PulvaneDevice().getScreenInfo(), GetParam().expected);
}

// Pixels are points times scale, truncated per axis: 320.5 × 2 = 641, 568.9 × 2 = 1137.8 becomes
// 1137, 414 × 2.6 = 1076.4 becomes 1076 and 896 × 2.6 = 2329.6 becomes 2329; the scale is copied
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Screens, ScreenPixels,
    ::testing::Values(ScreenCase{"Phone", {{0, 0, 393, 852}, 3}, {1179, 2556, 3}},
                      ScreenCase{"FractionalPoints", {{0, 0, 320.5, 568.9}, 2}, {641, 1137, 2}},
                      ScreenCase{"FractionalScale", {{0, 0, 414, 896}, 2.6}, {1076, 2329, 2.6}},
                      ScreenCase{"Empty", {{0, 0, 0, 0}, 1}, {0, 0, 1}}),
    [](const ::testing::TestParamInfo<ScreenCase>& param) { return param.param.name; });

// Total memory is MemTotal in kB divided by 1024: 8177664 / 1024 = 7986 exactly. Used memory is
// the second statm field in pages times the page size, then divided by 1048576 and truncated.
TEST_F(DeviceTest, MemoryInMebibytes) {
  const auto proc = folders_.dataFolder() / "proc";
  std::filesystem::create_directories(proc / "self");
  std::ofstream(proc / "meminfo") << "MemTotal:        8177664 kB\n";  // 7986 MiB
  const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // One byte short of 213 MiB: the remainder is dropped.
  std::ofstream(proc / "self" / "statm") << "90000 " << (213 * 1048576 - 1) / pageSize << " 0\n";
  DeviceProfile profile;
  profile.procFolder = proc;
  Device::setCurrentProfile(profile);
  EXPECT_EQ(device_.getMemoryInfo(), (MemoryInfo{7986, 212}));
}

// With the proc folder missing, used memory reads 0 while total still comes from physicalMemory in
// whole MiB, so one failing source does not zero the other.
TEST_F(DeviceTest, UsedMemoryIsZeroWhenTheProcessQueryFails) {
  DeviceProfile profile;
  profile.procFolder = folders_.dataFolder() / "missing";
  Device::setCurrentProfile(profile);
  const auto memory = device_.getMemoryInfo();
  EXPECT_EQ(memory.usedMemory, 0);
  EXPECT_EQ(memory.totalMemory,
            static_cast<std::int64_t>(Device::current()->physicalMemory() / 1048576));
  EXPECT_GT(memory.totalMemory, 0);
}

TEST_F(DeviceTest, DeviceIdentifierIsTheVendorIdentifierOrAFreshOne) {
  DeviceProfile profile;
  profile.identifierForVendor = platform::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  Device::setCurrentProfile(profile);
  // The lowercase vendor UUID comes back in uppercase form.
  EXPECT_EQ(device_.getDeviceIdentifier(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

  // Without a vendor identifier each call makes a new UUID; three distinct values show nothing is
  // cached, and each must survive a fromString round trip unchanged, which requires the same
  // uppercase canonical form.
  profile.hasIdentifierForVendor = false;
  Device::setCurrentProfile(profile);
  std::set<std::string> identifiers;
  for (int i = 0; i < 3; ++i) {
    const std::string identifier = device_.getDeviceIdentifier();
    ASSERT_TRUE(platform::UUID::fromString(identifier)) << identifier;
    EXPECT_EQ(platform::UUID::fromString(identifier)->uuidString(), identifier);
    identifiers.insert(identifier);
  }
  EXPECT_EQ(identifiers.size(), 3u) << "nothing is kept between calls";
}

// The network type is checked only to be the fixed text unknown under this fixture.
TEST_F(DeviceTest, NetworkTypeIsUnknown) {
  EXPECT_EQ(device_.getNetworkType(), "unknown");
}

}  // namespace
}  // namespace pulvane
