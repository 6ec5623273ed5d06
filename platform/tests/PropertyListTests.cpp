/*
 * Tests for reading and writing property lists in XML and binary form. Values are written with
 * writePropertyList and read back with readPropertyList, or raw bytes are handed to the reader.
 * The raw bytes come from hand-built binary files, hand-written XML, sample files on disk or
 * damaged output. The round-trip suite runs each case once per format. The reading tests check
 * that malformed, oversized, deeply nested or damaged input ends in an error or a partial result
 * with a report, never a crash or a hang. A last pair checks the error codes for files that are
 * missing or are folders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/testing/IntegerLimits.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Error;
using platform::PropertyListFormat;
using platform::Value;
using platform::testing::kInt64Max;
using platform::testing::kInt64Min;
using platform::testing::kUInt64Max;

namespace {

using namespace std::string_literals;

// Turns bytes into a string so they can be printed in failure messages and sliced with substr.
std::string text(const Data& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A failed write is recorded as a test failure rather than aborting. The empty Data returned then
// makes the read that follows fail too.
Data writePlist(const Value& value, PropertyListFormat format) {
  Error error;
  auto bytes = platform::writePropertyList(value, format, &error);
  EXPECT_TRUE(bytes) << error.localizedDescription();
  return bytes.value_or(Data{});
}

// A binary property list from raw objects; references and offsets are one byte wide.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint8_t top = 0) {
  // Offsets are positions in the whole output, so the eight-byte header counts. The first object
  // sits at offset 8.
  std::string out = "bplist00";
  std::vector<std::uint8_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<std::uint8_t>(out.size()));
    out += object;
  }
  // The offset table follows the last object, and its own position goes in the trailer's last
  // byte.
  const auto tableOffset = out.size();
  for (const auto offset : offsets) out += static_cast<char>(offset);
  // Trailer fields are big-endian, so setting only the last byte of a field gives a value below
  // 256. For example, three objects set trailer[15] to 3 and leave bytes 8 to 14 zero.
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(objects.size());
  trailer[23] = static_cast<char>(top);
  trailer[31] = static_cast<char>(tableOffset);
  return out + trailer;
}

// A property list another program wrote (scripts/make-plist-fixtures.py).
std::string sample(std::string_view name) {
  // The folder comes from the TESSARY_PROPERTY_LIST_SAMPLES macro. Files are opened in binary mode
  // so that bytes such as zero or line ends arrive unchanged.
  std::ifstream file(std::string(TESSARY_PROPERTY_LIST_SAMPLES) + "/" + std::string(name),
                     std::ios::binary);
  // A missing file records a failure and yields an empty string, which the caller's read then
  // rejects.
  EXPECT_TRUE(file) << name;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Built once as a function-local static and shared by several tests. It covers text that needs XML
// escaping, empty text and data, both int64 extremes, unsigned values above int64 max, reals with
// and without exact binary form, and empty and nested containers.
const Value& richValue() {
  static const Value value = Dictionary{
      {"text", "推送 ✓ <xml> & \"quotes\""},
      {"emptyText", ""},
      {"zero", 0},
      {"negative", -5},
      {"int64Min", kInt64Min},
      {"int64Max", kInt64Max},
      {"justAboveInt64Max", static_cast<std::uint64_t>(kInt64Max) + 1},
      {"uint64Max", kUInt64Max},
      {"real", -1234.5625},
      {"oneTenth", 0.1},
      {"true", true},
      {"false", false},
      {"data", Data{0, 1, 2, 0xFF, 0xFE}},
      {"emptyData", Data{}},
      {"date", Date{1797226486}},
      {"array", Array{1, "two", Array{}, Dictionary{}, Array{Array{3}}}},
      {"nested", Dictionary{{"inner", Dictionary{{"list", Array{true, -1, 2.5}}}}}},
  };
  return value;
}

// The instantiation at the end of the suite runs each TEST_P once with xml and once with binary.
class PropertyListRoundTrip : public ::testing::TestWithParam<PropertyListFormat> {};

TEST_P(PropertyListRoundTrip, EveryTypeReadsBackUnchanged) {
  const auto bytes = writePlist(richValue(), GetParam());
  Error error;
  PropertyListFormat detected{};
  // The third argument receives the format the reader detected, checked below against the one
  // written.
  const auto read = platform::readPropertyList(bytes, &error, &detected);
  ASSERT_TRUE(read) << error.localizedDescription();
  EXPECT_EQ(detected, GetParam());
  ASSERT_TRUE(read->isDictionary());
  // Order is not part of a property list: compare member by member, types included.
  EXPECT_EQ(read->asDictionary()->size(), richValue().asDictionary()->size());
  for (const auto& [key, expected] : *richValue().asDictionary()) {
    const auto* actual = (*read)[*key.asString()];
    ASSERT_NE(actual, nullptr) << *key.asString();
    EXPECT_EQ(*actual, expected) << *key.asString() << ": " << actual->debugDescription();
    // The type is checked apart from equality, so a value that compares equal but reads back as
    // another kind of value still fails.
    EXPECT_EQ(actual->type(), expected.type()) << *key.asString();
  }
}

TEST_P(PropertyListRoundTrip, SkipsKeysThatAreNotText) {
  // The keys 1 and 2.5 are not text. The writer drops them even inside an array within a
  // dictionary, and the write still succeeds.
  const Value value = Dictionary{{1, "one"}, {"kept", Array{Dictionary{{2.5, 1}, {"b", 2}}}}};
  const auto read = platform::readPropertyList(writePlist(value, GetParam()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Value(Dictionary{{"kept", Array{Dictionary{{"b", 2}}}}}));
  // Writing quietly drops such keys, yet the validity check still reports the value as not a valid
  // property list.
  EXPECT_FALSE(platform::isValidPropertyList(value));
}

TEST_P(PropertyListRoundTrip, RefusesValuesAPropertyListCannotCarry) {
  struct Case {
    const char* name;
    Value value;
  };
  // Each case must fail the write with kPropertyListWriteInvalidError. The explicit lengths keep
  // the zero byte inside the string, since a plain literal would end there.
  const std::vector<Case> cases = {
      {"null", Value()},
      {"nestedNull", Dictionary{{"a", Array{1, Value()}}}},
      {"zeroInText", Array{std::string("a\0b", 3)}},
      {"zeroInKey", Dictionary{{std::string("k\0", 2), 1}}},
  };
  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(platform::writePropertyList(c.value, GetParam(), &error)) << c.name;
    EXPECT_EQ(error.code(), platform::kPropertyListWriteInvalidError) << c.name;
    EXPECT_FALSE(platform::isValidPropertyList(c.value)) << c.name;
  }
}

TEST_P(PropertyListRoundTrip, KeyedArchiveReferences) {
  // References of every width read back as written, those beyond 32 bits included.
  const Value top = Dictionary{
      {"root", Dictionary{{"CF$UID", 1}}},
      {"widest", Dictionary{{"CF$UID", std::int64_t{0xFFFFFFFF}}}},
      {"beyond32Bits", Dictionary{{"CF$UID", std::int64_t{0x100000000}}}},
      {"uint64Max", Dictionary{{"CF$UID", kUInt64Max}}},
      {"negative", Dictionary{{"CF$UID", -1}}},
  };
  // The CF$UID dictionaries sit under $top beside an $objects array, and the whole of $top must
  // read back equal.
  const Value value = Dictionary{{"$top", top}, {"$objects", Array{"$null", "value"}}};
  const auto read = platform::readPropertyList(writePlist(value, GetParam()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*(*read)["$top"], top) << read->debugDescription();
}

INSTANTIATE_TEST_SUITE_P(BothFormats, PropertyListRoundTrip,
                         ::testing::Values(PropertyListFormat::xml, PropertyListFormat::binary),
                         [](const auto& testInfo) {
                           // Gives the instances readable suffixes instead of numeric indices.
                           return testInfo.param == PropertyListFormat::xml ? "xml" : "binary";
                         });

TEST(PropertyListDates, BinaryKeepsTheExactTimeOnBothSidesOf2001) {
  // 978307200 is 2001-01-01 in seconds since 1970, the epoch binary dates count from. The
  // fractional values on either side must survive conversion exactly, which is why EXPECT_EQ is
  // used, not a tolerance.
  const std::vector<double> times = {0,           978307200,     978307199.5,    978307200.25,
                                     -1e9 + 0.25, 1797226486.75, 7258118400.125, -2208988800.5};
  for (const double seconds : times) {
    const auto read =
        platform::readPropertyList(writePlist(Date{seconds}, PropertyListFormat::binary));
    ASSERT_TRUE(read && read->isDate()) << seconds;
    EXPECT_EQ(read->asDate()->secondsSince1970, seconds);
  }
}

TEST(PropertyListDates, XmlRefusesADateItCannotSpellOutWhichBinaryKeeps) {
  // A date this far out, or NaN, cannot be written as XML date text, so the XML write fails while
  // the binary write keeps it.
  for (const double seconds : {1e15, -1e15, std::numeric_limits<double>::quiet_NaN()}) {
    const Value value = Array{Date{seconds}};
    Error error;
    EXPECT_FALSE(platform::writePropertyList(value, PropertyListFormat::xml, &error)) << seconds;
    EXPECT_EQ(error.code(), platform::kPropertyListWriteInvalidError) << seconds;
    const auto binary = platform::readPropertyList(writePlist(value, PropertyListFormat::binary));
    ASSERT_TRUE(binary && binary->asArray() && (*binary->asArray())[0].asDate()) << seconds;
    const double read = (*binary->asArray())[0].asDate()->secondsSince1970;
    // NaN never equals itself, so two NaNs are accepted by checking both with isnan.
    EXPECT_TRUE(read == seconds || (std::isnan(read) && std::isnan(seconds))) << seconds;
  }
}

TEST(PropertyListDates, XmlKeepsWholeSeconds) {
  // XML keeps only whole seconds: 1797226486.75 reads back as 1797226486, while whole values are
  // unchanged.
  const std::vector<std::pair<double, double>> times = {
      {1797226486.75, 1797226486}, {0, 0}, {7258118400, 7258118400}, {978307200, 978307200}};
  for (const auto& [seconds, expected] : times) {
    const auto bytes = writePlist(Date{seconds}, PropertyListFormat::xml);
    const auto read = platform::readPropertyList(bytes);
    ASSERT_TRUE(read && read->isDate()) << text(bytes);
    EXPECT_EQ(read->asDate()->secondsSince1970, expected) << text(bytes);
  }
}

TEST(PropertyListReading, ReadsHandWrittenXml) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.tessary.app</string>
	<key>Count</key>
	<integer>-3</integer>
	<key>Big</key>
	<integer>18446744073709551615</integer>
	<key>Ratio</key>
	<real>0.5</real>
	<key>On</key>
	<true/>
	<key>When</key>
	<date>2001-01-01T00:00:10Z</date>
	<key>Bytes</key>
	<data>AAEC</data>
	<key>Escaped</key>
	<string>&lt;a&gt; &amp; b</string>
</dict>
</plist>
)";
  PropertyListFormat format{};
  // A null error pointer is accepted; only the detected format is asked for.
  const auto read = platform::readPropertyList(xml, nullptr, &format);
  ASSERT_TRUE(read);
  EXPECT_EQ(format, PropertyListFormat::xml);
  // The date ten seconds past 2001-01-01 is 978307200 + 10 = 978307210. The base64 AAEC decodes to
  // bytes 0, 1, 2, and 18446744073709551615 reads as kUInt64Max.
  EXPECT_EQ(*read, Value(Dictionary{{"CFBundleIdentifier", "com.tessary.app"},
                                    {"Count", -3},
                                    {"Big", kUInt64Max},
                                    {"Ratio", 0.5},
                                    {"On", true},
                                    {"When", Date{978307210}},
                                    {"Bytes", Data{0, 1, 2}},
                                    {"Escaped", "<a> & b"}}));
}

TEST(PropertyListReading, RejectsMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"garbage", "this is not a property list"},
      {"json", R"({"a":1})"},
      {"binaryHeaderOnly", "bplist00"},
      {"unclosedXml", "<plist><dict><key>a</key><string>b"},
      {"zeroByteInXml", "<plist><string>a\0b</string></plist>"s},
      {"zeroInUtf16Key", binaryPlist({"\xD1\x01\x02", "\x62\x00\x61\x00\x00"s, "\x51x"})},
      {"selfReference", binaryPlist({"\xA1\x00"})},
      {"referenceOutOfRange", binaryPlist({"\xA1\x05"})},
      {"offsetOutOfRange", binaryPlist({"\x09"}).replace(9, 1, "\x7F")},
      {"containerPastTheEnd", binaryPlist({"\xAF\x10\xFF"})},
  };
  // Nested past the limit, in both formats.
  std::string deepXml = "<plist>";
  // The loop runs kPropertyListMaximumDepth + 2 times, so the arrays nest two levels past the
  // limit.
  for (std::size_t i = 0; i <= platform::kPropertyListMaximumDepth + 1; ++i) deepXml += "<array>";
  for (std::size_t i = 0; i <= platform::kPropertyListMaximumDepth + 1; ++i) deepXml += "</array>";
  cases.push_back({"deepXml", deepXml + "</plist>"});

  for (const auto& c : cases) {
    Error error;
    // Every case must fail in the property list domain with the corrupt-read code and a non-empty
    // message.
    EXPECT_FALSE(platform::readPropertyList(c.bytes, &error)) << c.name;
    EXPECT_EQ(error.domain(), platform::kPropertyListErrorDomain) << c.name;
    EXPECT_EQ(error.code(), platform::kPropertyListReadCorruptError) << c.name;
    EXPECT_FALSE(error.localizedDescription().empty()) << c.name;
  }
}

TEST(PropertyListReading, RefusesBinaryFilesThatExpandExponentially) {
  // 60 arrays, each holding the next one twice: 200 bytes that would expand to 2^60 nodes.
  std::vector<std::string> objects;
  for (int i = 0; i < 60; ++i) {
    // Array i refers to object i + 1 twice. With 60 arrays plus the final string, the file has 61
    // objects, all referenced by one-byte indices.
    objects.push_back(std::string{'\xA2', static_cast<char>(i + 1), static_cast<char>(i + 1)});
  }
  objects.push_back("\x51x");
  const auto bomb = binaryPlist(objects);
  Error error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::readPropertyList(bomb, &error));
  // A reader that expanded shared objects would not finish within this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(error.localizedDescription().find("too many objects"), std::string::npos)
      << error.localizedDescription();

  // The same shape kept small is a fine file: shared objects are allowed.
  objects.erase(objects.begin(), objects.begin() + 55);
  for (std::size_t i = 0; i < objects.size() - 1; ++i) {
    // After the erase, the array once at index 55 is at 0 and must refer to 1. This gives five
    // levels and 2^5 leaves, which must read.
    objects[i] = std::string{'\xA2', static_cast<char>(i + 1), static_cast<char>(i + 1)};
  }
  const auto shared = platform::readPropertyList(binaryPlist(objects));
  ASSERT_TRUE(shared);
}

TEST(PropertyListReading, RefusesBinaryNestingPastTheLimit) {
  // Two-byte references and offsets would be needed past 255 objects; this builds them by hand.
  const std::size_t depth = platform::kPropertyListMaximumDepth + 2;
  std::string out = "bplist00";
  std::vector<std::uint16_t> offsets;
  for (std::size_t i = 0; i < depth; ++i) {
    offsets.push_back(static_cast<std::uint16_t>(out.size()));
    out += '\xA1';
    // Each reference is written as two big-endian bytes, high byte first.
    out += static_cast<char>((i + 1) >> 8);
    out += static_cast<char>((i + 1) & 0xFF);
  }
  offsets.push_back(static_cast<std::uint16_t>(out.size()));
  out += "\x51x";
  const auto tableOffset = out.size();
  for (const auto offset : offsets) {
    out += static_cast<char>(offset >> 8);
    out += static_cast<char>(offset & 0xFF);
  }
  std::string trailer(32, '\0');
  // Offsets and references are two bytes wide. The object count goes in bytes 14 and 15, and the
  // table offset in the low three bytes of its field.
  trailer[6] = 2;
  trailer[7] = 2;
  trailer[14] = static_cast<char>(offsets.size() >> 8);
  trailer[15] = static_cast<char>(offsets.size() & 0xFF);
  trailer[29] = static_cast<char>(tableOffset >> 16);
  trailer[30] = static_cast<char>((tableOffset >> 8) & 0xFF);
  trailer[31] = static_cast<char>(tableOffset & 0xFF);
  Error error;
  EXPECT_FALSE(platform::readPropertyList(out + trailer, &error));
  EXPECT_NE(error.localizedDescription().find("nested deeper"), std::string::npos)
      << error.localizedDescription();
}

TEST(PropertyListReading, TextReadsExactlyAsStored) {
  struct Case {
    const char* name;
    std::string object;  // a binary string object
    std::string text;
  };
  const std::vector<Case> cases = {
      {"zeroInAscii",
       "\x53"
       "a\0b"s,
       "a\0b"s},
      {"zeroInUtf16", "\x63\0\xE9\0\0\0b"s, "\xC3\xA9\0b"s},
      {"surrogatePair", "\x62\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {"loneHighSurrogate", "\x63\0a\xD8\x00\0b"s,
       "a\xED\xA0\x80"
       "b"},
      {"loneLowSurrogateAtTheEnd", "\x62\0a\xDC\x00"s, "a\xED\xB0\x80"},
      {"highSurrogateBeforeALetter", "\x62\xDB\xFF\0z"s, "\xED\xAF\xBFz"},
  };
  for (const auto& c : cases) {
    // Each string is read twice. First it is the only element of an array, which must give the
    // expected UTF-8 exactly, zero bytes and lone surrogates included.
    const auto read = platform::readPropertyList(binaryPlist({"\xA1\x01", c.object}));
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, Value(Array{c.text})) << c.name;
    // The same text as a key, where a zero character is refused.
    const auto asKey = platform::readPropertyList(binaryPlist({"\xD1\x01\x02", c.object, "\x09"}));
    if (c.text.find('\0') == std::string::npos) {
      ASSERT_TRUE(asKey) << c.name;
      EXPECT_EQ(*asKey, Value(Dictionary{{c.text, true}})) << c.name;
    } else {
      EXPECT_FALSE(asKey) << c.name;
    }
  }
  // A lone surrogate cannot pass for text that converts, in either format.
  EXPECT_FALSE(
      platform::text::isValidUTF8("a\xED\xA0\x80"
                                  "b"));
  // An XML character reference to a lone surrogate yields the same three bytes as the binary
  // reader.
  EXPECT_EQ(platform::readPropertyList("<plist><string>a&#xD800;b</string></plist>"s),
            Value("a\xED\xA0\x80"
                  "b"));
}

TEST(PropertyListReading, AnUnreadableEntryCostsThatEntryAloneWhenTheCallerTakesAReport) {
  struct Case {
    const char* sample;
    std::size_t entries;  // read, these among them:
    Dictionary readable;
    std::vector<std::pair<std::string, std::string>> skipped;  // key, part of the reason
  };
  const std::vector<Case> cases = {
      {"defaults-unreadable-entries-binary",
       3,
       Dictionary{{"PulvaneSDK.DeviceToken", "abc"},
                  {"storage_caches", Dictionary{{"user", Dictionary{{"name", "张三"}}}}},
                  {"PulvaneSDK.BadgeCount", 3}},
       {{"nested", "nested deeper"}, {"bad\0key"s, "zero character"}}},
      {"defaults-unreadable-entry-xml",
       2,
       Dictionary{{"token", "abc"}, {"count", 3}},
       {{"nested", "nested deeper"}}},
      // One object, shared: within the limit under one key, past it under the other.
      {"shared-object-deep-and-shallow-binary", 1, Dictionary{}, {{"deep", "nested deeper"}}},
  };
  for (const auto& c : cases) {
    const auto bytes = sample(c.sample);
    // Without a skipped-entry report, any unreadable entry fails the whole read.
    EXPECT_FALSE(platform::readPropertyList(bytes)) << c.sample << ": refused without a report";

    std::vector<platform::PropertyListSkippedEntry> skipped;
    // With a report, the top dictionary comes back without the bad entries, and each one is listed
    // with its key and a reason.
    const auto read = platform::readPropertyList(bytes, nullptr, nullptr, &skipped);
    ASSERT_TRUE(read) << c.sample;
    const auto* entries = read->asDictionary();
    ASSERT_TRUE(entries) << c.sample;
    for (const auto& [key, value] : c.readable) {
      const auto* found = entries->find(key);
      ASSERT_TRUE(found) << c.sample << ": " << key.debugDescription();
      EXPECT_EQ(*found, value) << c.sample;
    }
    // Only the entries read are counted; the skipped ones appear in the report instead.
    EXPECT_EQ(entries->size(), c.entries) << c.sample;
    ASSERT_EQ(skipped.size(), c.skipped.size()) << c.sample;
    for (std::size_t i = 0; i < skipped.size(); ++i) {
      // Skipped entries must appear in the order given, with the reason containing the expected
      // phrase.
      EXPECT_EQ(skipped[i].key, c.skipped[i].first) << c.sample;
      EXPECT_NE(skipped[i].reason.find(c.skipped[i].second), std::string::npos)
          << c.sample << ": " << skipped[i].reason;
    }
  }
  // The shared object reads in full where it is within the limit.
  std::vector<platform::PropertyListSkippedEntry> skipped;
  const auto shared = platform::readPropertyList(sample("shared-object-deep-and-shallow-binary"),
                                                 nullptr, nullptr, &skipped);
  ASSERT_TRUE(shared && shared->asDictionary());
  // Under "shallow" the object must unfold 500 levels of one-element arrays down to "bottom",
  // although the same object was skipped under "deep".
  const Value* level = shared->asDictionary()->find(std::string_view("shallow"));
  for (int depth = 0; depth < 500; ++depth) {
    ASSERT_TRUE(level && level->asArray() && level->asArray()->size() == 1) << depth;
    level = &level->asArray()->front();
  }
  EXPECT_EQ(*level, Value("bottom"));
}

TEST(PropertyListReading, SurvivesTruncationAndDamageAnywhere) {
  const auto binary = text(writePlist(richValue(), PropertyListFormat::binary));
  std::vector<platform::PropertyListSkippedEntry> skipped;
  // Every strict prefix of the binary output must fail, with or without a report.
  for (std::size_t length = 0; length < binary.size(); ++length) {
    const auto cut = std::string_view(binary).substr(0, length);
    EXPECT_FALSE(platform::readPropertyList(cut)) << "binary cut at " << length;
    EXPECT_FALSE(platform::readPropertyList(cut, nullptr, nullptr, &skipped))
        << "binary cut at " << length;
  }
  const auto xml = text(writePlist(richValue(), PropertyListFormat::xml));
  const auto closing = xml.find("</dict>");
  // XML prefixes are cut only up to the closing tag of the top dictionary.
  for (std::size_t length = 0; length < closing; ++length) {
    EXPECT_FALSE(platform::readPropertyList(std::string_view(xml).substr(0, length)))
        << "xml cut at " << length;
  }
  // Random damage must end in a value or an error, never a crash.
  std::mt19937 random(20240611);
  for (const auto* original : {&binary, &xml}) {
    for (int round = 0; round < 3000; ++round) {
      auto damaged = *original;
      // Between one and four bytes are overwritten in each round, at random positions with random
      // values.
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int flip = 0; flip < flips; ++flip) {
        damaged[random() % damaged.size()] = static_cast<char>(random());
      }
      (void)platform::readPropertyList(damaged);
      (void)platform::readPropertyList(damaged, nullptr, nullptr, &skipped);
    }
  }
}

TEST(PropertyListFiles, AMissingFileSaysSo) {
  Error error;
  EXPECT_FALSE(platform::readPropertyListFile("/nonexistent/folder/file.plist", &error));
  // A path that does not exist must map to the no-such-file code.
  EXPECT_EQ(error.code(), platform::kFileReadNoSuchFileError);
}

TEST(PropertyListFiles, AFolderIsAnUnreadableFileNotAnException) {
  Error error;
  // The temporary folder exists but is not a file. Reading it must report the unknown read error
  // rather than throw.
  EXPECT_FALSE(platform::readPropertyListFile(std::filesystem::temp_directory_path(), &error));
  EXPECT_EQ(error.code(), platform::kFileReadUnknownError);
}

}  // namespace
