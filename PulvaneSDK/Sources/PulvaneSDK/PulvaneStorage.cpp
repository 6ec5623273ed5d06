/*
 * Stores the SDK's persistent values in the standard user defaults. Each save goes through
 * `store`, which writes, synchronises and logs a refusal. Loads read the defaults directly each
 * time. The constructor records the running SDK version before any other operation.
 */
#include "PulvaneSDK/PulvaneStorage.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "PulvaneSDK/PulvaneLogger.h"
#include "platform/Clock.h"
#include "platform/UUID.h"

namespace pulvane {
namespace {

// This text is shown in `storageInfo` for a missing update time or version.
constexpr std::string_view kNone = "无";
constexpr double kSecondsPerHour = 3600.0;

// A stored time counts only when it is a moment after 1970 that calendars can show; anything else
// (zero, negative, infinite, 1e300 from a damaged file) reads as never.
std::optional<platform::Date> storedDate(double secondsSince1970) {
  const platform::Date date{secondsSince1970};
  // `!(x > 0)` is also true for NaN, because every comparison with NaN is false, so NaN reads as
  // never.
  if (!(secondsSince1970 > 0) || !date.isRepresentable()) return std::nullopt;
  return date;
}

}  // namespace

PulvaneStorage::PulvaneStorage() : userDefaults_(platform::UserDefaults::standard()) {
  checkSDKVersion();
}

bool PulvaneStorage::store(std::string_view key, platform::Value value) {
  // The defaults refuse values a property list cannot hold (text with a zero character or not
  // UTF-8), keeping the earlier value, and report a write that did not reach the disk: either way
  // the value is reported as not saved.
  if (!userDefaults_->set(key, std::move(value)) || !userDefaults_->synchronize()) {
    PULVANE_LOG_ERROR("保存失败: " + std::string(key));
    return false;
  }
  return true;
}

void PulvaneStorage::removeAndSynchronize(std::string_view key) {
  userDefaults_->remove(key);
  userDefaults_->synchronize();
}

void PulvaneStorage::saveConfig(const PulvaneConfig& config) {
  std::string json;
  try {
    // Strict encoding: text that is not UTF-8 fails here instead of being stored altered and
    // reported as saved. The previous configuration then stays.
    json = config.toJSON().dump();
  } catch (const nlohmann::json::exception& failure) {
    PULVANE_LOG_ERROR("保存配置失败: " + std::string(failure.what()));
    return;
  }
  // The configuration is stored as the bytes of its JSON text, and the success line is logged only
  // when the store succeeds.
  if (!store(kConfigKey, platform::Data(json.begin(), json.end()))) return;
  PULVANE_LOG_DEBUG("配置信息已保存");
}

std::optional<PulvaneConfig> PulvaneStorage::loadConfig() const {
  const auto bytes = userDefaults_->data(kConfigKey);
  if (!bytes) return std::nullopt;
  platform::Error error;
  auto config = PulvaneConfig::fromJSONString(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &error);
  // The undecodable bytes stay stored, so each later load fails and logs again until a save or
  // clear replaces them.
  if (!config) {
    PULVANE_LOG_ERROR("读取配置失败: " + error.localizedDescription());
    return std::nullopt;
  }
  return config;
}

void PulvaneStorage::clearConfig() {
  removeAndSynchronize(kConfigKey);
}

void PulvaneStorage::saveDeviceToken(std::string_view token) {
  if (!store(kDeviceTokenKey, token)) return;
  PULVANE_LOG_DEBUG("设备token已保存: " + std::string(token));
}

std::optional<std::string> PulvaneStorage::loadDeviceToken() const {
  return userDefaults_->string(kDeviceTokenKey);
}

void PulvaneStorage::clearDeviceToken() {
  removeAndSynchronize(kDeviceTokenKey);
}

void PulvaneStorage::saveDeviceId(std::string_view deviceId) {
  if (!store(kDeviceIdKey, deviceId)) return;
  PULVANE_LOG_DEBUG("设备ID已保存: " + std::string(deviceId));
}

std::optional<std::string> PulvaneStorage::loadDeviceId() const {
  return userDefaults_->string(kDeviceIdKey);
}

void PulvaneStorage::clearDeviceId() {
  removeAndSynchronize(kDeviceIdKey);
}

void PulvaneStorage::savePushPermissionGranted(bool granted) {
  // The result is ignored; `store` has already logged any refusal.
  store(kPushPermissionGrantedKey, granted);
}

bool PulvaneStorage::loadPushPermissionGranted() const {
  return userDefaults_->boolean(kPushPermissionGrantedKey);
}

void PulvaneStorage::saveLastDeviceUpdate() {
  // Seconds are stored as a double, so the fraction is kept.
  store(kLastDeviceUpdateKey, platform::currentDate().secondsSince1970);
}

std::optional<platform::Date> PulvaneStorage::loadLastDeviceUpdate() const {
  return storedDate(userDefaults_->doubleValue(kLastDeviceUpdateKey));
}

bool PulvaneStorage::shouldUpdateDeviceInfo(double intervalHours) const {
  const auto stored = loadLastDeviceUpdate();
  if (!stored) return true;
  // A time stored 10 hours ago with an interval of 24 gives 24 <= 10, which is false. A stored
  // time in the future makes the elapsed value negative.
  const double elapsedHours =
      (platform::currentDate().secondsSince1970 - stored->secondsSince1970) / kSecondsPerHour;
  return intervalHours <= elapsedHours;
}

std::string PulvaneStorage::installationId() {
  // If storing the new id fails, it is still returned, and each later call creates another one
  // until a store succeeds.
  if (auto stored = userDefaults_->string(kInstallationIdKey)) return std::move(*stored);
  std::string id = platform::UUID::random().uuidString();
  store(kInstallationIdKey, id);
  PULVANE_LOG_DEBUG("生成新的安装标识: " + id);
  return id;
}

void PulvaneStorage::checkSDKVersion() {
  const auto stored = userDefaults_->string(kSDKVersionKey);
  // An absent version never equals the SDK version, so a first run also logs and stores.
  if (stored == kPulvaneSDKVersion) return;
  PULVANE_LOG_INFO("SDK版本更新: " + stored.value_or("未知") + " -> " +
                   std::string(kPulvaneSDKVersion));
  store(kSDKVersionKey, kPulvaneSDKVersion);
  if (!stored) PULVANE_LOG_INFO("首次安装SDK");
}

std::optional<std::string> PulvaneStorage::loadSDKVersion() const {
  return userDefaults_->string(kSDKVersionKey);
}

void PulvaneStorage::clearAllData() {
  // The keys are removed one by one and synchronised once after the loop. The badge number is not
  // among them.
  for (const auto key : {kConfigKey, kDeviceTokenKey, kDeviceIdKey, kPushPermissionGrantedKey,
                         kLastDeviceUpdateKey, kInstallationIdKey, kSDKVersionKey}) {
    userDefaults_->remove(key);
  }
  userDefaults_->synchronize();
  PULVANE_LOG_INFO("已清除所有本地数据");
}

void PulvaneStorage::clearDeviceData() {
  for (const auto key :
       {kDeviceTokenKey, kDeviceIdKey, kPushPermissionGrantedKey, kLastDeviceUpdateKey}) {
    userDefaults_->remove(key);
  }
  userDefaults_->synchronize();
  PULVANE_LOG_INFO("已清除设备相关数据");
}

platform::Dictionary PulvaneStorage::storageInfo() {
  platform::Dictionary info;
  // This decodes the configuration, so stored bytes that do not decode count as false and log an
  // error.
  info.set("hasConfig", loadConfig().has_value());
  info.set("hasDeviceToken", userDefaults_->string(kDeviceTokenKey).has_value());
  info.set("hasDeviceId", userDefaults_->string(kDeviceIdKey).has_value());
  info.set("pushPermissionGranted", userDefaults_->boolean(kPushPermissionGrantedKey));
  const auto lastUpdate = loadLastDeviceUpdate();
  info.set("lastDeviceUpdate", lastUpdate ? lastUpdate->description() : std::string(kNone));
  // This may create and store a new installation id.
  info.set("installationId", installationId());
  info.set("sdkVersion", loadSDKVersion().value_or(std::string(kNone)));
  return info;
}

void PulvaneStorage::logStorageInfo() {
  PULVANE_LOG_DEBUG("存储状态: " + platform::Value(storageInfo()).debugDescription());
}

void PulvaneStorage::saveBadgeCount(std::int64_t count) {
  if (!store(kBadgeCountKey, count)) return;
  PULVANE_LOG_DEBUG("角标数字已保存: " + std::to_string(count));
}

std::int64_t PulvaneStorage::loadBadgeCount() const {
  // A missing value reads as 0.
  return userDefaults_->integer(kBadgeCountKey);
}

void PulvaneStorage::clearBadgeCount() {
  removeAndSynchronize(kBadgeCountKey);
  PULVANE_LOG_DEBUG("已清除保存的角标数字");
}

}  // namespace pulvane
