/*
 * Calls TessaryShareModule::writeSettings directly and checks, through ShareFolders, what lands in
 * the group's user defaults file and in the share folder's archives. A table of WriteCase rows
 * covers which keys get written. Failure tests arrange the disk so that one step fails, then check
 * the error thrown and what was written before it. They follow the order of the call: value types
 * first, then the container and share folder, then each setting in the defaults and its archive,
 * then the sync of the defaults.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ShareTestSupport.h"
#include "TessaryShareModule.h"

namespace tessary {
namespace {

using platform::Dictionary;
using platform::Value;
using testing::Settings;
using testing::ShareFolders;

struct WriteCase {
  std::string name;
  Dictionary settings;
  // Compared against both storedDefaults and storedArchives.
  Settings written;  // in the user defaults and as archives alike
};

std::string caseName(const ::testing::TestParamInfo<WriteCase>& info) {
  return info.param.name;
}

// "emptyMap" writes nothing but still creates the share folder. "keysDifferingInCase" writes
// nothing, since keys must match exactly. "allFourKeys" shows that empty text, non-ASCII text and
// a URL with ? and & are all written unchanged.
const std::vector<WriteCase> kCases = {
    {"emptyMap", {}, {}},
    {"languageAndAnUnknownKey",
     {{"language", "zh-Hans"}, {"theme", "dark"}},
     {{"language", "zh-Hans"}}},
    {"keysDifferingInCase",
     {{"Language", "en"}, {"uploadUrl", "https://a"}, {"FILEUPLOADURL", "https://b"}},
     {}},
    {"allFourKeys",
     {{"language", "简体中文"},
      {"chatList", R"([{"id":1,"name":"项目组"}])"},
      {"upLoadUrl", "https://upload.example.com/api?x=1&y=2"},
      {"fileUpLoadUrl", ""}},
     {{"language", "简体中文"},
      {"chatList", R"([{"id":1,"name":"项目组"}])"},
      {"upLoadUrl", "https://upload.example.com/api?x=1&y=2"},
      {"fileUpLoadUrl", ""}}},
};

class WriteSettingsTest : public ::testing::TestWithParam<WriteCase> {
 protected:
  ShareFolders share_;
};

TEST_P(WriteSettingsTest, WritesTheAllowedSettingsToBothPlaces) {
  TessaryShareModule::writeSettings(GetParam().settings);
  EXPECT_TRUE(std::filesystem::is_directory(share_.shareFolder()));
  EXPECT_EQ(share_.storedDefaults(), GetParam().written);
  EXPECT_EQ(share_.storedArchives(), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Settings, WriteSettingsTest, ::testing::ValuesIn(kCases), caseName);

class WriteSettingsFailureTest : public ::testing::Test {
 protected:
  // The platform::Error that writeSettings throws, or a marker error when it throws none.
  platform::Error failureOf(const Dictionary& settings) {
    // Turns a throw into a returned value. A call that throws nothing yields a marker with domain
    // "<no error>" and code 0, so the expectations on it fail instead of the test crashing.
    try {
      TessaryShareModule::writeSettings(settings);
    } catch (const platform::Error& error) {
      return error;
    }
    return platform::Error("<no error>", 0);
  }

  ShareFolders share_;
};

// The second call replaces language in both places and leaves chatList from the first call
// untouched.
TEST_F(WriteSettingsFailureTest, ASecondCallOverwritesItsKeysAndKeepsTheOthers) {
  TessaryShareModule::writeSettings({{"language", "en"}, {"chatList", "[1]"}});
  TessaryShareModule::writeSettings({{"language", "zh-Hans"}, {"upLoadUrl", "https://u"}});
  const Settings expected = {
      {"language", "zh-Hans"}, {"chatList", "[1]"}, {"upLoadUrl", "https://u"}};
  EXPECT_EQ(share_.storedDefaults(), expected);
  EXPECT_EQ(share_.storedArchives(), expected);
}

// Without the entitlement, writeSettings throws the module's error before it creates anything, so
// even the container never appears.
TEST_F(WriteSettingsFailureTest, WithoutTheEntitlementThereIsNoContainerAndNothingIsWritten) {
  share_.entitle(false);
  EXPECT_THROW(TessaryShareModule::shareDirectoryURL(), platform::Error);
  const auto error = failureOf({{"language", "en"}});
  EXPECT_EQ(error.domain(), "TessaryShare");
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "无法打开分享 App Group，请检查签名和 entitlement");
  EXPECT_FALSE(std::filesystem::exists(share_.container()));
}

TEST_F(WriteSettingsFailureTest, AShareFolderThatCannotBeCreatedEndsTheCallBeforeWriting) {
  std::filesystem::create_directories(share_.container());
  // A file at the share folder's path makes creating the folder fail. The folder is made before
  // any setting is set, so the defaults stay empty.
  std::ofstream(share_.shareFolder()) << "a file in the way";
  const auto error = failureOf({{"language", "en"}});
  EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(share_.storedDefaults(), Settings{});
  EXPECT_FALSE(std::filesystem::is_directory(share_.shareFolder()));
}

// The archive of the second setting cannot be written (a folder stands at its path): the first
// setting is written in both places, the second only in the user defaults, the third nowhere.
TEST_F(WriteSettingsFailureTest, AFailedArchiveKeepsWhatWasWrittenBeforeIt) {
  // A folder at this archive path fails the second archive write with EISDIR.
  std::filesystem::create_directories(share_.shareFolder() / "chatList.archive");
  const auto error =
      failureOf({{"language", "en"}, {"chatList", "[2]"}, {"upLoadUrl", "https://u"}});
  EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(error.code(), EISDIR);
  // The error's message names the file it could not write.
  EXPECT_NE(error.localizedDescription().find("chatList.archive"), std::string::npos);

  EXPECT_EQ(share_.storedDefaults(), (Settings{{"language", "en"}, {"chatList", "[2]"}}));
  // The folder is removed first, because storedArchives would otherwise read it as an archive.
  std::filesystem::remove(share_.shareFolder() / "chatList.archive");
  EXPECT_EQ(share_.storedArchives(), (Settings{{"language", "en"}}));
}

TEST_F(WriteSettingsFailureTest, ValuesThatAreNotTextRefuseTheWholeCall) {
  // Every value's type is checked before anything is created. The integer 3 therefore refuses the
  // call, language included, and the container never appears.
  const auto error = failureOf({{"language", "en"}, {"chatList", 3}});
  EXPECT_EQ(error.domain(), "TessaryShare");
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "设置 “chatList” 的值必须是字符串");
  EXPECT_FALSE(std::filesystem::exists(share_.container()));
}

// A script string may hold U+0000, which a property list cannot carry.
TEST_F(WriteSettingsFailureTest, TextAPropertyListCannotHoldIsRefused) {
  // The explicit length 7 keeps the zero character, where construction from a plain char pointer
  // would stop at it. Such text is refused before it is set, so neither place gets anything.
  const auto error = failureOf({{"language", std::string("zh\0Hans", 7)}});
  EXPECT_EQ(error.domain(), "TessaryShare");
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "设置 “language” 无法保存");
  EXPECT_EQ(share_.storedDefaults(), Settings{});
  EXPECT_EQ(share_.storedArchives(), Settings{});
}

TEST_F(WriteSettingsFailureTest, UserDefaultsThatCannotReachTheDiskAreReported) {
  // A folder where the defaults file belongs: every write of it fails.
  std::filesystem::create_directories(share_.defaultsFile());
  ::testing::internal::CaptureStderr();
  // Stderr is captured because the defaults report their failed writes there.
  const auto error = failureOf({{"language", "en"}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.domain(), "TessaryShare");
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "分享设置无法写入 App Group 的 UserDefaults");
  // The sync of the defaults runs after the loop, so the archive is already written when the call
  // fails.
  EXPECT_EQ(share_.storedArchives(), (Settings{{"language", "en"}}));
}

}  // namespace
}  // namespace tessary
