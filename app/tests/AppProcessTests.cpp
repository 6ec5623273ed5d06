// The built application as a separate process: start-up order, how it ends on SIGTERM and
// SIGINT, and what it says about a bad bundle, bundle folder or command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

#include "AppProcess.h"
#include "TestBundle.h"
#include "platform/UserDefaults.h"

namespace tessary::app::testing {
namespace {

bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sockaddr_in wants the port and address in network byte order, hence htons and htonl on the
  // host values.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// `name` serves as the test name suffix and as the word the application prints in "received
// <name>: terminating the application", so it must match the signal's spelling in that message.
struct SignalCase {
  std::string name;
  int signal;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const SignalCase& value, std::ostream* out) {
  *out << value.name;
}

class StartUpTest : public ::testing::TestWithParam<SignalCase> {};

// The start-up order is checked by comparing line indices. waitForLine gives a position in the one
// list that holds both streams, so started < entry < listening means the lines came in that order.
TEST_P(StartUpTest, RunsTheScriptInOrderThenTerminatesCleanly) {
  TestBundle bundle;
  const auto run = runWithWebServerOnFreePort(TESSARY_APP_EXECUTABLE, bundle);
  AppProcess& app = *run.process;
  const int port = run.port;

  const auto started = app.waitForLine("Tessary script started");
  const auto entry = app.waitForLine("entry \"main\" running in root 1");
  const auto listening = run.listening;
  // Asserted before the optionals are dereferenced below; the transcript is attached so a failure
  // shows what the application did say.
  ASSERT_TRUE(started && entry && listening) << app.transcript();
  EXPECT_LT(*started, *entry);
  EXPECT_LT(*entry, *listening);
  // Reaching the port shows the server really bound it, not just printed that it listens.
  EXPECT_TRUE(acceptsConnections(port));

  app.signal(GetParam().signal);
  // Exit status 0 means the application handled the signal and returned normally. If the signal
  // had killed it, waitForExit would give -(signal).
  EXPECT_EQ(app.waitForExit(), 0) << app.transcript();
  EXPECT_TRUE(app.waitForLine("received " + GetParam().name + ": terminating the application"))
      << app.transcript();
  // The web server went with the script runtime.
  EXPECT_FALSE(acceptsConnections(port));
}

// The name generator turns each case's `name` into the test name, so the runs show as .../SIGTERM
// and .../SIGINT.
INSTANTIATE_TEST_SUITE_P(Signals, StartUpTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGINT", SIGINT}),
                         [](const ::testing::TestParamInfo<SignalCase>& param) {
                           return param.param.name;
                         });

// Legacy caches are written into the application's own defaults file before it starts. The
// expected JSON lists the keys in the order they were set. The share settings end up in the
// application group's container.
TEST(AppModulesTest, ScriptReadsTheLegacyCachesAndWritesTheShareSettings) {
  TestBundle bundle;
  // The example script gets a port from freeLoopbackPort. This test does not go through
  // runWithWebServerOnFreePort, so it has no retry if another process takes that port first.
  bundle.useExampleScript(TestBundle::settings(freeLoopbackPort()));
  platform::UserDefaults(bundle.dataFolder() / "Preferences" / "com.tessary.app.plist")
      .set("storage_caches", platform::Dictionary{{"token", "abc"}, {"projects", 3}});
  AppProcess app(TESSARY_APP_EXECUTABLE, bundle.arguments());
  EXPECT_TRUE(app.waitForLine(R"(legacy caches: {"token":"abc","projects":3})"))
      << app.transcript();
  EXPECT_TRUE(app.waitForLine("share settings written: language, upLoadUrl")) << app.transcript();
  app.signal(SIGTERM);
  // The files are inspected only after the process has exited with 0, so nothing is still writing
  // them.
  ASSERT_EQ(app.waitForExit(), 0) << app.transcript();

  // The group container lies under the data folder and is named by the same group identifier that
  // the modules provider lists in its entitlements.
  const auto group = bundle.dataFolder() / "Shared" / "AppGroup" / "group.com.tessary.app";
  EXPECT_TRUE(std::filesystem::exists(group / "share" / "language.archive"));
  platform::UserDefaults groupDefaults(group / "Library" / "Preferences" /
                                       "group.com.tessary.app.plist");
  EXPECT_EQ(groupDefaults.string("language"), "zh-Hans");
  EXPECT_EQ(groupDefaults.string("upLoadUrl"), "https://example.test/up");
}

// Standard defaults that an earlier version of the application or another program wrote
// (scripts/make-plist-fixtures.py), met by the example script's start: push "configure" writes
// the defaults, "readCaches" reads the legacy caches.
struct StoredDefaultsCase {
  // File name of the stored-defaults sample under TESSARY_PROPERTY_LIST_SAMPLES.
  std::string name;
  std::string sample;
  std::string cachesLine;                // what the script says about the legacy caches
  platform::Dictionary keptAfterTheRun;  // among the defaults after the run
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const StoredDefaultsCase& value, std::ostream* out) {
  *out << value.name;
}

// One run for each stored-defaults sample.
class StoredDefaultsTest : public ::testing::TestWithParam<StoredDefaultsCase> {};

TEST_P(StoredDefaultsTest, ConfigureKeepsWhatItCannotReadAndReadCachesNeverAltersText) {
  TestBundle bundle;
  bundle.useExampleScript(TestBundle::settings(freeLoopbackPort()));
  const auto file = bundle.dataFolder() / "Preferences" / "com.tessary.app.plist";
  const auto original =
      TestBundle::readFile(std::string(TESSARY_PROPERTY_LIST_SAMPLES) + "/" + GetParam().sample);
  // An empty read would make the byte comparison below meaningless, so the test stops here.
  ASSERT_FALSE(original.empty());
  // The Preferences folder may not exist yet in a new data folder.
  std::filesystem::create_directories(file.parent_path());
  // Binary mode copies the bytes exactly. The temporary stream is closed at the end of this
  // statement, before the application starts and reads the file.
  std::ofstream(file, std::ios::binary)
      .write(original.data(), static_cast<std::streamsize>(original.size()));

  AppProcess app(TESSARY_APP_EXECUTABLE, bundle.arguments());
  EXPECT_TRUE(app.waitForLine(GetParam().cachesLine)) << app.transcript();
  EXPECT_TRUE(app.waitForLine("push configured for test-app")) << app.transcript();
  app.signal(SIGTERM);
  ASSERT_EQ(app.waitForExit(), 0) << app.transcript();

  // The path's `+=` appends ".original" to the file name itself, where `/` would add a path
  // separator.
  auto aside = file;
  aside += ".original";
  // The kept original must match the sample byte for byte.
  EXPECT_EQ(TestBundle::readFile(aside), original);
  // The whole transcript is searched because the message holds two full paths that change with
  // each run's folders.
  EXPECT_NE(
      app.transcript().find("kept the original of " + file.string() + " as " + aside.string()),
      std::string::npos)
      << app.transcript();
  platform::UserDefaults after(file);
  // Each expected entry is compared with what the defaults hold after the run; the key is added to
  // the failure message.
  for (const auto& [key, value] : GetParam().keptAfterTheRun) {
    EXPECT_EQ(after.object(*key.asString()), value) << *key.asString();
  }
  // Configure stores its configuration as data under "PulvaneSDK.Config".
  EXPECT_TRUE(after.data("PulvaneSDK.Config")) << "configure wrote its configuration";
}

// In the first sample only some entries can be read: the readable ones, including the nested
// caches with non-ASCII text, must survive. In the second, a lone surrogate makes the caches
// unreadable: the application reports it, and the other entries still remain.
INSTANTIATE_TEST_SUITE_P(
    Samples, StoredDefaultsTest,
    ::testing::Values(
        StoredDefaultsCase{
            "unreadableEntries", "defaults-unreadable-entries-binary",
            R"(legacy caches: {"user":{"name":"张三"}})",
            platform::Dictionary{
                {"PulvaneSDK.DeviceToken", "abc"},
                {"storage_caches",
                 platform::Dictionary{{"user", platform::Dictionary{{"name", "张三"}}}}},
                {"PulvaneSDK.BadgeCount", 3}}},
        StoredDefaultsCase{"textWithALoneSurrogate", "defaults-text-with-lone-surrogate-binary",
                           "legacy caches unreadable: 1 旧缓存无法转换为 UTF-8",
                           platform::Dictionary{{"token", "abc"}}}),
    [](const ::testing::TestParamInfo<StoredDefaultsCase>& param) { return param.param.name; });

// A bundle that is wrong in one way: the application says so and keeps running until asked to
// end.
struct BadBundleCase {
  std::string name;
  std::string script;        // replaces main.jsbundle; empty removes it
  std::string infoPlist;     // replaces Info.plist when not empty
  std::string expectedLine;  // on stderr; "<bundle>" stands for the bundle folder's path
};

// Replaces every occurrence of `placeholder` in `text` with the folder's path. Each new search
// starts after the inserted path, so a path that itself contains the placeholder is not replaced
// again. Example: "no application bundle at <folder>: <folder>/Info.plist is missing" with folder
// "/t/b" gives "no application bundle at /t/b: /t/b/Info.plist is missing".
std::string withFolder(std::string text, std::string_view placeholder,
                       const std::filesystem::path& folder) {
  const std::string path = folder.string();
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + path.size())) {
    text.replace(at, placeholder.size(), path);
  }
  return text;
}

