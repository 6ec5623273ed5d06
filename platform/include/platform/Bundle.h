// A bundle: a folder of resources with an Info.plist that describes the application. The main
// bundle lies at ApplicationPaths' bundle folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace platform {

class Bundle {
 public:
  // The application's bundle, created on first use from the bundle folder in force then.
  static std::shared_ptr<const Bundle> main();
  // Forgets the main bundle, so that the next main() looks at the folder and its Info.plist again.
  static void resetMain();

  // Reads "<folder>/Info.plist" (XML or binary) once. A missing file is an empty dictionary; an
  // unreadable one is reported on stderr and also counts as empty.
  explicit Bundle(std::filesystem::path folder);

  const std::filesystem::path& bundlePath() const { return folder_; }
  // The folder of resources (the bundle folder itself); nothing when it is not a folder.
  std::optional<std::filesystem::path> resourcePath() const;
  // resourcePath() as a "file://" URL ending in "/".
  std::optional<std::string> resourceURL() const;

  const Dictionary& infoDictionary() const { return info_; }
  std::optional<Value> objectForInfoDictionaryKey(std::string_view key) const;
  // The Info.plist's "CFBundleIdentifier" when it is text.
  std::optional<std::string> bundleIdentifier() const;

  // The resource "<name>.<type>" (or "<name>" for an empty type; a leading dot on the type is
  // ignored) when a file or folder of that name exists among the resources. Names may hold
  // subfolders ("web/index") but never leave the resources.
  std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                       std::string_view type = {}) const;
  std::optional<std::string> urlForResource(std::string_view name,
                                            std::string_view type = {}) const;

 private:
  std::filesystem::path folder_;
  Dictionary info_;
};

// The "file://" URL of an absolute path, percent-encoding what a URL path cannot carry; folders
// get a trailing "/".
std::string fileURLString(const std::filesystem::path& path, bool isDirectory);

}  // namespace platform
