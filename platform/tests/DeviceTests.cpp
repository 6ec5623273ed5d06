/*
 * Tests Device: the built-in defaults when there is no profile, a profile file read once from the
 * data folder at first use, a profile set in code, refusal of malformed profiles, dotted version
 * comparison, and memory figures read from a configurable proc folder. Device::current is cached.
 * The fixture therefore resets it before and after each test and gives each test fresh temporary
 * folders, so every test picks its own profile. The vendor identifier is the one value expected to
 * survive resets for the whole process.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/PropertyList.h"
#include "platform/testing/TemporaryApplicationFolders.h"
#include "platform/testing/TestNames.h"
#include "platform/ui/Device.h"

using platform::Dictionary;
using platform::UUID;
using platform::Value;
using platform::ui::Device;
using platform::ui::DeviceProfile;

namespace {

// Returns the kernel's machine name from uname, which is the default Device::machine when no
// profile overrides it.
std::string thisMachine() {
  struct utsname names {};
  EXPECT_EQ(::uname(&names), 0);
  return names.machine;
}

// Fresh folders, and the current device forgotten before and after, so each test picks its own
// profile.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { Device::resetCurrent(); }
  void TearDown() override { Device::resetCurrent(); }

  // Writes the profile as XML under kDeviceProfileFileName in the temporary data folder, where
  // Device::current looks for it when first called.
  void writeProfile(const Dictionary& profile) {
    const auto bytes = *platform::writePropertyList(profile, platform::PropertyListFormat::xml);
    std::ofstream(folders_.dataFolder() / platform::ui::kDeviceProfileFileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // Creates the parent folders first, so nested paths such as proc/self/statm can be written into
  // a fake proc folder.
  void writeFile(const std::filesystem::path& relative, const std::string& contents) {
    const auto path = folders_.dataFolder() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << contents;
  }

  platform::testing::TemporaryApplicationFolders folders_;
};

TEST_F(DeviceTest, WithoutAProfileIsACurrentPhoneOnThisMachine) {
  const auto device = Device::current();
  EXPECT_EQ(device->systemName(), "iOS");
  // With no profile, the defaults are iOS 17.0 on an iPhone.
  EXPECT_EQ(device->systemVersion(), "17.0");
  EXPECT_TRUE(device->isSystemVersionAtLeast(17));
  EXPECT_EQ(device->model(), "iPhone");
  EXPECT_EQ(device->machine(), thisMachine());
  EXPECT_GT(device->physicalMemory(), 0u);
  ASSERT_TRUE(device->residentSize());
  EXPECT_GT(*device->residentSize(), 0u);

  // One identifier for vendor for the whole process, whatever device is made later.
  const auto vendor = device->identifierForVendor();
  ASSERT_TRUE(vendor);
  Device::resetCurrent();
  // The identifier stays the same after a reset and also for a Device built from an empty profile.
  // It is fixed per process, not per device object.
  EXPECT_EQ(Device::current()->identifierForVendor(), vendor);
  EXPECT_EQ(Device(DeviceProfile{}).identifierForVendor(), vendor);
}

TEST_F(DeviceTest, ReadsTheProfileFileAtFirstUse) {
  writeProfile({{"SystemName", "iPadOS"},
                {"SystemVersion", "16.4.1"},
                {"Model", "iPad"},
                {"Machine", "iPad13,19"},
                {"IdentifierForVendor", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
                {"ProcFolder", "/nonexistent"}});
  const auto device = Device::current();
  EXPECT_EQ(device->systemName(), "iPadOS");
  EXPECT_EQ(device->systemVersion(), "16.4.1");
  EXPECT_FALSE(device->isSystemVersionAtLeast(17));
  EXPECT_EQ(device->model(), "iPad");
  EXPECT_EQ(device->machine(), "iPad13,19");
  // The profile's lowercase text and this uppercase text parse to the same UUID, so case does not
  // matter.
  EXPECT_EQ(device->identifierForVendor(),
            UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(device->residentSize(), std::nullopt);

  // Read once: a later change is seen only after a reset.
  writeProfile({{"Model", "iPod touch"}});
  EXPECT_EQ(Device::current()->model(), "iPad");
  Device::resetCurrent();
  // The new file sets only Model. Every other field falls back to the defaults, not to values left
  // over from the earlier profile.
  EXPECT_EQ(Device::current()->model(), "iPod touch");
  EXPECT_EQ(Device::current()->systemVersion(), "17.0");
  EXPECT_EQ(Device::current()->machine(), thisMachine());
}

TEST_F(DeviceTest, AProfileSetInCodeWinsOverTheFile) {
  writeProfile({{"Model", "iPad"}});
  DeviceProfile profile;
  profile.model = "iPhone";
  // An empty machine string is kept as given rather than replaced by the default. Turning off
  // hasIdentifierForVendor makes identifierForVendor nullopt.
  profile.machine = "";
  profile.hasIdentifierForVendor = false;
  // The profile set in code is used even though a profile file was written before it.
  Device::setCurrentProfile(profile);
  EXPECT_EQ(Device::current()->model(), "iPhone");
  EXPECT_EQ(Device::current()->machine(), "");
  EXPECT_EQ(Device::current()->identifierForVendor(), std::nullopt);
}

struct BadProfileCase {
  const char* name;
  Value root;
};

class BadProfile : public DeviceTest, public ::testing::WithParamInterface<BadProfileCase> {};

// Each malformed root is written in binary form. readProfile returns nullopt and fills the error
// with a description. Device::current then falls back wholly to the defaults and takes no
// valid-looking field from the bad file.
TEST_P(BadProfile, IsRefusedAndTheDefaultsApply) {
  const auto bytes =
      *platform::writePropertyList(GetParam().root, platform::PropertyListFormat::binary);
  const auto file = folders_.dataFolder() / platform::ui::kDeviceProfileFileName;
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  platform::Error error;
  EXPECT_EQ(Device::readProfile(file, &error), std::nullopt);
  EXPECT_FALSE(error.localizedDescription().empty());
  EXPECT_EQ(Device::current()->model(), "iPhone");
  EXPECT_EQ(Device::current()->machine(), thisMachine());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BadProfile,
    ::testing::Values(
        BadProfileCase{"NotADictionary", Value(platform::Array{Value("iPad")})},
        BadProfileCase{"ModelNotText", Value(Dictionary{{"Model", 3}})},
        BadProfileCase{"VendorNotAUUID", Value(Dictionary{{"IdentifierForVendor", "not-a-uuid"}})},
        BadProfileCase{"VendorTrue", Value(Dictionary{{"IdentifierForVendor", true}})}),
    [](const auto& param) { return std::string(param.param.name); });

struct VersionCase {
  const char* version;
  int major, minor, patch;
  bool atLeast;
};

class SystemVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SystemVersion, ComparesDottedParts) {
  const VersionCase& c = GetParam();
  DeviceProfile profile;
  profile.systemVersion = c.version;
  EXPECT_EQ(Device(profile).isSystemVersionAtLeast(c.major, c.minor, c.patch), c.atLeast)
      << c.version << " >= " << c.major << "." << c.minor << "." << c.patch;
}

// Missing parts count as zero, so 17 is at least 17.0.0. Parts compare as numbers, so 10.0 is
// above 9.0 even though it sorts lower as text. An empty or non-numeric version is never at least
// anything.
INSTANTIATE_TEST_SUITE_P(
    Versions, SystemVersion,
    ::testing::Values(VersionCase{"17.0", 17, 0, 0, true}, VersionCase{"17", 17, 0, 0, true},
                      VersionCase{"16.7.2", 17, 0, 0, false}, VersionCase{"16.4", 16, 4, 0, true},
                      VersionCase{"16.3.9", 16, 4, 0, false}, VersionCase{"18.1", 17, 0, 0, true},
                      VersionCase{"10.0", 9, 0, 0, true}, VersionCase{"9.0", 10, 0, 0, false},
                      VersionCase{"", 17, 0, 0, false}, VersionCase{"beta", 1, 0, 0, false}),
    [](const auto& param) {
      const VersionCase& c = param.param;
      return platform::testing::testNameFrom(
          std::string(c.version) + " vs " + std::to_string(c.major) + "." +
          std::to_string(c.minor) + "." + std::to_string(c.patch));
    });

TEST_F(DeviceTest, ReadsMemoryFromTheProcFolder) {
  // MemTotal is found among other lines and is given in kB: 4194304 kB times 1024 is 4294967296
  // bytes.
  writeFile("proc/meminfo", "MemFree:  100 kB\nMemTotal:       4194304 kB\nBuffers: 1 kB\n");
  // The second statm field is resident pages. With 4096-byte pages, 2560 pages is 10485760 bytes.
  writeFile("proc/self/statm", "50000 2560 300 10 0 900 0\n");
  DeviceProfile profile;
  profile.procFolder = folders_.dataFolder() / "proc";
  const Device device(profile);
  EXPECT_EQ(device.physicalMemory(), 4194304ull * 1024);
  EXPECT_EQ(device.residentSize(), 2560ull * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

TEST_F(DeviceTest, FailedMemoryQueries) {
  DeviceProfile profile;
  // With no meminfo or statm, residentSize is nullopt, but physicalMemory falls back to the
  // system's page count instead of failing.
  profile.procFolder = folders_.dataFolder() / "empty";
  const Device empty(profile);
  EXPECT_EQ(empty.residentSize(), std::nullopt);
  EXPECT_GT(empty.physicalMemory(), 0u) << "falls back to the system's page count";

  writeFile("bad/meminfo", "MemTotal: lots kB\n");
  // A non-numeric total and a negative page count are both refused. This gives the same results as
  // missing files.
  writeFile("bad/self/statm", "12 -4\n");
  profile.procFolder = folders_.dataFolder() / "bad";
  const Device bad(profile);
  EXPECT_EQ(bad.residentSize(), std::nullopt);
  EXPECT_EQ(bad.physicalMemory(), empty.physicalMemory());
}

}  // namespace