// Test output names the case instead of dumping its bytes.
void PrintTo(const BadBundleCase& value, std::ostream* out) {
  *out << value.name;
}

class BadBundleTest : public ::testing::TestWithParam<BadBundleCase> {};

// A wrong bundle must bring a message on stderr. The process must stay alive for 200 ms after it,
// and then end with status 0 on SIGTERM.
TEST_P(BadBundleTest, SaysWhatIsWrongAndKeepsRunning) {
  TestBundle bundle;
  // An empty `script` means the case removes main.jsbundle instead of replacing it.
  if (GetParam().script.empty()) {
    bundle.removeFile("main.jsbundle");
  } else {
    bundle.writeFile("main.jsbundle", GetParam().script);
  }
  if (!GetParam().infoPlist.empty()) bundle.writeFile("Info.plist", GetParam().infoPlist);
  AppProcess app(TESSARY_APP_EXECUTABLE, bundle.arguments());

  const auto said =
      app.waitForLine(withFolder(GetParam().expectedLine, "<bundle>", bundle.bundleFolder()));
  ASSERT_TRUE(said) << app.transcript();
  // The index that waitForLine returned selects the same line in lines(), whose flag tells which
  // stream carried it.
  EXPECT_TRUE(app.lines()[*said].fromStandardError);
  // Within this short wait, nullopt means the process had not exited, which is what "keeps
  // running" requires.
  EXPECT_EQ(app.waitForExit(std::chrono::milliseconds(200)), std::nullopt) << app.transcript();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0) << app.transcript();
}

