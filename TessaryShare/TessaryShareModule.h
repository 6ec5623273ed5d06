// The "TessaryShare" script module: "writeSettings" hands a few settings to the application's
// share extension, a separate program that reads them from the storage both share: the user
// defaults of the application group, and one keyed archive "<key>.archive" per setting in the
// folder "share" of the group's container. The module keeps no state.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "platform/Value.h"
#include "platform/script/Module.h"

namespace tessary {

inline constexpr std::string_view kShareErrorDomain = "TessaryShare";
// The application group that the application's entitlements list; it names both the container
// and the user-defaults suite.
inline constexpr std::string_view kApplicationGroupIdentifier = "group.com.tessary.app";
// The settings that are written; other keys are skipped. Compared exactly, case included.
inline constexpr std::array<std::string_view, 4> allowedSettingKeys = {
    "language", "chatList", "upLoadUrl", "fileUpLoadUrl"};
inline constexpr std::string_view kNoApplicationGroupMessage =
    "无法打开分享 App Group，请检查签名和 entitlement";

class TessaryShareModule : public platform::script::Module {
 public:
  platform::script::ModuleDefinition definition() override;

  // The folder "share" in the application group's container. Throws a platform::Error (domain
  // kShareErrorDomain, code 1, kNoApplicationGroupMessage) when the application has no container
  // for the group (a build without the entitlement).
  static std::filesystem::path shareDirectoryURL();

  // Writes every allowed setting to the group's user defaults and to its archive, in the map's
  // order. Throws the module's own errors (code 1) and those of the file system and the archiver;
  // the settings handled before a failure stay written.
  static void writeSettings(const platform::Dictionary& settings);
};

}  // namespace tessary
