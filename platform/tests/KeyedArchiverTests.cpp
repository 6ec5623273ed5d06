/*
 * Tests that KeyedArchiver writes a single string as a binary property list in the NSKeyedArchiver
 * layout, and reads it back. The layout is checked three ways: node by node with libplist, by a
 * round trip through unarchivedString, and with Python's plistlib when python3 is installed.
 * Hand-built damaged archives must be refused with kCoderReadCorruptError, bytes that are no
 * property list with kPropertyListReadCorruptError, and text holding a NUL with
 * kPropertyListWriteInvalidError when writing.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyList.h"

namespace platform {
namespace {

struct ArchiveCase {
  std::string name;
  std::string root;
};

std::string archiveCaseName(const ::testing::TestParamInfo<ArchiveCase>& info) {
  return info.param.name;
}

// Cases include an empty string and multi-byte UTF-8, including a four-byte emoji.
const std::vector<ArchiveCase> kArchiveCases = {
    {"ascii", "en"},
    {"empty", ""},
    {"url", "https://upload.example.com/files?a=1&b=2"},
    {"chinese", "简体中文"},
    {"emoji", "\xF0\x9F\x98\x80 ok"},
};

class KeyedArchiveTest : public ::testing::TestWithParam<ArchiveCase> {};

// Reads the archive with libplist's own reader, node by node, without our value model.
TEST_P(KeyedArchiveTest, LibplistReadsTheArchiversStructure) {
  const auto archive = KeyedArchiver::archivedData(GetParam().root);
  ASSERT_TRUE(archive);
  ASSERT_GE(archive->size(), 8u);
  // A binary property list begins with the eight bytes "bplist00".
  EXPECT_EQ(std::string(archive->begin(), archive->begin() + 8), "bplist00");

  plist_t raw = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(archive->data()),
                 static_cast<uint32_t>(archive->size()), &raw);
  // plist_from_bin leaves raw null when it cannot read the bytes.
  ASSERT_NE(raw, nullptr);
  // The tree is freed with plist_free on every exit, including a failed ASSERT.
  std::unique_ptr<void, void (*)(plist_t)> root(raw, plist_free);
  ASSERT_EQ(plist_get_node_type(raw), PLIST_DICT);
  // Exactly four top-level members: $archiver, $version, $top and $objects.
  EXPECT_EQ(plist_dict_get_size(raw), 4u);

  // libplist hands back a malloc'd copy that must be freed; a missing or non-text node maps to a
  // marker so that the comparison fails readably.
  const auto text = [](plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::string("<not text>");
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string result = value ? value : "";
    std::free(value);
    return result;
  };
  EXPECT_EQ(text(plist_dict_get_item(raw, "$archiver")), "NSKeyedArchiver");
  plist_t version = plist_dict_get_item(raw, "$version");
  ASSERT_NE(version, nullptr);
  ASSERT_EQ(plist_get_node_type(version), PLIST_UINT);
  uint64_t versionValue = 0;
  plist_get_uint_val(version, &versionValue);
  EXPECT_EQ(versionValue, 100000u);

  plist_t top = plist_dict_get_item(raw, "$top");
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(plist_get_node_type(top), PLIST_DICT);
  plist_t rootReference = plist_dict_get_item(top, "root");
  ASSERT_NE(rootReference, nullptr);
  // The root is a UID reference into $objects, not the string itself.
  ASSERT_EQ(plist_get_node_type(rootReference), PLIST_UID);
  uint64_t index = 0;
  plist_get_uid_val(rootReference, &index);

  plist_t objects = plist_dict_get_item(raw, "$objects");
  ASSERT_NE(objects, nullptr);
  ASSERT_EQ(plist_get_node_type(objects), PLIST_ARRAY);
  // $objects holds "$null" at index 0 and the root string at index 1.
  ASSERT_EQ(plist_array_get_size(objects), 2u);
  EXPECT_EQ(text(plist_array_get_item(objects, 0)), "$null");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(text(plist_array_get_item(objects, static_cast<uint32_t>(index))), GetParam().root);
}

TEST_P(KeyedArchiveTest, UnarchivesToTheSameText) {
  const auto archive = KeyedArchiver::archivedData(GetParam().root);
  ASSERT_TRUE(archive);
  Error error;
  EXPECT_EQ(KeyedArchiver::unarchivedString(*archive, &error), GetParam().root)
      << error.localizedDescription();
}

// Python's plistlib stands in for the other programs that read these archives.
TEST_P(KeyedArchiveTest, PythonPlistlibReadsTheArchive) {
  if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with plistlib is not installed";
  }
  const auto archive = KeyedArchiver::archivedData(GetParam().root);
  ASSERT_TRUE(archive);
  const auto file = std::filesystem::temp_directory_path() /
                    ("keyed-archive-" + std::to_string(::getpid()) + "-" + GetParam().name);
  // The temporary stream is closed at the end of the statement, so Python reads complete bytes.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(archive->data()),
             static_cast<std::streamsize>(archive->size()));

  // The script prints one JSON summary of the archive; root.data is the UID's index into $objects.
  const std::string command =
      "python3 -c '"
      "import json, plistlib, sys\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "archive = plistlib.loads(data, fmt=plistlib.FMT_BINARY)\n"
      "root = archive[\"$top\"][\"root\"]\n"
      "print(json.dumps({\"archiver\": archive[\"$archiver\"],"
      " \"version\": archive[\"$version\"],"
      " \"keys\": sorted(archive.keys()),"
      " \"rootIsUID\": isinstance(root, plistlib.UID),"
      " \"null\": archive[\"$objects\"][0],"
      " \"root\": archive[\"$objects\"][root.data]}))' " +
      file.string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (const auto count = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, count);
  }
  // The pipe is released before pclose so that the exit status can be checked and the deleter does
  // not close it a second time.
  EXPECT_EQ(::pclose(pipe.release()), 0);
  std::filesystem::remove(file);

  const auto read = parseJson(output);
  ASSERT_TRUE(read) << output;
  const Value expected = Dictionary{
      {"archiver", "NSKeyedArchiver"},
      {"version", 100000},
      {"keys", Array{"$archiver", "$objects", "$top", "$version"}},
      {"rootIsUID", true},
      {"null", "$null"},
      {"root", GetParam().root},
  };
  EXPECT_EQ(*read, expected) << output;
}

INSTANTIATE_TEST_SUITE_P(Roots, KeyedArchiveTest, ::testing::ValuesIn(kArchiveCases),
                         archiveCaseName);

TEST(KeyedArchiverTest, RefusesTextAPropertyListCannotCarry) {
  Error error;
  // Text with an embedded NUL is refused with a write error rather than being truncated.
  EXPECT_FALSE(KeyedArchiver::archivedData(std::string("a\0b", 3), &error));
  EXPECT_EQ(error.code(), kPropertyListWriteInvalidError);
}

struct DamagedCase {
  std::string name;
  Value plist;
};

std::string damagedName(const ::testing::TestParamInfo<DamagedCase>& info) {
  return info.param.name;
}

// Builds a well-formed archive whose objects are "$null", "text" and 5, with the root pointing at
// index 1, then replaces one member; a null replacement removes the member, so each damaged case
// differs from a valid archive in one place.
Value archiveWith(std::string_view member, Value replacement) {
  Dictionary archive{
      {"$archiver", "NSKeyedArchiver"},
      {"$version", 100000},
      {"$objects", Array{"$null", "text", 5}},
      {"$top", Dictionary{{"root", Dictionary{{"CF$UID", 1}}}}},
  };
  if (replacement.isNull()) {
    archive.erase(Value(member));
  } else {
    archive.set(Value(member), std::move(replacement));
  }
  return archive;
}

class DamagedArchiveTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedArchiveTest, IsRefusedWithAnError) {
  // Written as an ordinary binary property list, so only the archive's own checks can refuse it.
  const auto bytes = writePropertyList(GetParam().plist, PropertyListFormat::binary);
  ASSERT_TRUE(bytes);
  Error error;
  EXPECT_FALSE(KeyedArchiver::unarchivedString(*bytes, &error));
  EXPECT_EQ(error.code(), kCoderReadCorruptError) << error.localizedDescription();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DamagedArchiveTest,
    ::testing::Values(
        DamagedCase{"otherArchiver", archiveWith("$archiver", "NSArchiver")},
        DamagedCase{"noVersion", archiveWith("$version", Value())},
        DamagedCase{"noObjects", archiveWith("$objects", Value())},
        DamagedCase{"rootIsNil",
                    archiveWith("$top", Dictionary{{"root", Dictionary{{"CF$UID", 0}}}})},
        DamagedCase{"rootOutOfRange",
                    archiveWith("$top", Dictionary{{"root", Dictionary{{"CF$UID", 3}}}})},
        DamagedCase{"rootIsANumber",
                    archiveWith("$top", Dictionary{{"root", Dictionary{{"CF$UID", 2}}}})},
        DamagedCase{"rootIsNoReference", archiveWith("$top", Dictionary{{"root", "text"}})},
        DamagedCase{"notADictionary", Value(Array{"$null"})}),
    damagedName);

TEST(KeyedArchiverTest, DataThatIsNoPropertyListFailsWithTheReadersError) {
  const std::string garbage = "not a property list";
  Error error;
  EXPECT_FALSE(KeyedArchiver::unarchivedString(
      std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()), &error));
  // Bytes that are no property list fail with the property list reader's error, not the coder's.
  EXPECT_EQ(error.code(), kPropertyListReadCorruptError);
}

}  // namespace
}  // namespace platform
