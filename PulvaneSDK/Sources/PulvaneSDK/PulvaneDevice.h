// What the push service learns about the installation: the nine `DeviceInfo` strings sent with
// every device registration and update, plus screen and memory figures and a device identifier.
//
// `PulvaneDevice` holds no state: every call reads the main bundle's Info.plist, the current
// device and, when needed, the embedded provisioning profile again. It never fails; every missing
// source has a fallback.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace pulvane {

struct DeviceInfo {
  std::string platform;
  std::string channel;
  std::string pushEnvironment;
  std::string bundleId;
  std::string brand;
  std::string model;
  std::string systemVersion;
  std::string appVersion;
  std::string userAgent;

  // "platform", "channel", "push_environment", "bundle_id", "brand", "model", "system_version",
  // "app_version", "user_agent", in that order.
  nlohmann::ordered_json toJSON() const;
  std::string toJSONString() const;
  // Every key is required and must hold a string. On failure returns nothing and sets `error`
  // to the decoding error.
  static std::optional<DeviceInfo> fromJSON(const nlohmann::json& json,
                                            platform::Error* error = nullptr);
  static std::optional<DeviceInfo> fromJSONString(std::string_view text,
                                                  platform::Error* error = nullptr);

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct ScreenInfo {
  std::int64_t width = 0;   // pixels
  std::int64_t height = 0;  // pixels
  double scale = 0;

  // "width", "height", "scale"; all required when decoding.
  nlohmann::ordered_json toJSON() const;
  static std::optional<ScreenInfo> fromJSON(const nlohmann::json& json,
                                            platform::Error* error = nullptr);

  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

struct MemoryInfo {
  std::int64_t totalMemory = 0;  // MiB
  std::int64_t usedMemory = 0;   // MiB

  // "total_memory", "used_memory"; both required when decoding.
  nlohmann::ordered_json toJSON() const;
  static std::optional<MemoryInfo> fromJSON(const nlohmann::json& json,
                                            platform::Error* error = nullptr);

  friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

class PulvaneDevice {
 public:
  // The bundle resource that holds the provisioning profile.
  static constexpr std::string_view kProvisioningProfileName = "embedded";
  static constexpr std::string_view kProvisioningProfileType = "mobileprovision";

  DeviceInfo getDeviceInfo() const;

  // "development" or "production": the Info.plist's "aps-environment" when it is exactly one of
  // them, else "development" when the provisioning profile names the entitlement and a
  // development value, else "production".
  std::string getPushEnvironment() const;
  // The model name of uname's machine identifier.
  std::string getDeviceModel() const;
  // The marketing name of a machine identifier; the simulator's identifiers and the empty one
  // give the current device's model text, any other unknown one is returned as it is.
  static std::string modelName(std::string_view identifier);
  // "<short version> (<build>)", "1.0 (1)" without either.
  std::string getAppVersion() const;
  // "<app name>/<app version> (iOS <system version>; <model>)".
  std::string getUserAgent() const;
  // The identifier for vendor, or a fresh random UUID (not stored) when the device has none.
  std::string getDeviceIdentifier() const;
  // The main screen in pixels. Main thread only, like the screen.
  ScreenInfo getScreenInfo() const;
  // Physical memory and this process's resident size in MiB; a used memory of 0 when the
  // process query fails.
  MemoryInfo getMemoryInfo() const;
  // Always "unknown".
  std::string getNetworkType() const;
};

}  // namespace pulvane