// A property list that is valid but holds only the bundle identifier. With no scene manifest, the
// application cannot name a scene delegate class.
constexpr std::string_view kPlistWithoutScenes = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.tessary.app</string>
</dict></plist>)";

// Each expected line is matched as a substring of some output line; "<bundle>" is replaced first
// by the bundle folder's path.
INSTANTIATE_TEST_SUITE_P(
    Bundles, BadBundleTest,
    ::testing::Values(
        BadBundleCase{"NoScriptBundle", "", "", "script bundle is missing: <bundle>/main.jsbundle"},
        BadBundleCase{"ScriptThrowsAtStart", "throw new Error('broken at start');", "",
                      "Uncaught Error: broken at start"},
        BadBundleCase{"ScriptHasASyntaxError", "AppRegistry.registerComponent('main', () => {", "",
                      "[ScriptRuntime] Uncaught SyntaxError"},
        BadBundleCase{"EntryNotRegistered", "console.log('no entry here');", "",
                      "\"main\" has not been registered"},
        BadBundleCase{"EntryThrows",
                      "AppRegistry.registerComponent('main', () => () => { throw new "
                      "TypeError('entry failed'); });",
                      "", "Uncaught TypeError: entry failed"},
        BadBundleCase{"NoSceneManifest", "console.log('never runs');",
                      std::string(kPlistWithoutScenes), "names no scene delegate class"}),
    [](const ::testing::TestParamInfo<BadBundleCase>& param) { return param.param.name; });

