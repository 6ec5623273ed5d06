/*
 * Gathers what the SDK reports about the app and hardware. The collectors read the main bundle,
 * the current device and the main screen on every call and hold nothing between calls.
 * getDeviceInfo assembles the registration strings from the smaller getters, and getUserAgent
 * reuses getAppVersion and getDeviceModel, so each of them is read more than once per DeviceInfo.
 * The three info structs serialise in a fixed key order through ordered_json and decode strictly,
 * giving nothing at the first missing or mistyped field.
 */
#include "PulvaneSDK/PulvaneDevice.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "platform/Bundle.h"
#include "platform/FileSystem.h"
#include "platform/JsonDecoding.h"
#include "platform/UUID.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace pulvane {
namespace {

constexpr std::string_view kApsEnvironmentKey = "aps-environment";
constexpr std::string_view kDevelopment = "development";
constexpr std::string_view kProduction = "production";
// Memory figures are divided by this value with integer division, which truncates them to whole
// mebibytes.
constexpr std::uint64_t kBytesPerMiB = 1048576;

using namespace platform::json_decoding;

// Pixels from points, truncated toward zero; 0 for values no integer can hold.
std::int64_t pixels(double points, double scale) {
  // Truncation drops any fraction, so 390.5 points at scale 2 gives 781.
  const double value = std::trunc(points * scale);
  // The negated range test also rejects NaN, because every comparison with NaN is false; this
  // keeps the cast below defined.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return 0;
  return static_cast<std::int64_t>(value);
}

// The whole file as text in ISO 8859-1, where every byte is the character of that number;
// nothing when the file cannot be read.
std::optional<std::string> readLatin1Text(const std::filesystem::path& path) {
  auto file = platform::fs::FileHandle::openForReading(path);
  if (!file) return std::nullopt;
  std::string text;
  constexpr std::size_t kChunk = 64 * 1024;
  while (true) {
    // A read error at any point discards the text gathered so far, while an empty chunk marks the
    // end of the file.
    auto chunk = file->read(kChunk);
    if (!chunk) return std::nullopt;
    if (chunk->empty()) break;
    for (const auto byte : *chunk) {
      // Each byte at or above 0x80 becomes its two-byte UTF-8 form, so 0xE9 is written as 0xC3
      // 0xA9. Any byte sequence therefore yields valid UTF-8 in which the ASCII markers searched
      // for later stay intact.
      if (byte < 0x80) {
        text += static_cast<char>(byte);
      } else {
        text += static_cast<char>(0xC0 | (byte >> 6));
        text += static_cast<char>(0x80 | (byte & 0x3F));
      }
    }
  }
  return text;
}

std::optional<std::string> infoString(const platform::Bundle& bundle, std::string_view key) {
  const auto value = bundle.objectForInfoDictionaryKey(key);
  if (!value) return std::nullopt;
  // A key that holds a number, array or other non-string counts as missing, so callers fall back
  // to their defaults.
  if (const auto* text = value->asString()) return *text;
  return std::nullopt;
}

const std::unordered_map<std::string_view, std::string_view>& modelTable() {
  // Built once on first use; the string_view keys and values point at literals with static
  // storage, so they stay valid for the program's lifetime.
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"iPhone14,7", "iPhone 14"},
      {"iPhone14,8", "iPhone 14 Plus"},
      {"iPhone15,2", "iPhone 14 Pro"},
      {"iPhone15,3", "iPhone 14 Pro Max"},
      {"iPhone15,4", "iPhone 15"},
      {"iPhone15,5", "iPhone 15 Plus"},
      {"iPhone16,1", "iPhone 15 Pro"},
      {"iPhone16,2", "iPhone 15 Pro Max"},
      {"iPhone17,1", "iPhone 16 Pro"},
      {"iPhone17,2", "iPhone 16 Pro Max"},
      {"iPhone17,3", "iPhone 16"},
      {"iPhone17,4", "iPhone 16 Plus"},
      {"iPad13,1", "iPad Air (5th generation)"},
      {"iPad13,2", "iPad Air (5th generation)"},
      {"iPad13,18", "iPad (10th generation)"},
      {"iPad13,19", "iPad (10th generation)"},
      {"iPad14,1", "iPad mini (6th generation)"},
      {"iPad14,2", "iPad mini (6th generation)"},
      {"iPad14,3", "iPad Pro (11-inch) (4th generation)"},
      {"iPad14,4", "iPad Pro (11-inch) (4th generation)"},
      {"iPad14,5", "iPad Pro (12.9-inch) (6th generation)"},
      {"iPad14,6", "iPad Pro (12.9-inch) (6th generation)"},
      {"iPad14,8", "iPad Air (11-inch) (M2)"},
      {"iPad14,9", "iPad Air (11-inch) (M2)"},
      {"iPad14,10", "iPad Air (13-inch) (M2)"},
      {"iPad14,11", "iPad Air (13-inch) (M2)"},
  };
  return table;
}

}  // namespace

