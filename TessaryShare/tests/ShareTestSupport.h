// What the share module's tests share: fresh application folders with the application group
// entitled, and the two copies of the settings as another program finds them on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "TessaryShareModule.h"
#include "platform/Entitlements.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyList.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace tessary::testing {

using Settings = std::map<std::string, std::string>;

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
        withGroup ? platform::Entitlements({std::string(kApplicationGroupIdentifier)})
                  : platform::Entitlements());
    platform::UserDefaults::resetSharedInstances();
  }

  std::filesystem::path container() const {
    return folders_.dataFolder() / "Shared" / "AppGroup" / std::string(kApplicationGroupIdentifier);
  }
  std::filesystem::path shareFolder() const { return container() / "share"; }
  std::filesystem::path defaultsFile() const {
    return container() / "Library" / "Preferences" /
           (std::string(kApplicationGroupIdentifier) + ".plist");
  }

  // The group's user defaults as the file holds them.
  Settings storedDefaults() const {
    Settings stored;
    if (!std::filesystem::exists(defaultsFile())) return stored;
    platform::Error error;
    const auto plist = platform::readPropertyListFile(defaultsFile(), &error);
    EXPECT_TRUE(plist) << error.localizedDescription();
    if (!plist || !plist->asDictionary()) return stored;
    for (const auto& [key, value] : *plist->asDictionary()) {
      const auto* text = value.asString();
      stored[*key.asString()] = text ? *text : "<not text>";
    }
    return stored;
  }

  // Every file of the share folder, read back as a property list with the keyed archiver's
  // structure; each maps its setting key to the archived text.
  Settings storedArchives() const {
    Settings stored;
    if (!std::filesystem::is_directory(shareFolder())) return stored;
    for (const auto& entry : std::filesystem::directory_iterator(shareFolder())) {
      const auto name = entry.path().filename().string();
      const auto key = entry.path().stem().string();
      EXPECT_EQ(entry.path().extension(), ".archive") << name;
      std::ifstream in(entry.path(), std::ios::binary);
      const platform::Data bytes((std::istreambuf_iterator<char>(in)), {});
      stored[key] = archivedText(bytes, name);
    }
    return stored;
  }

 private:
  static std::string archivedText(const platform::Data& bytes, const std::string& name) {
    platform::PropertyListFormat format{};
    const auto plist = platform::readPropertyList(bytes, nullptr, &format);
    if (!plist) return "<not a property list>";
    EXPECT_EQ(format, platform::PropertyListFormat::binary) << name;
    EXPECT_EQ(plist->asDictionary() ? plist->asDictionary()->size() : 0u, 4u) << name;
    EXPECT_EQ((*plist)["$archiver"] ? *(*plist)["$archiver"] : platform::Value(),
              platform::Value("NSKeyedArchiver"))
        << name;
    EXPECT_EQ((*plist)["$version"] ? *(*plist)["$version"] : platform::Value(),
              platform::Value(100000))
        << name;
    const auto* top = (*plist)["$top"];
    const auto* objects = (*plist)["$objects"];
    if (!top || !objects || !objects->asArray() || objects->asArray()->size() != 2) {
      return "<no archive structure>";
    }
    EXPECT_EQ(*top,
              platform::Value(platform::Dictionary{{"root", platform::Dictionary{{"CF$UID", 1}}}}))
        << name;
    EXPECT_EQ(objects->asArray()->front(), platform::Value("$null")) << name;
    const auto* text = (*objects->asArray())[1].asString();
    if (!text) return "<root not text>";
    // The platform's own reader agrees.
    EXPECT_EQ(platform::KeyedArchiver::unarchivedString(bytes), *text) << name;
    return *text;
  }

  platform::testing::TemporaryApplicationFolders folders_;
  platform::Entitlements previous_ = platform::Entitlements::current();
};

}  // namespace tessary::testing
