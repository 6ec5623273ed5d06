#include "platform/Bundle.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/ApplicationPaths.h"
#include "platform/PropertyList.h"

namespace platform {
namespace {

std::mutex& mainMutex() {
  static std::mutex mutex;
  return mutex;
}

// The shared main bundle; null until the first `main()` and again after `resetMain()`.
std::shared_ptr<const Bundle>& mainBundle() {
  static std::shared_ptr<const Bundle> bundle;
  return bundle;
}

// A missing file gives an empty dictionary without a message. An unreadable file, or one whose
// root is not a dictionary, is logged and also gives an empty dictionary, so building a bundle
// never fails over its Info.plist.
Dictionary readInfoDictionary(const std::filesystem::path& file) {
  std::error_code failed;
  if (!std::filesystem::exists(file, failed)) return {};
  Error error;
  auto info = readPropertyListFile(file, &error);
  if (!info) {
    std::fprintf(stderr, "Bundle: ignoring unreadable %s: %s\n", file.c_str(),
                 error.localizedDescription().c_str());
    return {};
  }
  if (auto* dictionary = info->asDictionary()) return std::move(*dictionary);
  std::fprintf(stderr, "Bundle: ignoring %s: its root is not a dictionary\n", file.c_str());
  return {};
}

// These characters are copied into a file URL as they are: letters, digits, the unreserved marks,
// the sub-delimiters, ':', '@' and '/'. Every other byte is percent-encoded.
bool isUrlPathCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard lock(mainMutex());
  auto& bundle = mainBundle();
  // The folder is fixed at the first call; a later `ApplicationPaths::set()` has no effect until
  // `resetMain()`.
  if (!bundle) bundle = std::make_shared<const Bundle>(ApplicationPaths::current().bundleFolder);
  return bundle;
}

void Bundle::resetMain() {
  // Declared before the lock, so it is destroyed after the lock: the old bundle is released
  // outside the mutex.
  std::shared_ptr<const Bundle> forgotten;
  std::lock_guard lock(mainMutex());
  forgotten = std::move(mainBundle());
}

Bundle::Bundle(std::filesystem::path folder)
    : folder_(std::move(folder)), info_(readInfoDictionary(folder_ / "Info.plist")) {}

std::optional<std::filesystem::path> Bundle::resourcePath() const {
  std::error_code failed;
  // A folder that is missing or not a directory, or a check that fails, gives no resource path.
  if (!std::filesystem::is_directory(folder_, failed)) return std::nullopt;
  return folder_;
}

std::optional<std::string> Bundle::resourceURL() const {
  auto path = resourcePath();
  if (!path) return std::nullopt;
  std::error_code failed;
  auto absolute = std::filesystem::absolute(*path, failed);
  return fileURLString(failed ? *path : absolute, true);
}

std::optional<Value> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  if (const auto* value = info_.find(key)) return *value;
  return std::nullopt;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  if (const auto* value = info_.find(std::string_view("CFBundleIdentifier"))) {
    if (const auto* text = value->asString()) return *text;
  }
  return std::nullopt;
}

// Builds "name.type" below the bundle folder; for example, "icons/app" with ".png" gives
// <folder>/icons/app.png. Absolute names, root names and any ".." piece are refused, so the name
// cannot climb out of the folder lexically. The `exists` check follows links, so a dangling link
// counts as missing.
std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name,
                                                             std::string_view type) const {
  if (name.empty()) return std::nullopt;
  if (type.starts_with('.')) type.remove_prefix(1);
  std::string fileName(name);
  if (!type.empty()) fileName.append(".").append(type);
  const std::filesystem::path relative(fileName);
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  auto resources = resourcePath();
  if (!resources) return std::nullopt;
  auto candidate = (*resources / relative).lexically_normal();
  std::error_code failed;
  if (!std::filesystem::exists(candidate, failed)) return std::nullopt;
  return candidate;
}

std::optional<std::string> Bundle::urlForResource(std::string_view name,
                                                  std::string_view type) const {
  auto path = pathForResource(name, type);
  if (!path) return std::nullopt;
  std::error_code failed;
  const bool isDirectory = std::filesystem::is_directory(*path, failed);
  auto absolute = std::filesystem::absolute(*path, failed);
  return fileURLString(failed ? *path : absolute, isDirectory);
}

std::string fileURLString(const std::filesystem::path& path, bool isDirectory) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : path.string()) {
    if (isUrlPathCharacter(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      // The high four bits first, then the low four bits.
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    }
  }
  if (isDirectory && !url.ends_with('/')) url += '/';
  return url;
}

}  // namespace platform
