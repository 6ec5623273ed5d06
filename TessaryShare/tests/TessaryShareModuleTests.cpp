/*
 * Checks TessaryShareModule as scripts see it: writeSettings, reached through requireNativeModule,
 * returns synchronously, gives back nothing on success and throws errors that carry domain, code
 * and message. Each test builds a runtime holding only the share module, plus a ShareFolders.
 * ShareFolders entitles the application group and reads back the group's defaults file and
 * archives as another program would.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "ShareTestSupport.h"
#include "TessaryShareModule.h"
#include "script/ScriptTestSupport.h"

namespace tessary {
namespace {

using platform::Value;
using platform::script::ScriptRuntime;
using platform::script::testing::evaluate;
using platform::script::testing::recordedField;
using testing::Settings;
using testing::ShareFolders;

// Scripts call "writeSettings" and answer {ok} or what they caught: {domain, code, message}.
class TessaryShareModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = ScriptRuntime::make(
        {std::nullopt,
         {platform::script::ModuleClass::of<TessaryShareModule>("TessaryShareModule")}});
    runtime_->start();
  }
  void TearDown() override {
    if (runtime_) runtime_->invalidate();
  }

  // Runs writeSettings with the settings given as a script object literal.
  Value write(const std::string& settings) {
    // The settings text is spliced into the script between the call's parentheses, so it must be a
    // valid script expression. The try/catch turns a thrown error into a plain object, so
    // result.exception only signals a script that failed to run.
    const auto result = evaluate(*runtime_, R"JS(
      (() => {
        try {
          const value = requireNativeModule('TessaryShare').writeSettings()JS" +
                                                settings + R"JS();
          return { ok: true, undefined: value === undefined || value === null };
        } catch (e) {
          return { ok: false, domain: e.domain, code: e.code, message: e.message };
        }
      })()
    )JS");
    // gtest streams the message only when the expectation fails, that is, only when an exception
    // is present to dereference.
    EXPECT_FALSE(result.exception) << result.exception->message;
    return result.value;
  }

  // Members are constructed before SetUp runs, so the group is already entitled when the runtime
  // starts.
  ShareFolders share_;
  std::shared_ptr<ScriptRuntime> runtime_;
};

TEST_F(TessaryShareModuleTest, ScriptsWriteTheSettingsForTheShareExtension) {
  // "theme" is not an allowed key, so only language and chatList reach both places.
  const auto written = write("{ language: 'zh-Hans', theme: 'dark', chatList: '[]' }");
  EXPECT_EQ(recordedField(written, "ok"), Value(true));
  EXPECT_EQ(recordedField(written, "undefined"), Value(true));
  const Settings expected = {{"language", "zh-Hans"}, {"chatList", "[]"}};
  EXPECT_EQ(share_.storedDefaults(), expected);
  EXPECT_EQ(share_.storedArchives(), expected);
}

TEST_F(TessaryShareModuleTest, AMissingEntitlementThrowsIntoTheScript) {
  share_.entitle(false);
  const auto thrown = write("{ language: 'en' }");
  EXPECT_EQ(recordedField(thrown, "ok"), Value(false));
  EXPECT_EQ(recordedField(thrown, "domain"), Value("TessaryShare"));
  EXPECT_EQ(recordedField(thrown, "code"), Value(1));
  EXPECT_EQ(recordedField(thrown, "message"),
            Value("无法打开分享 App Group，请检查签名和 entitlement"));
}

TEST_F(TessaryShareModuleTest, AFailureHalfWayThrowsTheFileSystemsErrorIntoTheScript) {
  // A folder standing at the upLoadUrl archive path makes that archive write fail with EISDIR. The
  // script receives the file system's error, not one of the module's own. The defaults already
  // hold language and upLoadUrl, while fileUpLoadUrl, given after them, is absent.
  std::filesystem::create_directories(share_.shareFolder() / "upLoadUrl.archive");
  const auto thrown =
      write("{ language: 'en', upLoadUrl: 'https://u', fileUpLoadUrl: 'https://f' }");
  EXPECT_EQ(recordedField(thrown, "ok"), Value(false));
  EXPECT_EQ(recordedField(thrown, "domain"), Value("NSPOSIXErrorDomain"));
  EXPECT_EQ(recordedField(thrown, "code"), Value(EISDIR));
  EXPECT_EQ(share_.storedDefaults(), (Settings{{"language", "en"}, {"upLoadUrl", "https://u"}}));
}

}  // namespace
}  // namespace tessary
