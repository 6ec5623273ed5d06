#include "TessaryShareModule.h"

#include <algorithm>
#include <string>

#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace tessary {
namespace {

using platform::script::Argument;

platform::Error shareError(std::string message) {
  return platform::Error::withDescription(std::string(kShareErrorDomain), 1, std::move(message));
}

bool isAllowed(const std::string& key) {
  return std::find(allowedSettingKeys.begin(), allowedSettingKeys.end(), key) !=
         allowedSettingKeys.end();
}

}  // namespace

std::filesystem::path TessaryShareModule::shareDirectoryURL() {
  const auto container = platform::fs::containerForApplicationGroup(kApplicationGroupIdentifier);
  if (!container) throw shareError(std::string(kNoApplicationGroupMessage));
  return *container / "share";
}

void TessaryShareModule::writeSettings(const platform::Dictionary& settings) {
  // The settings are a map from text to text: a value of another kind refuses the whole call
  // before anything is written, as a mistyped argument would.
  for (const auto& [key, value] : settings) {
    if (!value.isString()) {
      throw shareError("设置 “" + (key.asString() ? *key.asString() : std::string()) +
                       "” 的值必须是字符串");
    }
  }

  const auto folder = shareDirectoryURL();
  platform::Error error;
  if (!platform::fs::createDirectories(folder, &error)) throw error;

  const auto defaults = platform::UserDefaults::suite(kApplicationGroupIdentifier);
  if (!defaults) return;

  for (const auto& [key, value] : settings) {
    const auto* name = key.asString();
    if (!name || !isAllowed(*name)) continue;
    const auto& text = *value.asString();
    // Text a property list cannot carry (a zero character, not UTF-8) is refused. A write that
    // does not reach the disk is reported once, by the synchronize() below.
    if (!platform::isValidPropertyList(platform::Value(text))) {
      throw shareError("设置 “" + *name + "” 无法保存");
    }
    defaults->set(*name, text);
    const auto archive = platform::KeyedArchiver::archivedData(text, &error);
    if (!archive) throw error;
    if (!platform::fs::writeFileAtomically(folder / (*name + ".archive"), *archive, &error)) {
      throw error;
    }
  }

  // The share extension reads the file, so a failed write must not pass as success.
  if (!defaults->synchronize()) throw shareError("分享设置无法写入 App Group 的 UserDefaults");
}

platform::script::ModuleDefinition TessaryShareModule::definition() {
  return platform::script::ModuleDefinition("TessaryShare")
      .syncFunction("writeSettings", {Argument::dictionary()},
                    [](const platform::Array& arguments) {
                      writeSettings(*arguments[0].asDictionary());
                      return platform::Value();
                    });
}

}  // namespace tessary
