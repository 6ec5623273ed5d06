// What the share module's tests share: fresh application folders with the application group
// entitled, and the two copies of the settings as another program finds them on disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "TessaryShareModule.h"
#include "platform/Entitlements.h"
#include "platform/KeyedArchiver.h"
#include "platform/testing/StoredPropertyList.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace tessary::testing {

using Settings = std::map<std::string, std::string>;

// The application group as the share extension's entitlements name it: both programs must agree.
inline constexpr std::string_view kSharedApplicationGroup = "group.com.tessary.app";

class ShareFolders {
 public:
  ShareFolders() { entitle(true); }
  ~ShareFolders() {
    platform::Entitlements::setCurrent(previous_);
    platform::UserDefaults::resetSharedInstances();
  }
  ShareFolders(const ShareFolders&) = delete;
  ShareFolders& operator=(const ShareFolders&) = delete;

  // With or without the application group, as a build with or without the entitlement.
  void entitle(bool withGroup) {
    platform::Entitlements::setCurrent(
        withGroup ? platform::Entitlements({std::string(kSharedApplicationGroup)})
                  : platform::Entitlements());
    platform::UserDefaults::resetSharedInstances();
  }

  std::filesystem::path container() const {
    return folders_.dataFolder() / "Shared" / "AppGroup" / std::string(kSharedApplicationGroup);
  }
  std::filesystem::path shareFolder() const { return container() / "share"; }
  std::filesystem::path defaultsFile() const {
    return container() / "Library" / "Preferences" /
           (std::string(kSharedApplicationGroup) + ".plist");
  }

  // The group's user defaults as another program reads the file (through libplist): each key
  // maps to its text, or to a marker when the value is stored as another type.
  Settings storedDefaults() const {
    Settings stored;
    if (!std::filesystem::exists(defaultsFile())) return stored;
    const auto plist = platform::testing::readStoredPropertyList(defaultsFile());
    EXPECT_TRUE(plist.contains("dict")) << plist.dump();
    if (!plist.contains("dict")) return stored;
    for (const auto& [key, value] : plist["dict"].items()) stored[key] = textOf(value);
    return stored;
  }

  // Every file of the share folder as another program reads it (through libplist): each must be
  // a binary keyed archive whose root object is one string; each maps its setting key to that
  // text.
  Settings storedArchives() const {
    Settings stored;
    if (!std::filesystem::is_directory(shareFolder())) return stored;
    for (const auto& entry : std::filesystem::directory_iterator(shareFolder())) {
      const auto name = entry.path().filename().string();
      const auto key = entry.path().stem().string();
      EXPECT_EQ(entry.path().extension(), ".archive") << name;
      stored[key] = archivedText(entry.path(), name);
    }
    return stored;
  }

 private:
  static std::string textOf(const nlohmann::json& typed) {
    return typed.contains("string") ? typed["string"].get<std::string>() : "<not text>";
  }

  static std::string archivedText(const std::filesystem::path& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary);
    const platform::Data bytes((std::istreambuf_iterator<char>(in)), {});
    const auto plist = platform::testing::readStoredPropertyList(file);
    if (!plist.contains("dict")) return "<not a property list>";
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 8)),
              "bplist00")
        << name << " is not a binary property list";
    const auto& archive = plist["dict"];
    EXPECT_EQ(archive.size(), 4u) << name << ": " << archive.dump();
    EXPECT_EQ(archive.value("$archiver", nlohmann::json()),
              (nlohmann::json{{"string", "NSKeyedArchiver"}}))
        << name;
    EXPECT_EQ(archive.value("$version", nlohmann::json()), (nlohmann::json{{"integer", 100000}}))
        << name;
    EXPECT_EQ(archive.value("$top", nlohmann::json()),
              (nlohmann::json{{"dict", {{"root", {{"uid", 1}}}}}}))
        << name;
    const auto objects = archive.value("$objects", nlohmann::json());
    if (!objects.contains("array") || objects["array"].size() != 2) {
      return "<no archive structure>";
    }
    EXPECT_EQ(objects["array"][0], (nlohmann::json{{"string", "$null"}})) << name;
    const auto text = textOf(objects["array"][1]);
    if (text == "<not text>") return "<root not text>";
    // The platform's own reader agrees.
    EXPECT_EQ(platform::KeyedArchiver::unarchivedString(bytes), text) << name;
    return text;
  }

  platform::testing::TemporaryApplicationFolders folders_;
  platform::Entitlements previous_ = platform::Entitlements::current();
};

}  // namespace tessary::testing