// A bundle folder that is no bundle at all: the start fails with status 1 and names the path.
struct BadBundleFolderCase {
  std::string name;
  // When false, the folder is not created at all.
  bool createFolder;         // an empty folder instead of none
  std::string expectedLine;  // "<folder>" stands for the folder's path
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const BadBundleFolderCase& value, std::ostream* out) {
  *out << value.name;
}

class BadBundleFolderTest : public ::testing::TestWithParam<BadBundleFolderCase> {};

// The folder is a path under the test's root, apart from the bundle's own folder. --bundle and
// --data are passed explicitly instead of bundle.arguments().
TEST_P(BadBundleFolderTest, RefusesToStartAndNamesThePath) {
  TestBundle bundle;
  const auto folder = bundle.root() / "bundle-folder";
  if (GetParam().createFolder) std::filesystem::create_directories(folder);
  AppProcess app(TESSARY_APP_EXECUTABLE,
                 {"--bundle", folder.string(), "--data", bundle.dataFolder().string()});
  // The exit is awaited first: the start must fail with status 1 before the message is looked up.
  EXPECT_EQ(app.waitForExit(), 1) << app.transcript();
  const auto said = app.waitForLine(withFolder(GetParam().expectedLine, "<folder>", folder));
  ASSERT_TRUE(said) << app.transcript();
  EXPECT_TRUE(app.lines()[*said].fromStandardError);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, BadBundleFolderTest,
    ::testing::Values(
        BadBundleFolderCase{"Missing", false,
                            "no application bundle at <folder>: the folder does not exist"},
        BadBundleFolderCase{"Empty", true,
                            "no application bundle at <folder>: <folder>/Info.plist is missing"}),
    [](const ::testing::TestParamInfo<BadBundleFolderCase>& param) { return param.param.name; });

// `arguments` are passed as they are, with no bundle or data folder added; `expectedLine` is
// matched as a substring.
struct CommandLineCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string expectedLine;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const CommandLineCase& value, std::ostream* out) {
  *out << value.name;
}

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// No TestBundle is made here: the incomplete option alone must make the application end with
// status 1.
TEST_P(CommandLineTest, RefusesAnIncompleteSystemOptionWithStatusOne) {
  AppProcess app(TESSARY_APP_EXECUTABLE, GetParam().arguments);
  EXPECT_EQ(app.waitForExit(), 1) << app.transcript();
  EXPECT_TRUE(app.waitForLine(GetParam().expectedLine)) << app.transcript();
}

// Covers an option given as its last argument with no value, an "=" form with an empty value, and
// --open-url with nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(CommandLineCase{"DataWithoutFolder", {"--data"}, "need a folder"},
                      CommandLineCase{"BundleWithoutFolder", {"--bundle="}, "need a folder"},
                      CommandLineCase{"OpenUrlWithoutUrl", {"--open-url"}, "needs a URL"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& param) { return param.param.name; });

// The URL given on the command line is passed on to the application's handlers. None of them opens
// it, so the host reports that, and the script's entry still runs.
TEST(LaunchWithUrlTest, TheUrlReachesTheApplicationsHandlersAfterTheScriptStarts) {
  TestBundle bundle;
  bundle.useExampleScript(TestBundle::settings(freeLoopbackPort()));
  auto arguments = bundle.arguments();
  // The two C strings become std::string elements appended after the bundle arguments.
  arguments.insert(arguments.end(), {"--open-url", "tessary://tasks/7"});
  AppProcess app(TESSARY_APP_EXECUTABLE, arguments);
  // No subscriber of this build opens URLs: the host says so.
  EXPECT_TRUE(app.waitForLine("no handler opened the URL tessary://tasks/7")) << app.transcript();
  EXPECT_TRUE(app.waitForLine("entry \"main\" running")) << app.transcript();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0) << app.transcript();
}

}  // namespace
}  // namespace tessary::app::testing