nlohmann::ordered_json DeviceInfo::toJSON() const {
  return {{"platform", platform},
          {"channel", channel},
          {"push_environment", pushEnvironment},
          {"bundle_id", bundleId},
          {"brand", brand},
          {"model", model},
          {"system_version", systemVersion},
          {"app_version", appVersion},
          {"user_agent", userAgent}};
}

std::string DeviceInfo::toJSONString() const {
  // Invalid UTF-8 in a field is replaced rather than thrown about: encoding never fails.
  return toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<DeviceInfo> DeviceInfo::fromJSON(const nlohmann::json& json, platform::Error* error) {
  if (!requireObject(json, error)) return std::nullopt;
  DeviceInfo info;
  // Each pair binds a JSON key to the member it fills through a pointer to member. The array order
  // sets which missing key is reported first, and the key order of the input object does not
  // matter.
  const std::pair<const char*, std::string DeviceInfo::*> fields[] = {
      {"platform", &DeviceInfo::platform},
      {"channel", &DeviceInfo::channel},
      {"push_environment", &DeviceInfo::pushEnvironment},
      {"bundle_id", &DeviceInfo::bundleId},
      {"brand", &DeviceInfo::brand},
      {"model", &DeviceInfo::model},
      {"system_version", &DeviceInfo::systemVersion},
      {"app_version", &DeviceInfo::appVersion},
      {"user_agent", &DeviceInfo::userAgent},
  };
  for (const auto& [key, field] : fields) {
    auto value = requiredString(json, key, error);
    if (!value) return std::nullopt;
    // Moving out of the optional is safe because nothing reads value after this line.
    info.*field = std::move(*value);
  }
  return info;
}

std::optional<DeviceInfo> DeviceInfo::fromJSONString(std::string_view text,
                                                     platform::Error* error) {
  const auto json = parse(text, error);
  if (!json) return std::nullopt;
  return fromJSON(*json, error);
}

nlohmann::ordered_json ScreenInfo::toJSON() const {
  return {{"width", width}, {"height", height}, {"scale", scale}};
}

std::optional<ScreenInfo> ScreenInfo::fromJSON(const nlohmann::json& json, platform::Error* error) {
  if (!requireObject(json, error)) return std::nullopt;
  // The width and height must decode as integers and the scale as a double; checking stops at the
  // first field that fails.
  const auto width = requiredInteger(json, "width", error);
  if (!width) return std::nullopt;
  const auto height = requiredInteger(json, "height", error);
  if (!height) return std::nullopt;
  const auto scale = requiredDouble(json, "scale", error);
  if (!scale) return std::nullopt;
  return ScreenInfo{*width, *height, *scale};
}

nlohmann::ordered_json MemoryInfo::toJSON() const {
  return {{"total_memory", totalMemory}, {"used_memory", usedMemory}};
}

std::optional<MemoryInfo> MemoryInfo::fromJSON(const nlohmann::json& json, platform::Error* error) {
  if (!requireObject(json, error)) return std::nullopt;
  const auto total = requiredInteger(json, "total_memory", error);
  if (!total) return std::nullopt;
  const auto used = requiredInteger(json, "used_memory", error);
  if (!used) return std::nullopt;
  return MemoryInfo{*total, *used};
}

DeviceInfo PulvaneDevice::getDeviceInfo() const {
  DeviceInfo info;
  // The platform, channel and brand are fixed; only the remaining six fields come from the bundle
  // and device.
  info.platform = "ios";
  info.channel = "apns";
  info.pushEnvironment = getPushEnvironment();
  // An empty bundle id is sent when the bundle reports none, rather than failing.
  info.bundleId = platform::Bundle::main()->bundleIdentifier().value_or("");
  info.brand = "Apple";
  info.model = getDeviceModel();
  info.systemVersion = platform::ui::Device::current()->systemVersion();
  info.appVersion = getAppVersion();
  info.userAgent = getUserAgent();
  return info;
}

std::string PulvaneDevice::getPushEnvironment() const {
  const auto bundle = platform::Bundle::main();
  if (const auto value = infoString(*bundle, kApsEnvironmentKey)) {
    // Any other value, such as "Development" or an empty string, is ignored and the provisioning
    // profile decides instead.
    if (*value == kDevelopment || *value == kProduction) return *value;
  }
  // This branch runs only without a usable Info.plist value. When the resource is missing or
  // cannot be read, the result is production.
  if (const auto path =
          bundle->pathForResource(kProvisioningProfileName, kProvisioningProfileType)) {
    // Two independent substring tests: the profile is a signed blob, not parsed as a property list.
    if (const auto text = readLatin1Text(*path);
        text && text->find("<key>aps-environment</key>") != std::string::npos &&
        text->find("<string>development</string>") != std::string::npos) {
      return std::string(kDevelopment);
    }
  }
  return std::string(kProduction);
}

std::string PulvaneDevice::getDeviceModel() const {
  return modelName(platform::ui::Device::current()->machine());
}

std::string PulvaneDevice::modelName(std::string_view identifier) {
  const auto& table = modelTable();
  // A known identifier maps to its marketing name, so "iPhone15,2" gives "iPhone 14 Pro".
  if (const auto row = table.find(identifier); row != table.end()) return std::string(row->second);
  // Only these three identifiers fall back to the device's model text; any other unknown one, such
  // as "iPhone99,1", is returned unchanged by the next return.
  if (identifier == "x86_64" || identifier == "arm64" || identifier.empty()) {
    return platform::ui::Device::current()->model();
  }
  return std::string(identifier);
}

std::string PulvaneDevice::getAppVersion() const {
  const auto bundle = platform::Bundle::main();
  // Each half falls back on its own, so a bundle with only a short version of "2.3" gives "2.3
  // (1)".
  return infoString(*bundle, "CFBundleShortVersionString").value_or("1.0") + " (" +
         infoString(*bundle, "CFBundleVersion").value_or("1") + ")";
}

std::string PulvaneDevice::getUserAgent() const {
  const auto bundle = platform::Bundle::main();
  auto name = infoString(*bundle, "CFBundleDisplayName");
  // A missing display name falls back to the bundle name, then to "Unknown".
  if (!name) name = infoString(*bundle, "CFBundleName");
  // For example, this produces "Demo/2.3 (45) (iOS 17.2; iPhone 15)".
  return name.value_or("Unknown") + "/" + getAppVersion() + " (iOS " +
         platform::ui::Device::current()->systemVersion() + "; " + getDeviceModel() + ")";
}

std::string PulvaneDevice::getDeviceIdentifier() const {
  if (const auto identifier = platform::ui::Device::current()->identifierForVendor()) {
    return identifier->uuidString();
  }
  // This value is new on every call, so two calls without a vendor identifier give different
  // identifiers.
  return platform::UUID::random().uuidString();
}

ScreenInfo PulvaneDevice::getScreenInfo() const {
  const auto screen = platform::ui::Screen::main();
  const auto bounds = screen->bounds();
  const double scale = screen->scale();
  // Bounds are in points and are scaled to pixels, so 393 by 852 points at scale 3 give 1179 by
  // 2556.
  return ScreenInfo{pixels(bounds.width, scale), pixels(bounds.height, scale), scale};
}

MemoryInfo PulvaneDevice::getMemoryInfo() const {
  const auto device = platform::ui::Device::current();
  const auto resident = device->residentSize();
  // A device with 6442450944 bytes reports 6144 as its total memory.
  return MemoryInfo{static_cast<std::int64_t>(device->physicalMemory() / kBytesPerMiB),
                    resident ? static_cast<std::int64_t>(*resident / kBytesPerMiB) : 0};
}

std::string PulvaneDevice::getNetworkType() const {
  return "unknown";
}

}  // namespace pulvane
