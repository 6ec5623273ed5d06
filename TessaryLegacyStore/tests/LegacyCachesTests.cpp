/*
 * Checks that TessaryLegacyStoreModule::readCaches turns whatever is stored under kLegacyCachesKey
 * into compact JSON text, or else throws a platform::Error with a fixed message. It also checks
 * that the user defaults are the same after the read, even when the read fails. A table of
 * CachesCase rows drives one parameterized test. Each row stores its value with set() in fresh
 * application folders, then expectCachesAnswer compares the answer or the thrown error. A second
 * suite copies defaults files written by another program into the preferences folder, so it can
 * test stored text that set() itself would refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TessaryLegacyStoreModule.h"
#include "platform/PropertyList.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace tessary {
namespace {

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

struct CachesCase {
  std::string name;
  std::optional<Value> stored;  // nothing: no entry
  std::string json;             // what "readCaches" answers; empty when it fails
  std::string error;            // the failure's message
};

// Gives each instance the case's name as its suffix, so every name in the table must be unique and
// usable as a gtest parameter name.
std::string cachesCaseName(const ::testing::TestParamInfo<CachesCase>& info) {
  return info.param.name;
}

// Stored values that are not maps ("text", "list") answer "{}" just as "noEntry" does. Maps keep
// the key order given, and non-ASCII text stays unescaped, as "nested" shows. Failures name the
// path to the value, with dots for keys and [index] for list positions: in "dataInList" the Data
// is the second item, so the path is blobs[1].
const std::vector<CachesCase> kCachesCases = {
    {"noEntry", std::nullopt, "{}", ""},
    {"text", Value("cached"), "{}", ""},
    {"list", Value(Array{1, 2}), "{}", ""},
    {"emptyMap", Value(Dictionary{}), "{}", ""},
    {"nested",
     Value(Dictionary{
         {"user", Dictionary{{"name", "张三"}, {"age", 30}}},
         {"projects", Array{Dictionary{{"id", 7}, {"tags", Array{"a", "b"}}}, "plain"}},
         {"ratio", 0.5},
         {"offline", true},
     }),
     R"({"user":{"name":"张三","age":30},"projects":[{"id":7,"tags":["a","b"]},"plain"],)"
     R"("ratio":0.5,"offline":true})",
     ""},
    {"date", Value(Dictionary{{"user", Dictionary{{"seen", Date{1700000000}}}}}), "",
     "旧缓存无法转换为 JSON：storage_caches.user.seen 的值是日期"},
    {"dataInList", Value(Dictionary{{"blobs", Array{"ok", Data{1, 2}}}}), "",
     "旧缓存无法转换为 JSON：storage_caches.blobs[1] 的值是二进制数据"},
    {"notFinite", Value(Dictionary{{"ratio", std::numeric_limits<double>::infinity()}}), "",
     "旧缓存无法转换为 JSON：storage_caches.ratio 的值是无穷大或非数字"},
    {"textNotUTF8", Value(Dictionary{{"name", "caf\xE9"}}), "", "旧缓存无法转换为 UTF-8"},
    {"keyNotUTF8", Value(Dictionary{{"\xFF", "x"}}), "", "旧缓存无法转换为 UTF-8"},
};

// "readCaches" answers `json`, or, when `error` is not empty, fails with that message and code 1.
void expectCachesAnswer(const platform::UserDefaults& defaults, const std::string& json,
                        const std::string& error) {
  // An answer is compared as exact text, so spacing and key order matter.
  if (error.empty()) {
    EXPECT_EQ(TessaryLegacyStoreModule::readCaches(defaults), json);
    return;
  }
  try {
    // An answer where a failure was expected is reported with its text, so the log shows what came
    // back.
    const auto answered = TessaryLegacyStoreModule::readCaches(defaults);
    ADD_FAILURE() << "answered " << answered;
  } catch (const platform::Error& failure) {
    EXPECT_EQ(failure.domain(), "TessaryLegacyStore");
    EXPECT_EQ(failure.code(), 1);
    EXPECT_EQ(failure.localizedDescription(), error);
  }
}

// Each test gets its own TemporaryApplicationFolders, so the plist in its preferences folder
// starts empty.
class LegacyCachesTest : public ::testing::TestWithParam<CachesCase> {
 protected:
  platform::testing::TemporaryApplicationFolders folders_;
};

TEST_P(LegacyCachesTest, AnswersTheCachesAsCompactJsonOrFailsUnchanged) {
  platform::UserDefaults defaults(folders_.preferencesFolder() / "standard.plist");
  if (GetParam().stored) {
    // Text that is not UTF-8 never reaches the defaults: set() refuses it, so there is nothing
    // to read.
    if (!platform::isValidPropertyList(*GetParam().stored)) {
      // Cases that set() refuses end here, after checking that set() returned false.
      EXPECT_FALSE(defaults.set(kLegacyCachesKey, *GetParam().stored));
      return;
    }
    ASSERT_TRUE(defaults.set(kLegacyCachesKey, *GetParam().stored));
  }
  // Taken after storing, so the comparison after the read shows that readCaches wrote nothing
  // back, even when it threw.
  const auto before = defaults.dictionaryRepresentation();

  expectCachesAnswer(defaults, GetParam().json, GetParam().error);
  EXPECT_EQ(defaults.dictionaryRepresentation(), before);
}

INSTANTIATE_TEST_SUITE_P(StoredCaches, LegacyCachesTest, ::testing::ValuesIn(kCachesCases),
                         cachesCaseName);

// Defaults files another program wrote (scripts/make-plist-fixtures.py): the caches hold text
// that the defaults must hand over exactly as stored.
struct StoredFileCase {
  std::string name;
  std::string sample;
  std::string json;   // what "readCaches" answers; empty when it fails
  std::string error;  // the failure's message
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const StoredFileCase& c, std::ostream* out) {
  *out << c.name;
}

class LegacyCachesFromAnotherProgramTest : public ::testing::TestWithParam<StoredFileCase> {
 protected:
  platform::testing::TemporaryApplicationFolders folders_;
};

TEST_P(LegacyCachesFromAnotherProgramTest, HandsTheTextOverWholeOrRefusesIt) {
  const auto file = folders_.preferencesFolder() / "standard.plist";
  {
    // The sample is read in binary mode from the folder named by TESSARY_PROPERTY_LIST_SAMPLES, so
    // its bytes reach the defaults file unchanged.
    std::ifstream in(std::string(TESSARY_PROPERTY_LIST_SAMPLES) + "/" + GetParam().sample,
                     std::ios::binary);
    ASSERT_TRUE(in);
    // ofstream does not create folders, so the preferences folder is made before the whole sample
    // buffer is streamed into the file.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << in.rdbuf();
  }
  ::testing::internal::CaptureStderr();  // the defaults report what they cannot write back
  platform::UserDefaults defaults(file);
  (void)::testing::internal::GetCapturedStderr();
  // Confirms the sample was loaded before the caches are examined; a file that failed to load
  // would otherwise pass as an empty store.
  ASSERT_EQ(defaults.string("token"), "abc");

  expectCachesAnswer(defaults, GetParam().json, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, LegacyCachesFromAnotherProgramTest,
    ::testing::Values(StoredFileCase{"loneSurrogate", "defaults-text-with-lone-surrogate-binary",
                                     "", "旧缓存无法转换为 UTF-8"},
                      StoredFileCase{"zeroCharacter", "defaults-text-with-zero-binary",
                                     R"({"ascii":"a\u0000b","utf16":"é\u0000b"})", ""}),
    [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace tessary
