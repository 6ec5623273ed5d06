// libFuzzer target for property lists (binary and XML) as the user defaults load them from a file
// another program may have written. Besides crashes it checks that a list that reads writes back
// in both formats, that the binary form reads back the same value and the XML form settles after
// one round (it keeps whole seconds of dates), and that defaults loaded from the file answer
// every typed question about every key.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "platform/testing/Fuzzing.h"

using platform::fuzzing::require;
using platform::fuzzing::sameValue;

namespace {

// A folder of this process's own, removed at exit.
struct Folder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tessary-plist-fuzz-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::filesystem::path defaultsFile() {
  static const Folder folder;
  return folder.path / "defaults.plist";
}

void checkDefaults(std::span<const std::uint8_t> bytes, const platform::Dictionary& expected) {
  {
    std::ofstream out(defaultsFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // The defaults leave out what they could not write back (text with a zero character or not
  // UTF-8) and hold every other entry.
  platform::Dictionary writable;
  for (const auto& [key, value] : expected) {
    if (platform::isValidPropertyList(key) && platform::isValidPropertyList(value)) {
      writable.appendNew(key, value);
    }
  }
  platform::UserDefaults defaults(defaultsFile());
  require(
      sameValue(platform::Value(defaults.dictionaryRepresentation()), platform::Value(writable)),
      "defaults hold the file's writable entries");
  for (const auto& [key, value] : writable) {
    const auto* name = key.asString();
    if (!name) continue;
    require(defaults.object(*name).has_value(), "every text key is found");
    (void)defaults.string(*name);
    (void)defaults.data(*name);
    (void)defaults.dictionary(*name);
    (void)defaults.boolean(*name);
    (void)defaults.doubleValue(*name);
    (void)defaults.integer(*name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  platform::Error error;
  const auto value = platform::readPropertyList(bytes, &error);
  if (!value) {
    require(error.code() == platform::kPropertyListReadCorruptError, "a refusal is corrupt data");
    return 0;
  }
  (void)value->debugDescription();

  if (platform::isValidPropertyList(*value)) {
    const auto binary = platform::writePropertyList(*value, platform::PropertyListFormat::binary);
    require(binary.has_value(), "a valid list writes as binary");
    const auto binaryAgain = platform::readPropertyList(*binary);
    require(binaryAgain && sameValue(*binaryAgain, *value), "binary reads back the same");

    // XML refuses only dates it cannot spell out; whatever it writes settles after one round.
    platform::Error xmlError;
    const auto xml =
        platform::writePropertyList(*value, platform::PropertyListFormat::xml, &xmlError);
    if (xml) {
      const auto xmlAgain = platform::readPropertyList(*xml);
      require(xmlAgain.has_value(), "XML reads back");
      const auto xmlTwice =
          platform::writePropertyList(*xmlAgain, platform::PropertyListFormat::xml);
      require(xmlTwice == xml, "XML settles after one round");
    } else {
      require(xmlError.code() == platform::kPropertyListWriteInvalidError &&
                  xmlError.localizedDescription().find("date") != std::string::npos,
              "XML refuses a valid list only for a date");
    }
  }

  if (const auto* dictionary = value->asDictionary()) checkDefaults(bytes, *dictionary);
  return 0;
}
