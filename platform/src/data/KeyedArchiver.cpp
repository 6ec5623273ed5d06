/*
 * Builds and reads a minimal keyed archive whose root object is a single string. archivedData puts
 * the text at index 1 of "$objects", after the "$null" slot, points "$top"'s root at it with a
 * one-entry {"CF$UID": 1} reference, and writes the whole as a binary property list.
 * unarchivedString reads any property list, checks the archiver name and version, follows the root
 * reference into "$objects" and returns that text. Failures go through the optional error.
 */
#include "platform/KeyedArchiver.h"

#include "platform/PropertyList.h"

namespace platform {
namespace {

constexpr std::string_view kArchiverName = "NSKeyedArchiver";
constexpr std::int64_t kArchiveVersion = 100000;
// A UID reference, as the property-list layer spells it.
constexpr std::string_view kArchiveUidKey = "CF$UID";

Value reference(std::int64_t index) {
  return Dictionary{{std::string(kArchiveUidKey), index}};
}

Error corruptArchive(const std::string& reason) {
  return Error::withDescription(std::string(kPropertyListErrorDomain), kCoderReadCorruptError,
                                "The data is not a keyed archive of text: " + reason);
}

}  // namespace

std::optional<Data> KeyedArchiver::archivedData(std::string_view root, Error* error) {
  // Index 0 is reserved for "$null", so the root string always sits at index 1.
  const Value archive = Dictionary{
      {"$archiver", kArchiverName},
      {"$version", kArchiveVersion},
      {"$objects", Array{"$null", root}},
      {"$top", Dictionary{{"root", reference(1)}}},
  };
  return writePropertyList(archive, PropertyListFormat::binary, error);
}

std::optional<std::string> KeyedArchiver::unarchivedString(std::span<const std::uint8_t> archive,
                                                           Error* error) {
  // Archive-shape problems become coder-corrupt errors, while a failed read passes on the
  // property-list error unchanged.
  const auto fail = [error](const std::string& reason) -> std::optional<std::string> {
    if (error) *error = corruptArchive(reason);
    return std::nullopt;
  };
  Error readError;
  const auto plist = readPropertyList(archive, &readError);
  if (!plist) {
    if (error) *error = readError;
    return std::nullopt;
  }
  const Value* archiver = (*plist)["$archiver"];
  if (!archiver || archiver->asString() == nullptr || *archiver->asString() != kArchiverName) {
    return fail("no \"$archiver\" of the keyed archiver");
  }
  const Value* version = (*plist)["$version"];
  if (!version || version->toInt64() != kArchiveVersion) return fail("an unknown \"$version\"");
  const Value* objects = (*plist)["$objects"];
  const Value* top = (*plist)["$top"];
  const Value* root = top ? (*top)["root"] : nullptr;
  const Value* index = root ? (*root)[kArchiveUidKey] : nullptr;
  // The root must be exactly a one-entry reference dictionary; extra keys alongside "CF$UID" are
  // refused.
  if (!objects || !objects->isArray() || !index || !root->asDictionary() ||
      root->asDictionary()->size() != 1) {
    return fail("no \"$objects\" list or no root reference in \"$top\"");
  }
  const auto position = index->toInt64();
  const auto& list = *objects->asArray();
  // Reference 0 names the "$null" slot, which stands for a nil root.
  if (position == 0) return fail("the root object is nil");
  // A missing integer, a negative index, or an index at or past the end is refused. With two
  // objects, for example, index 2 fails.
  if (!position || *position < 0 || static_cast<std::uint64_t>(*position) >= list.size()) {
    return fail("the root reference points outside \"$objects\"");
  }
  const auto* text = list[static_cast<std::size_t>(*position)].asString();
  if (!text) return fail("the root object is not text");
  return *text;
}

}  // namespace platform
