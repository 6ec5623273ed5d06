// The current device: its system name and version, model, identifier for vendor, the machine
// identifier that `uname` reports, and the process's memory figures.
//
// On Linux these come from a device profile: "<data folder>/DeviceProfile.plist" when it exists
// (read at first use), or a profile set in code. Entries the profile leaves out take this
// machine's own values where the system has them (the machine identifier from uname, the memory
// from /proc) and otherwise those of a current phone. A device never changes once made; any
// thread may ask it anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/UUID.h"

namespace platform::ui {

// The profile's file name in the data folder.
inline constexpr std::string_view kDeviceProfileFileName = "DeviceProfile.plist";

struct DeviceProfile {
  // Profile keys "SystemName", "SystemVersion", "Model" (text).
  std::string systemName = "iOS";
  std::string systemVersion = "17.0";
  std::string model = "iPhone";
  // Profile key "Machine" (text). Absent: uname's own machine field ("x86_64", "aarch64").
  std::optional<std::string> machine;

  // Profile key "IdentifierForVendor": a UUID text fixes it; the boolean false says the device
  // has none (as before the first unlock). Absent: one random identifier kept for the process.
  std::optional<UUID> identifierForVendor;
  bool hasIdentifierForVendor = true;

  // Profile key "ProcFolder" (text): where the memory figures are read ("meminfo",
  // "self/statm"). A folder without them makes the queries fail.
  std::filesystem::path procFolder = "/proc";
};

class Device {
 public:
  // The device in force: the profile set in code, else the profile file, else the defaults.
  static std::shared_ptr<const Device> current();
  // Replaces the current device with one made from `profile`.
  static void setCurrentProfile(DeviceProfile profile);
  // Forgets the current device, so that the next current() reads the profile file again.
  static void resetCurrent();

  // Reads a profile property list (a dictionary with the keys named above). Keys it lacks keep
  // their defaults; a key of the wrong type fails the read.
  static std::optional<DeviceProfile> readProfile(const std::filesystem::path& file,
                                                  Error* error = nullptr);

  explicit Device(DeviceProfile profile);

  const DeviceProfile& profile() const { return profile_; }

  const std::string& systemName() const { return profile_.systemName; }
  const std::string& systemVersion() const { return profile_.systemVersion; }
  const std::string& model() const { return profile_.model; }
  // Nothing when the device has none.
  std::optional<UUID> identifierForVendor() const;
  // The machine field of uname.
  const std::string& machine() const { return machine_; }

  // Compares the dotted system version ("16.4.1") with major.minor.patch; missing or
  // non-numeric parts count as 0.
  bool isSystemVersionAtLeast(int major, int minor = 0, int patch = 0) const;

  // The machine's physical memory in bytes: "MemTotal" of meminfo, else the system's page
  // count; 0 when neither is known.
  std::uint64_t physicalMemory() const;
  // This process's resident size in bytes from "self/statm"; nothing when the query fails.
  std::optional<std::uint64_t> residentSize() const;

 private:
  DeviceProfile profile_;
  std::string machine_;
};

}  // namespace platform::ui
