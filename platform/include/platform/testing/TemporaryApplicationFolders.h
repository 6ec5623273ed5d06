// For tests: a fresh, empty data folder and bundle folder for the lifetime of the object. It sets
// them as the application paths and forgets the shared user defaults and the main bundle, so
// that both are read from the new folders; on destruction it puts the earlier paths back, forgets
// the shared objects again and removes the folders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/ApplicationPaths.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

namespace platform::testing {

class TemporaryApplicationFolders {
 public:
  TemporaryApplicationFolders() : previous_(ApplicationPaths::current()) {
    auto pattern = (std::filesystem::temp_directory_path() / "tessary-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    root_ = pattern;
    std::filesystem::create_directories(dataFolder());
    std::filesystem::create_directories(bundleFolder());
    ApplicationPaths::set({dataFolder(), bundleFolder()});
    forgetSharedObjects();
  }

  ~TemporaryApplicationFolders() {
    ApplicationPaths::set(previous_);
    forgetSharedObjects();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  TemporaryApplicationFolders(const TemporaryApplicationFolders&) = delete;
  TemporaryApplicationFolders& operator=(const TemporaryApplicationFolders&) = delete;

  std::filesystem::path dataFolder() const { return root_ / "data"; }
  std::filesystem::path bundleFolder() const { return root_ / "bundle"; }
  std::filesystem::path preferencesFolder() const { return dataFolder() / "Preferences"; }

  // Writes a file under the bundle folder, creating its folders; returns its path.
  std::filesystem::path writeBundleFile(const std::filesystem::path& relative,
                                        std::string_view contents) const {
    const auto path = bundleFolder() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path;
  }

  // What a new process would see: the shared user defaults and the main bundle are read again.
  static void forgetSharedObjects() {
    UserDefaults::resetSharedInstances();
    Bundle::resetMain();
  }

 private:
  ApplicationPaths previous_;
  std::filesystem::path root_;
};

}  // namespace platform::testing
