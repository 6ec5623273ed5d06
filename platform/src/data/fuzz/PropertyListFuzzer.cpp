// libFuzzer target for property lists (binary and XML) as the user defaults load them from a file
// another program may have written. Besides crashes it checks that a list that reads writes back
// in both formats, that the binary form reads back the same value and the XML form settles after
// one round (it keeps whole seconds of dates), that defaults loaded from the file hold every entry
// that reads and answer every typed question about every key, and that their first write keeps
// every writable entry and the original beside the file whenever it held more.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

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

void checkDefaults(std::span<const std::uint8_t> bytes) {
  const auto file = defaultsFile();
  auto aside = file;
  aside += ".original";
  std::error_code ignored;
  std::filesystem::remove(aside, ignored);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // The defaults hold every entry that reads, as it reads, also what they cannot write back.
  std::vector<platform::PropertyListSkippedEntry> skipped;
  const auto read = platform::readPropertyList(bytes, nullptr, nullptr, &skipped);
  const auto* entries = read ? read->asDictionary() : nullptr;
  const auto expected = entries ? *entries : platform::Dictionary();
  platform::UserDefaults defaults(file);
  require(
      sameValue(platform::Value(defaults.dictionaryRepresentation()), platform::Value(expected)),
      "defaults hold the file's readable entries");
  platform::Dictionary writable;
  for (const auto& [key, value] : expected) {
    const auto* name = key.asString();
    if (!name) continue;
    require(defaults.object(*name).has_value(), "every text key is found");
    (void)defaults.string(*name);
    (void)defaults.data(*name);
    (void)defaults.dictionary(*name);
    (void)defaults.boolean(*name);
    (void)defaults.doubleValue(*name);
    (void)defaults.integer(*name);
    if (platform::isValidPropertyList(key) && platform::isValidPropertyList(value)) {
      writable.appendNew(key, value);
    }
  }

  // A write keeps every writable entry, and the original stays beside the file whenever the file
  // held more than that.
  if (expected.contains("fuzz.written")) return;  // setting it might change nothing
  const bool holdsMore = !entries || !skipped.empty() || writable.size() != expected.size();
  require(defaults.set("fuzz.written", 1), "the defaults write");
  writable.set("fuzz.written", 1);
  const auto written = platform::readPropertyListFile(file);
  require(written && sameValue(*written, platform::Value(writable)),
          "the file holds every writable entry");
  require(std::filesystem::exists(aside) == holdsMore, "the original is kept when it held more");
  if (holdsMore) {
    std::ifstream kept(aside, std::ios::binary);
    const std::string keptBytes((std::istreambuf_iterator<char>(kept)),
                                std::istreambuf_iterator<char>());
    require(std::equal(keptBytes.begin(), keptBytes.end(), bytes.begin(), bytes.end(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }),
            "the kept original is the file as it was");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  checkDefaults(bytes);
  platform::Error error;
  const auto value = platform::readPropertyList(bytes, &error);
  if (!value) {
    require(error.code() == platform::kPropertyListReadCorruptError, "a refusal is corrupt data");
    return 0;
  }
  // What reads whole reads the same when entries may be left out, and none is.
  std::vector<platform::PropertyListSkippedEntry> skipped;
  const auto entryByEntry = platform::readPropertyList(bytes, nullptr, nullptr, &skipped);
  require(entryByEntry && sameValue(*entryByEntry, *value) && skipped.empty(),
          "a whole read needs no entry left out");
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

  return 0;
}
