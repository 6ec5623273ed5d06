// The push SDK's persistent state in the standard user defaults: configuration, device token and
// id, the permission outcome, the last device-information update, the installation id, the SDK
// version that last ran and the badge number.
//
// A storage object caches nothing: every load reads the user defaults, and every write goes to
// them at once and is synchronised. Operations run on the caller's thread; several storage
// objects may share the same defaults from any threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "PulvaneSDK/PulvaneConfig.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

namespace pulvane {

class PulvaneStorage {
 public:
  // The keys in the standard user defaults.
  static constexpr std::string_view kConfigKey = "PulvaneSDK.Config";
  static constexpr std::string_view kDeviceTokenKey = "PulvaneSDK.DeviceToken";
  static constexpr std::string_view kDeviceIdKey = "PulvaneSDK.DeviceId";
  static constexpr std::string_view kPushPermissionGrantedKey = "PulvaneSDK.PushPermissionGranted";
  static constexpr std::string_view kLastDeviceUpdateKey = "PulvaneSDK.LastDeviceUpdate";
  static constexpr std::string_view kInstallationIdKey = "PulvaneSDK.InstallationId";
  static constexpr std::string_view kSDKVersionKey = "PulvaneSDK.SDKVersion";
  static constexpr std::string_view kBadgeCountKey = "PulvaneSDK.BadgeCount";

  // Takes the standard user defaults and runs checkSDKVersion().
  PulvaneStorage();

  // Callers that read or write keys directly use the same defaults.
  const std::shared_ptr<platform::UserDefaults>& userDefaults() const { return userDefaults_; }

  void saveConfig(const PulvaneConfig& config);
  // Nothing when none is stored, or (logged) when the stored bytes do not decode.
  std::optional<PulvaneConfig> loadConfig() const;
  void clearConfig();

  void saveDeviceToken(std::string_view token);
  std::optional<std::string> loadDeviceToken() const;
  void clearDeviceToken();

  void saveDeviceId(std::string_view deviceId);
  std::optional<std::string> loadDeviceId() const;
  void clearDeviceId();

  void savePushPermissionGranted(bool granted);
  bool loadPushPermissionGranted() const;  // false when none is stored

  // Stores the current time (seconds since 1970).
  void saveLastDeviceUpdate();
  // Nothing when the stored time is not greater than 0 (also when none is stored).
  std::optional<platform::Date> loadLastDeviceUpdate() const;
  // True when no update time is stored or at least `intervalHours` have passed since it; false
  // when the stored time lies in the future.
  bool shouldUpdateDeviceInfo(double intervalHours) const;

  // The stored installation id; the first call creates and stores a random one.
  std::string installationId();

  // Stores the SDK's version when it differs from the stored one, logging the change (and a
  // first installation when none was stored).
  void checkSDKVersion();
  std::optional<std::string> loadSDKVersion() const;

  // Removes everything but the badge number (and the pending statistics, which are not the
  // storage's).
  void clearAllData();
  // Removes the token, device id, permission outcome and last update time.
  void clearDeviceData();

  // "hasConfig", "hasDeviceToken", "hasDeviceId", "pushPermissionGranted", "lastDeviceUpdate",
  // "installationId", "sdkVersion"; creates an installation id when none exists.
  platform::Dictionary storageInfo();
  void logStorageInfo();

  void saveBadgeCount(std::int64_t count);
  std::int64_t loadBadgeCount() const;  // 0 when none is stored
  void clearBadgeCount();

 private:
  // Writes `value` under `key` and synchronises; false (logged) when the defaults refuse it.
  bool store(std::string_view key, platform::Value value);
  void removeAndSynchronize(std::string_view key);

  std::shared_ptr<platform::UserDefaults> userDefaults_;
};

}  // namespace pulvane
