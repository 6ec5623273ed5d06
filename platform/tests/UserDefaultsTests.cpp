/*
 * Tests the persistent key-value store: values set on an instance are written to a binary
 * property-list file in the preferences folder, and a relaunch reads them back. A relaunch is
 * simulated by forgetting the shared instances so the next standard() or suite() call reads the
 * file anew. Each fixture gets its own application folders, so every test starts with no file. The
 * tests cover typed reads and their conversions, refused values, damaged and partly unreadable
 * files and the copy kept beside them, failed writes, deferred writes and the ways they reach the
 * file, and concurrent writers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "platform/testing/IntegerLimits.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/TemporaryApplicationFolders.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::UserDefaults;
using platform::Value;
using platform::testing::kInt64Max;
using platform::testing::kInt64Min;
using platform::testing::kUInt64Max;

namespace {

using namespace std::string_literals;

// Returns the whole file as raw bytes; a file that cannot be opened reads as an empty string,
// which is why tests that care check existence separately.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
  // Parent folders are created first, so a test can plant a file where the store has not yet made
  // its folder.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Where the first write keeps the original of a file that holds what the writes would not keep.
std::filesystem::path keptOriginal(const std::filesystem::path& file, std::string_view suffix) {
  // The suffix is appended to the whole path, so "x.plist" with ".original" gives
  // "x.plist.original".
  auto aside = file;
  aside += suffix;
  return aside;
}

// Counts non-overlapping occurrences of text in report, resuming each search just past the
// previous match; for example "aXaXa" holds "aXa" once.
std::size_t timesMentioned(const std::string& report, std::string_view text) {
  std::size_t lines = 0;
  for (std::size_t at = report.find(text); at != std::string::npos;
       at = report.find(text, at + text.size())) {
    ++lines;
  }
  return lines;
}

// Fixture whose folders_ member provides the per-test preferences folder that the standard file
// lives in.
class UserDefaultsTest : public ::testing::Test {
 protected:
  // What the next process sees: the shared instances are forgotten and the file is read anew.
  static std::shared_ptr<UserDefaults> relaunchedStandard() {
    platform::testing::TemporaryApplicationFolders::forgetSharedObjects();
    return UserDefaults::standard();
  }

  std::filesystem::path standardFile() const {
    // The standard file's name when no bundle identifier is set; a test that writes an Info.plist
    // sees a different name.
    return folders_.preferencesFolder() / "tessary.plist";
  }

  platform::testing::TemporaryApplicationFolders folders_;
};

TEST_F(UserDefaultsTest, EveryTypeSurvivesARelaunchThroughTheFile) {
  // One value of each kind a property list holds, including the extremes of 64-bit integers,
  // non-ASCII text and nested containers, so a round trip through the file shows that none is
  // narrowed or reshaped.
  const Dictionary values = {
      {"text", "设备token ✓"},
      {"integer", -42},
      {"int64Min", kInt64Min},
      {"uint64Max", kUInt64Max},
      {"double", 1700000000.25},
      {"boolean", true},
      {"data", Data{0, 1, 0xFF}},
      {"date", Date{1797226486.5}},
      {"array", Array{1, "two", Array{3.5}}},
      {"dictionary", Dictionary{{"nested", Dictionary{{"flag", false}}}}},
      // Shaped as an archive's reference, which the file keeps as a UID up to 32 bits.
      {"reference", Dictionary{{"CF$UID", 7}}},
      {"referenceBeyond32Bits", Dictionary{{"CF$UID", std::int64_t{0x100000000}}}},
  };
  {
    // The scope ends the first instance's use before the relaunch; set() writes at once, so the
    // file exists when the scope closes.
    auto defaults = UserDefaults::standard();
    for (const auto& [key, value] : values) ASSERT_TRUE(defaults->set(*key.asString(), value));
  }
  ASSERT_TRUE(std::filesystem::exists(standardFile()));
  // "bplist00" is the header every binary property list starts with.
  EXPECT_TRUE(readFile(standardFile()).starts_with("bplist00")) << "written as a binary plist";

  const auto reread = relaunchedStandard();
  const auto stored = reread->dictionaryRepresentation();
  // Equal sizes mean the file brought back no extra keys, and the loop below checks each value one
  // by one.
  EXPECT_EQ(stored.size(), values.size());
  for (const auto& [key, value] : values) {
    const auto object = reread->object(*key.asString());
    ASSERT_TRUE(object) << *key.asString();
    EXPECT_EQ(*object, value) << *key.asString() << ": " << object->debugDescription();
  }
}

// One stored value and what each typed getter is expected to return for it after a relaunch;
// string is empty when the getter yields nothing for that kind.
struct ConversionCase {
  const char* name;
  Value stored;
  std::optional<std::string> string;
  bool boolean;
  double doubleValue;
  std::int64_t integer;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const ConversionCase& c, std::ostream* out) {
  *out << c.name;
}

// Parameterized over ConversionCase so each stored kind runs as its own named test.
class UserDefaultsConversions : public UserDefaultsTest,
                                public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(UserDefaultsConversions, TypedReadsAfterARelaunch) {
  const auto& c = GetParam();
  // Stored through the shared instance and read through a fresh one, so the conversions are
  // checked on values that went through the file.
  ASSERT_TRUE(UserDefaults::standard()->set("key", c.stored));
  const auto defaults = relaunchedStandard();
  EXPECT_EQ(defaults->string("key"), c.string);
  EXPECT_EQ(defaults->boolean("key"), c.boolean);
  // NaN never compares equal to itself, so a NaN expectation is checked by kind rather than with
  // EXPECT_EQ.
  if (std::isnan(c.doubleValue)) {
    EXPECT_TRUE(std::isnan(defaults->doubleValue("key")));
  } else {
    EXPECT_EQ(defaults->doubleValue("key"), c.doubleValue);
  }
  EXPECT_EQ(defaults->integer("key"), c.integer);
  // data() and dictionary() only answer for values that already are of that kind; every other kind
  // reads as nothing.
  EXPECT_EQ(defaults->data("key"),
            c.stored.isData() ? std::optional(*c.stored.asData()) : std::nullopt);
  EXPECT_EQ(defaults->dictionary("key"),
            c.stored.isDictionary() ? std::optional(*c.stored.asDictionary()) : std::nullopt);
}

const double kInfinity = std::numeric_limits<double>::infinity();

// Text is read by its leading number: " -12.75xyz" gives -12.75 as a double and -12 as an integer,
// and "+3e2" gives 300 as a double but 3 as an integer because integer reading stops at the "e".
// Out-of-range numbers clamp to the 64-bit limits, except that "1e999" reads as infinity and as
// the integer 1. YES, yes and true are true, and so is any nonzero number. Dates, data and
// containers give no string, false and zero.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, UserDefaultsConversions,
    ::testing::Values(
        ConversionCase{"textPlain", "hello", "hello", false, 0, 0},
        ConversionCase{"textYES", "YES", "YES", true, 0, 0},
        ConversionCase{"textyes", "yes", "yes", true, 0, 0},
        ConversionCase{"textTrue", "true", "true", true, 0, 0},
        ConversionCase{"textNO", "NO", "NO", false, 0, 0},
        ConversionCase{"textFalse", "false", "false", false, 0, 0},
        ConversionCase{"textOne", "1", "1", true, 1, 1},
        ConversionCase{"textZero", "0", "0", false, 0, 0},
        ConversionCase{"textZeroPaddedSeven", "  007", "  007", true, 7, 7},
        ConversionCase{"textNegativeDecimal", " -12.75xyz", " -12.75xyz", true, -12.75, -12},
        ConversionCase{"textPlusSign", "+3e2", "+3e2", true, 300, 3},
        ConversionCase{"textHugeInteger", "99999999999999999999", "99999999999999999999", true,
                       1e20, kInt64Max},
        ConversionCase{"textHugeNegative", "-99999999999999999999", "-99999999999999999999", true,
                       -1e20, kInt64Min},
        ConversionCase{"textOverflowingDouble", "1e999", "1e999", true, kInfinity, 1},
        ConversionCase{"textEmpty", "", "", false, 0, 0},
        ConversionCase{"integer", 42, "42", true, 42, 42},
        ConversionCase{"integerZero", 0, "0", false, 0, 0},
        ConversionCase{"integerNegative", -7, "-7", true, -7, -7},
        ConversionCase{"uint64Max", kUInt64Max, "18446744073709551615", true,
                       18446744073709551615.0, kInt64Max},
        ConversionCase{"double", 2.75, "2.75", true, 2.75, 2},
        ConversionCase{"doubleNegative", -2.75, "-2.75", true, -2.75, -2},
        ConversionCase{"doubleWhole", 3.0, "3", true, 3, 3},
        ConversionCase{"doubleSmall", 0.25, "0.25", true, 0.25, 0},
        ConversionCase{"doubleHuge", 1e300, "1e+300", true, 1e300, kInt64Max},
        ConversionCase{"doubleHugeNegative", -1e300, "-1e+300", true, -1e300, kInt64Min},
        ConversionCase{"booleanTrue", true, "1", true, 1, 1},
        ConversionCase{"booleanFalse", false, "0", false, 0, 0},
        ConversionCase{"data", Data{1, 2}, std::nullopt, false, 0, 0},
        ConversionCase{"date", Date{5}, std::nullopt, false, 0, 0},
        ConversionCase{"array", Array{1}, std::nullopt, false, 0, 0},
        ConversionCase{"dictionary", Dictionary{{"a", 1}}, std::nullopt, false, 0, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An absent key reads as nothing, false or zero depending on the getter, and reading must not
// create the file.
TEST_F(UserDefaultsTest, AbsentKeysReadAsNothingFalseAndZero) {
  const auto defaults = UserDefaults::standard();
  EXPECT_EQ(defaults->object("missing"), std::nullopt);
  EXPECT_EQ(defaults->string("missing"), std::nullopt);
  EXPECT_EQ(defaults->data("missing"), std::nullopt);
  EXPECT_EQ(defaults->dictionary("missing"), std::nullopt);
  EXPECT_FALSE(defaults->boolean("missing"));
  EXPECT_EQ(defaults->doubleValue("missing"), 0.0);
  EXPECT_EQ(defaults->integer("missing"), 0);
  EXPECT_FALSE(std::filesystem::exists(standardFile())) << "reading writes nothing";
}

TEST_F(UserDefaultsTest, NullAndRemoveDeleteThroughTheFile) {
  auto defaults = UserDefaults::standard();
  defaults->set("a", 1);
  defaults->set("b", 2);
  defaults->set("c", 3);
  // Setting null is a deletion, and removing a key that was never there is harmless; only "c"
  // survives into the file.
  EXPECT_TRUE(defaults->set("a", nullptr));
  defaults->remove("b");
  defaults->remove("never there");
  EXPECT_EQ(relaunchedStandard()->dictionaryRepresentation(), (Dictionary{{"c", 3}}));
}

// Every refused set returns false, writes a report to standard error, and leaves both memory and
// the file as they were.
TEST_F(UserDefaultsTest, RefusesValuesAPropertyListCannotKeep) {
  auto defaults = UserDefaults::standard();
  defaults->set("kept", "before");
  ::testing::internal::CaptureStderr();
  // An empty Value inside an array, a number used as a dictionary key and a key holding a zero
  // character have no property-list form.
  EXPECT_FALSE(defaults->set("kept", Array{1, Value()}));
  EXPECT_FALSE(defaults->set("other", Dictionary{{1, "number key"}}));
  // The explicit length keeps the zero byte; a plain literal would end the key at "zero".
  EXPECT_FALSE(defaults->set(std::string("zero\0key", 8), 1));
  // Text that is not UTF-8 would come back altered from the file: "\xFF\xFE" as "\xDF\xBE",
  // the overlong "\xC0\x80" as a real zero character.
  for (const char* bad : {"\xFF\xFE"
                          "abc",
                          "a\xC0\x80"
                          "b",
                          "\xED\xA0\x80"}) {
    // Bad text is refused whether it is a value, buried in a nested container, or used as a key.
    EXPECT_FALSE(defaults->set("kept", bad));
    EXPECT_FALSE(defaults->set("nested", Dictionary{{"k", Array{bad}}}));
    EXPECT_FALSE(defaults->set(bad, 1));
  }
  const auto report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("not a property-list value"), std::string::npos) << report;
  EXPECT_EQ(defaults->dictionaryRepresentation(), (Dictionary{{"kept", "before"}}));
  // The relaunch proves no refused value reached the file either.
  EXPECT_EQ(relaunchedStandard()->dictionaryRepresentation(), (Dictionary{{"kept", "before"}}));
}

TEST_F(UserDefaultsTest, TheStandardFileIsNamedAfterTheBundleIdentifier) {
  // The bundle identifier in Info.plist names the standard file.
  folders_.writeBundleFile("Info.plist",
                           "<plist><dict><key>CFBundleIdentifier</key><string>com.tessary.app"
                           "</string></dict></plist>");
  // The shared instances are forgotten so standard() reads the Info.plist just written.
  platform::testing::TemporaryApplicationFolders::forgetSharedObjects();
  UserDefaults::standard()->set("k", "v");
  const auto file = folders_.preferencesFolder() / "com.tessary.app.plist";
  EXPECT_EQ(UserDefaults::standard()->filePath(), file);
  EXPECT_TRUE(std::filesystem::exists(file));
  // Asking for a suite by the bundle identifier returns the same object as standard(), so two
  // instances never write one file.
  EXPECT_EQ(UserDefaults::suite("com.tessary.app"), UserDefaults::standard())
      << "one instance per file";
}

// A suite is a separate file named after it; asking twice gives one instance, and asking by the
// default name gives the standard one.
TEST_F(UserDefaultsTest, SuitesHaveTheirOwnFiles) {
  auto group = UserDefaults::suite("group.com.tessary.share");
  ASSERT_TRUE(group);
  EXPECT_EQ(UserDefaults::suite("group.com.tessary.share"), group);
  EXPECT_EQ(UserDefaults::suite("tessary"), UserDefaults::standard());
  group->set("language", "zh-Hans");
  // A value set in the suite does not appear in the standard defaults.
  EXPECT_EQ(UserDefaults::standard()->object("language"), std::nullopt);
  platform::testing::TemporaryApplicationFolders::forgetSharedObjects();
  EXPECT_EQ(UserDefaults::suite("group.com.tessary.share")->string("language"), "zh-Hans");
  EXPECT_TRUE(
      std::filesystem::exists(folders_.preferencesFolder() / "group.com.tessary.share.plist"));

  // Names that are empty, are only dots, contain a path separator or contain a zero character
  // cannot safely form a file name in the preferences folder, so suite() returns null for each.
  const std::vector<std::string> unusable = {"",    ".",         "..",
                                             "a/b", "../escape", std::string("nul\0", 4)};
  for (const auto& name : unusable) {
    EXPECT_EQ(UserDefaults::suite(name), nullptr) << name;
  }
}

// A named way to spoil a valid file, given the file's good bytes.
struct DamageCase {
  const char* name;
  std::function<std::string(const std::string& good)> damage;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const DamageCase& c, std::ostream* out) {
  *out << c.name;
}

class UserDefaultsDamagedFile : public UserDefaultsTest,
                                public ::testing::WithParamInterface<DamageCase> {};

// A file that cannot be read as a dictionary loads as empty and reports its path; it is left
// untouched until the first change, which first copies it aside.
TEST_P(UserDefaultsDamagedFile, ReadsAsEmptyWithAReportAndKeepsTheOriginalBesideOnTheNextWrite) {
  auto defaults = UserDefaults::standard();
  // Twenty entries give the file enough structure that cutting it in half breaks it partway
  // through.
  for (int i = 0; i < 20; ++i) defaults->set("key" + std::to_string(i), Array{i, "value"});
  const auto damaged = GetParam().damage(readFile(standardFile()));
  writeFile(standardFile(), damaged);

  ::testing::internal::CaptureStderr();
  const auto reread = relaunchedStandard();
  const auto report = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reread->dictionaryRepresentation().empty());
  EXPECT_NE(report.find(standardFile().string()), std::string::npos) << report;

  // synchronize() succeeds with nothing to write, and the damaged bytes stay on disk.
  EXPECT_TRUE(reread->synchronize());
  EXPECT_EQ(readFile(standardFile()), damaged) << "not overwritten before a change";

  ::testing::internal::CaptureStderr();
  // The first change moves the damaged bytes aside before writing; its report is discarded here.
  reread->set("fresh", 1);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(keptOriginal(standardFile(), ".original")), damaged);
  // The new file holds only what was set after loading.
  EXPECT_EQ(relaunchedStandard()->dictionaryRepresentation(), (Dictionary{{"fresh", 1}}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UserDefaultsDamagedFile,
    ::testing::Values(
        DamageCase{"truncated",
                   [](const std::string& good) { return good.substr(0, good.size() / 2); }},
        DamageCase{"truncatedToNothing", [](const std::string&) { return std::string(); }},
        DamageCase{"garbage",
                   [](const std::string&) { return std::string("\x01\xFFnot a plist"); }},
        DamageCase{"rootIsNotADictionary",
                   [](const std::string&) {
                     // A well-formed binary property list whose root is an array, which the store
                     // cannot use as its dictionary.
                     const auto array = *platform::writePropertyList(
                         Array{1, 2}, platform::PropertyListFormat::binary);
                     return std::string(array.begin(), array.end());
                   }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A binary property list as another program may write it: {"token": "abc", "nul": u"a\0b",
// "latin": "\xFF\xFEx"}, the last two being text set() refuses.
std::string fileWithTextSetRefuses() {
  using namespace std::string_literals;
  // The first object is the root dictionary; it refers to the other six by their index in this
  // list.
  const std::vector<std::string> objects = {"\xD3\x01\x02\x03\x04\x05\x06"s,
                                            "\x55token"s,
                                            "\x53nul"s,
                                            "\x55latin"s,
                                            "\x53"
                                            "abc"s,
                                            "\x63\0a\0\0\0b"s,
                                            "\x53\xFF\xFEx"s};
  // Each object's start offset is recorded as a single byte, so the whole file must stay under 256
  // bytes.
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& object : objects) {
    offsets += static_cast<char>(out.size());
    out += object;
  }
  // The 32-byte trailer of a binary property list; fields left zero include the root object's
  // index, so the first object is the root.
  std::string trailer(32, '\0');
  trailer[6] = 1;  // offset width
  trailer[7] = 1;  // reference width
  // The object count is a big-endian 8-byte field, so its lowest byte is the last one.
  trailer[15] = static_cast<char>(objects.size());
  trailer[31] = static_cast<char>(out.size());  // where the offsets start
  return out + offsets + trailer;
}

// Entries that set() would refuse are still read as they are, but writes leave them out of the
// file, so the untouched original is copied aside once before the first write.
TEST_F(UserDefaultsTest, EntriesSetWouldRefuseAreReadWholeAndOnlyTheirOriginalKeepsThem) {
  const auto original = fileWithTextSetRefuses();
  writeFile(standardFile(), original);
  ::testing::internal::CaptureStderr();
  const auto defaults = relaunchedStandard();
  auto report = ::testing::internal::GetCapturedStderr();
  // The load report names the key whose text set() refuses.
  EXPECT_NE(report.find("\"nul\""), std::string::npos) << report;
  const Dictionary asStored{{"token", "abc"}, {"nul", "a\0b"s}, {"latin", "\xFF\xFEx"}};
  EXPECT_EQ(defaults->dictionaryRepresentation(), asStored);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(defaults->set("badge", 3));
  EXPECT_TRUE(defaults->set("token", "def"));
  report = ::testing::internal::GetCapturedStderr();
  const auto aside = keptOriginal(standardFile(), ".original");
  EXPECT_EQ(readFile(aside), original);
  // Two writes, but only the first mentions the copy, so it is made once.
  EXPECT_EQ(timesMentioned(report, aside.string()), 1u) << report;
  // After the writes memory still holds the entry even though the file no longer does.
  EXPECT_EQ(defaults->string("nul"), "a\0b"s) << "still read as it is";
  // A value set in its place is written like any other.
  EXPECT_TRUE(defaults->setDeferringWrite("latin", "ÿþx"));

  // The "nul" entry is gone after the relaunch, while "latin", set anew, survives.
  EXPECT_EQ(relaunchedStandard()->dictionaryRepresentation(),
            (Dictionary{{"token", "def"}, {"latin", "ÿþx"}, {"badge", 3}}));
}

// A sample file from the samples folder, the entries it should load as, and the key of the one
// entry that cannot be read.
struct UnreadableEntryCase {
  const char* sample;  // written by another program (scripts/make-plist-fixtures.py)
  Dictionary readable;
  const char* unreadableKey;
};

void PrintTo(const UnreadableEntryCase& c, std::ostream* out) {
  *out << c.sample;
}

class UserDefaultsUnreadableEntry : public UserDefaultsTest,
                                    public ::testing::WithParamInterface<UnreadableEntryCase> {};

// An entry that cannot be read is dropped alone, and the rest of the file still loads.
TEST_P(UserDefaultsUnreadableEntry, CostsThatEntryAloneAndTheOriginalIsKeptBeforeTheFirstWrite) {
  // TESSARY_PROPERTY_LIST_SAMPLES is the folder the build passes in for the sample files.
  const auto original =
      readFile(std::string(TESSARY_PROPERTY_LIST_SAMPLES) + "/" + GetParam().sample);
  ASSERT_FALSE(original.empty());
  writeFile(standardFile(), original);

  ::testing::internal::CaptureStderr();
  const auto defaults = relaunchedStandard();
  auto report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(defaults->dictionaryRepresentation(), GetParam().readable);
  EXPECT_NE(report.find("\"" + std::string(GetParam().unreadableKey) + "\""), std::string::npos)
      << report;
  EXPECT_TRUE(defaults->synchronize());
  // synchronize() with no change keeps the original bytes on disk.
  EXPECT_EQ(readFile(standardFile()), original) << "not overwritten before a change";

  const auto aside = keptOriginal(standardFile(), ".original");
  // No copy exists before the first change.
  EXPECT_FALSE(std::filesystem::exists(aside));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(defaults->set("PulvaneSDK.Config", Data{1, 2}));
  EXPECT_TRUE(defaults->set("PulvaneSDK.SDKVersion", "1.4.0"));
  report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(aside), original);
  EXPECT_EQ(timesMentioned(report, aside.string()), 1u) << report;

  auto expected = GetParam().readable;
  expected.set("PulvaneSDK.Config", Data{1, 2});
  expected.set("PulvaneSDK.SDKVersion", "1.4.0");
  const auto relaunched = relaunchedStandard();
  // After the relaunch the file holds the readable entries plus the two new ones.
  EXPECT_EQ(relaunched->dictionaryRepresentation(), expected);

  // The file now holds all it has; later writes make no further copy.
  EXPECT_TRUE(relaunched->set("PulvaneSDK.BadgeCount", 4));
  // Only a file that lost something on loading is copied, and the rewritten file has lost nothing.
  EXPECT_FALSE(std::filesystem::exists(keptOriginal(standardFile(), ".original-2")));
  EXPECT_EQ(readFile(aside), original);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, UserDefaultsUnreadableEntry,
    ::testing::Values(UnreadableEntryCase{"defaults-unreadable-entries-binary",
                                          Dictionary{
                                              {"PulvaneSDK.DeviceToken", "abc"},
                                              {"storage_caches",
                                               Dictionary{{"user", Dictionary{{"name", "张三"}}}}},
                                              {"PulvaneSDK.BadgeCount", 3}},
                                          "nested"},
                      UnreadableEntryCase{"defaults-unreadable-entry-xml",
                                          Dictionary{{"token", "abc"}, {"count", 3}}, "nested"}),
    [](const auto& testInfo) {
      // Test names come from the sample's suffix, so the two cases are named "xml" and "binary".
      return std::string(testInfo.param.sample).ends_with("xml") ? std::string("xml")
                                                                 : std::string("binary");
    });

// A copy left by an earlier run stays as it is; the new copy takes the next free name,
// ".original-2".
TEST_F(UserDefaultsTest, AnEarlierKeptOriginalIsNeverWrittenOver) {
  const auto earlier = keptOriginal(standardFile(), ".original");
  writeFile(earlier, "kept last time");
  const auto original = fileWithTextSetRefuses();
  writeFile(standardFile(), original);
  ::testing::internal::CaptureStderr();
  const auto defaults = relaunchedStandard();
  EXPECT_TRUE(defaults->set("badge", 3));
  const auto report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(earlier), "kept last time");
  const auto aside = keptOriginal(standardFile(), ".original-2");
  EXPECT_EQ(readFile(aside), original);
  EXPECT_EQ(timesMentioned(report, aside.string()), 1u) << report;
}

// A failed write is reported, set() and remove() return false, and the value stays in memory until
// a later synchronize() can write it.
TEST_F(UserDefaultsTest, AFailedWriteIsReportedAndRetriedBySynchronize) {
  auto defaults = UserDefaults::standard();
  // A plain file where the preferences folder should be makes every write fail.
  std::filesystem::create_directories(folders_.dataFolder());
  // writeFile creates the parent folders, then puts a plain file at the preferences folder's own
  // path.
  writeFile(folders_.preferencesFolder(), "in the way");

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(defaults->set("token", "abc"));
  // Setting an unchanged value still fails, because the file does not yet hold it.
  EXPECT_FALSE(defaults->set("token", "abc")) << "unchanged, but still not on disk";
  // Removing an absent key also fails while the file is out of date.
  EXPECT_FALSE(defaults->remove("other"));
  EXPECT_FALSE(defaults->synchronize());
  const auto report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("could not write " + standardFile().string()), std::string::npos) << report;
  EXPECT_EQ(defaults->string("token"), "abc") << "memory stays authoritative";

  // Once the blocking file is gone, synchronize() writes the pending state.
  std::filesystem::remove(folders_.preferencesFolder());
  EXPECT_TRUE(defaults->synchronize());
  EXPECT_EQ(relaunchedStandard()->string("token"), "abc");
}

// Ten writes leave only the standard file in the folder, so any file a write uses on the way is
// gone afterwards.
TEST_F(UserDefaultsTest, WritesLeaveNoTemporaryFilesBehind) {
  auto defaults = UserDefaults::standard();
  for (int i = 0; i < 10; ++i) defaults->set("k", i);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folders_.preferencesFolder())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tessary.plist"});
}

TEST_F(UserDefaultsTest, ConcurrentWritersAndReadersLoseNothing) {
  // Six writers each write forty keys of their own plus one shared key, reading and synchronizing
  // in between.
  constexpr int kWriters = 6, kWritesEach = 40;
  auto defaults = UserDefaults::standard();
  // Shared with the blocks, so that a block finishing late never touches a finished test.
  struct Completion {
    std::mutex mutex;
    std::condition_variable finished;
    int done = 0;
  };
  // Each block that finishes counts one completion and wakes the waiting test.
  auto completion = std::make_shared<Completion>();
  auto finish = [completion] {
    std::lock_guard lock(completion->mutex);
    ++completion->done;
    completion->finished.notify_one();
  };
  for (int writer = 0; writer < kWriters; ++writer) {
    // Each writer's values are writer * 1000 + i, so writer 2's fifth key "w2.4" holds 2004.
    platform::dispatch::Queue::global().async([defaults, writer, finish] {
      for (int i = 0; i < kWritesEach; ++i) {
        const auto key = "w" + std::to_string(writer) + "." + std::to_string(i);
        defaults->set(key, writer * 1000 + i);
        defaults->set("shared", writer);
        (void)defaults->integer(key);
        (void)defaults->dictionaryRepresentation();
        // Every tenth iteration forces a write while the other writers are still setting values.
        if (i % 10 == 0) defaults->synchronize();
      }
      finish();
    });
  }
  // Shared instances are handed out on other threads at the same time.
  platform::dispatch::Queue::global(platform::dispatch::QualityOfService::utility).async([finish] {
    for (int i = 0; i < 50; ++i) (void)UserDefaults::suite("group.concurrent")->object("x");
    finish();
  });
  {
    std::unique_lock lock(completion->mutex);
    // The count waited for is kWriters + 1 because the suite block also calls finish; after 60
    // seconds the assertion fails rather than hanging.
    ASSERT_TRUE(completion->finished.wait_for(lock, std::chrono::seconds(60),
                                              [&] { return completion->done == kWriters + 1; }));
  }

  // All 240 keys must be in the file with the value their writer gave them.
  const auto reread = relaunchedStandard();
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int i = 0; i < kWritesEach; ++i) {
      EXPECT_EQ(reread->integer("w" + std::to_string(writer) + "." + std::to_string(i)),
                writer * 1000 + i);
    }
  }
  // Whichever writer set "shared" last, the file must agree with memory.
  EXPECT_EQ(reread->object("shared"), defaults->object("shared"))
      << "the file holds the last value written in memory";
}

// MARK: - Deferred writes

// One way a deferred change reaches the file.
struct DeferredFlushCase {
  // Used as the test's name.
  const char* name;
  bool sharedInstance;  // else an instance of its own on the same file
  std::function<void(std::shared_ptr<UserDefaults>& defaults)> flush;
  // The file holds the values once the flush returns; else only once a background write that
  // still holds the instance has ended.
  bool atOnce = true;
};

void PrintTo(const DeferredFlushCase& c, std::ostream* out) {
  *out << c.name;
}

class UserDefaultsDeferredWrite : public UserDefaultsTest,
                                  public ::testing::WithParamInterface<DeferredFlushCase> {};

// Deferred sets change memory at once and reach the file only through one of the flush paths
// below.
TEST_P(UserDefaultsDeferredWrite, TheLatestValuesReachTheFile) {
  // A directly constructed instance on the same file shows that the flush does not depend on the
  // shared registry.
  auto defaults = GetParam().sharedInstance ? UserDefaults::standard()
                                            : std::make_shared<UserDefaults>(standardFile());
  // An ordinary set writes the file now, ahead of the deferred changes.
  ASSERT_TRUE(defaults->set("written", "at once"));
  for (int i = 1; i <= 100; ++i) {
    // The queued data grows by one byte each time, so only the last of the 100 values, 100 bytes
    // of 7, may end up in the file.
    ASSERT_TRUE(defaults->setDeferringWrite("queue", Data(static_cast<std::size_t>(i), 7)));
  }
  ASSERT_TRUE(defaults->setDeferringWrite("removed", 1));
  // Setting an empty Value deletes the key, so "removed" is absent from the expected file.
  ASSERT_TRUE(defaults->setDeferringWrite("removed", Value()));
  ::testing::internal::CaptureStderr();
  // A deferred set of text with a zero character is refused just as set() would refuse it, and the
  // previous value stays.
  EXPECT_FALSE(defaults->setDeferringWrite("queue", std::string("zero\0text", 9)));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(defaults->data("queue"), Data(100, 7)) << "memory holds every change at once";

  GetParam().flush(defaults);
  const Dictionary expected{{"written", "at once"}, {"queue", Data(100, 7)}};
  if (!GetParam().atOnce) {
    // The main queue is run until a separate instance reading the file sees the expected values.
    EXPECT_TRUE(platform::testing::runMainUntil(
        [&] { return UserDefaults(standardFile()).dictionaryRepresentation() == expected; }));
  }
  // A stack instance constructed on the file reads it directly, past any shared instance.
  EXPECT_EQ(UserDefaults(standardFile()).dictionaryRepresentation(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UserDefaultsDeferredWrite,
    ::testing::Values(
        DeferredFlushCase{"Synchronize", false,
                          [](auto& defaults) { EXPECT_TRUE(defaults->synchronize()); }},
        DeferredFlushCase{"TheInstanceGoingAway", false, [](auto& defaults) { defaults.reset(); },
                          false},
        // As a new process would; the test still holds the instance.
        DeferredFlushCase{
            "ForgettingTheSharedInstances", true,
            [](auto&) { platform::testing::TemporaryApplicationFolders::forgetSharedObjects(); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// EXPECT_EXIT runs the statement in a child process that leaves with exit(0); the parent then
// reads the file the child wrote.
TEST_F(UserDefaultsTest, AnOrderlyExitWritesDeferredChanges) {
  // The child process runs this test again from the start: it takes the parent's file from the
  // environment, and removes its own empty folders before it exits.
  constexpr const char* kFileVariable = "TESSARY_DEFERRED_EXIT_FILE";
  // In the child the variable is set, so it writes to the parent's file instead of its own.
  const char* inherited = std::getenv(kFileVariable);
  const std::filesystem::path file = inherited ? std::filesystem::path(inherited) : standardFile();
  setenv(kFileVariable, file.c_str(), 1);
  EXPECT_EXIT(
      {
        // Held for the whole process, as the SDK holds the standard defaults.
        const auto& defaults =
            *new std::shared_ptr<UserDefaults>(std::make_shared<UserDefaults>(file));
        for (int i = 1; i <= 50; ++i) defaults->setDeferringWrite("clicks", i);
        std::error_code ignored;
        std::filesystem::remove_all(folders_.dataFolder().parent_path(), ignored);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv(kFileVariable);
  // 50 is the last of the deferred values the child set.
  EXPECT_EQ(UserDefaults(file).integer("clicks"), 50);
}

// Without a shared pointer there is nothing to flush later, so the deferred write reaches the file
// at once.
TEST_F(UserDefaultsTest, AnInstanceOutsideASharedPointerWritesDeferredChangesAtOnce) {
  UserDefaults local(standardFile());
  EXPECT_TRUE(local.setDeferringWrite("k", 1));
  EXPECT_EQ(UserDefaults(standardFile()).integer("k"), 1);
}

// Writers on separate serial queues mix deferred and immediate sets; the file must end up equal to
// memory.
TEST_F(UserDefaultsTest, DeferredAndImmediateWritersOnSeveralThreadsLoseNothing) {
  constexpr int kWriters = 4, kWritesEach = 50;
  auto defaults = UserDefaults::standard();
  std::vector<platform::dispatch::Queue> queues;
  std::atomic<int> done = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    queues.push_back(platform::dispatch::Queue::serial("writer-" + std::to_string(writer)));
    queues.back().async([defaults, writer, &done] {
      for (int i = 0; i < kWritesEach; ++i) {
        const auto key = "w" + std::to_string(writer);
        // Every fifth iteration sets a key of its own at once; the rest defer on the writer's key.
        if (i % 5 == 0) {
          defaults->set(key + ".immediate", i);
        } else {
          defaults->setDeferringWrite(key, i);
        }
      }
      ++done;
    });
  }
  // A sync call on a serial queue returns only after the async block ahead of it has finished.
  for (auto& queue : queues) queue.sync([] {});
  ASSERT_EQ(done, kWriters);

  const auto reread = relaunchedStandard();
  EXPECT_EQ(reread->dictionaryRepresentation(), defaults->dictionaryRepresentation());
  // The last write to "w0" is i = 49, which is a deferred one because 49 % 5 is 4.
  EXPECT_EQ(reread->integer("w0"), kWritesEach - 1);
}

}  // namespace
