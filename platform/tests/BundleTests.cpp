/*
 * Tests Bundle, ApplicationPaths and the TemporaryApplicationFolders fixture. Bundle is tested for
 * reading Info.plist in XML and binary form, for the empty fallbacks and their stderr reports, for
 * resource lookup that stays inside the bundle folder, and for file URL encoding. ApplicationPaths
 * is tested for its defaults from environment variables and for taking folder options out of argv.
 * While a TemporaryApplicationFolders object lives, the current paths and Bundle::main point at
 * its folders. Bundle::main is cached, so a test that changes Info.plist must call
 * Bundle::resetMain before a new read is seen.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ApplicationPaths.h"
#include "platform/Bundle.h"
#include "platform/PropertyList.h"
#include "platform/testing/TemporaryApplicationFolders.h"

using platform::ApplicationPaths;
using platform::Bundle;
using platform::Dictionary;
using platform::PropertyListFormat;
using platform::Value;

namespace {

// A static dictionary shared by both format instantiations. The size check at the end of the first
// test compares key counts, so adding a key here needs no other change.
const Dictionary& sampleInfo() {
  static const Dictionary info = {
      {"CFBundleIdentifier", "com.tessary.app"},
      {"CFBundleShortVersionString", "2.4.0"},
      {"CFBundleVersion", "312"},
      {"aps-environment", "development"},
      {"UIRequiredDeviceCapabilities", platform::Array{"arm64"}},
  };
  return info;
}

// Each test gets its own folders_. Constructing it redirects the current application paths and
// Bundle::main to fresh temporary folders, and destroying it puts the earlier ones back.
class BundleInfo : public ::testing::TestWithParam<PropertyListFormat> {
 protected:
  platform::testing::TemporaryApplicationFolders folders_;
};

TEST_P(BundleInfo, TheMainBundleReadsItsInfoPlistInEitherFormat) {
  // The result of writePropertyList is dereferenced on the assumption that the sample always
  // serializes in both formats.
  const auto bytes = *platform::writePropertyList(sampleInfo(), GetParam());
  folders_.writeBundleFile("Info.plist", std::string(bytes.begin(), bytes.end()));
  const auto bundle = Bundle::main();
  EXPECT_EQ(bundle->bundlePath(), folders_.bundleFolder());
  EXPECT_EQ(bundle->bundleIdentifier(), "com.tessary.app");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleVersion"), Value("312"));
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("UIRequiredDeviceCapabilities"),
            Value(platform::Array{"arm64"}));
  // A key that is absent yields nullopt rather than an empty or null Value.
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleDisplayName"), std::nullopt);
  EXPECT_EQ(bundle->infoDictionary().size(), sampleInfo().size());

  // Read once: a later change of the file is seen only by a new main bundle.
  folders_.writeBundleFile("Info.plist", "<plist><dict/></plist>");
  // Bundle::main is still the cached bundle, so the overwritten file has not been reread.
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.tessary.app");
  Bundle::resetMain();
  // After resetMain, the next main bundle reads the empty dictionary and so has no identifier.
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, BundleInfo,
                         ::testing::Values(PropertyListFormat::xml, PropertyListFormat::binary),
                         [](const auto& testInfo) {
                           // Gives each instantiation a readable suffix in test listings instead
                           // of an enum index.
                           return testInfo.param == PropertyListFormat::xml ? "xml" : "binary";
                         });

// No Info.plist has been written to the fresh bundle folder, so the main bundle's dictionary is
// empty.
TEST(BundleInfoFallbacks, MissingOrUnreadableInfoPlistIsEmpty) {
  platform::testing::TemporaryApplicationFolders folders;
  EXPECT_TRUE(Bundle::main()->infoDictionary().empty());
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), std::nullopt);

  struct Case {
    const char* name;
    std::string contents;
    const char* report;
  };
  // Each case gives the file contents and the text its stderr report must contain. A null report
  // means the file is readable and nothing may be printed. The last case is a valid dictionary
  // whose identifier is an integer: bundleIdentifier is still nullopt, but the dictionary is not
  // emptied and nothing is reported.
  const std::vector<Case> cases = {
      {"garbage", "not a plist", "unreadable"},
      {"truncatedBinary", "bplist00\xD1\x01", "unreadable"},
      {"arrayRoot", "<plist><array><string>x</string></array></plist>", "root is not a dictionary"},
      {"identifierNotText",
       "<plist><dict><key>CFBundleIdentifier</key><integer>7</integer></dict></plist>", nullptr},
  };
  for (const auto& c : cases) {
    const auto file = folders.writeBundleFile("Info.plist", c.contents);
    ::testing::internal::CaptureStderr();
    // A Bundle built directly reads its Info.plist in the constructor and bypasses the main-bundle
    // cache. Capturing stderr around the constructor is therefore what catches the report.
    const Bundle bundle(folders.bundleFolder());
    const auto report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bundle.bundleIdentifier(), std::nullopt) << c.name;
    if (c.report) {
      EXPECT_TRUE(bundle.infoDictionary().empty()) << c.name;
      // The report must name both the file's path and the reason, so a user can find the broken
      // file.
      EXPECT_NE(report.find(file.string()), std::string::npos) << c.name << ": " << report;
      EXPECT_NE(report.find(c.report), std::string::npos) << c.name << ": " << report;
    } else {
      EXPECT_TRUE(report.empty()) << c.name << ": " << report;
    }
  }
}

TEST(BundleResources, FindsFilesAndFoldersByNameAndType) {
  platform::testing::TemporaryApplicationFolders folders;
  folders.writeBundleFile("main.jsbundle", "script");
  folders.writeBundleFile("web/index.html", "<html>");
  folders.writeBundleFile("embedded.mobileprovision", "profile");
  folders.writeBundleFile("with space.txt", "x");
  // The outside folder really exists beside the bundle folder. The traversal cases below therefore
  // fail because lookup is confined to the bundle, not because their target is missing.
  std::filesystem::create_directories(folders.bundleFolder().parent_path() / "outside");
  const auto root = folders.bundleFolder();

  struct Case {
    const char* name;
    const char* type;
    std::optional<std::filesystem::path> expected;
  };
  // The cases cover a type with or without a leading dot, and an empty type that makes the name
  // the whole file name. They also cover folders and nested names. Failures include an extension
  // that only partly matches (js against jsbundle), an empty name, and names that leave the bundle
  // through .. or an absolute path.
  const std::vector<Case> cases = {
      {"main", "jsbundle", root / "main.jsbundle"},
      {"main", ".jsbundle", root / "main.jsbundle"},
      {"main.jsbundle", "", root / "main.jsbundle"},
      {"embedded", "mobileprovision", root / "embedded.mobileprovision"},
      {"web", "", root / "web"},
      {"web/index", "html", root / "web" / "index.html"},
      {"with space", "txt", root / "with space.txt"},
      {"main", "js", std::nullopt},
      {"missing", "jsbundle", std::nullopt},
      {"", "jsbundle", std::nullopt},
      {"../outside", "", std::nullopt},
      {"web/../../outside", "", std::nullopt},
      {"/etc/hostname", "", std::nullopt},
  };
  const auto bundle = Bundle::main();
  for (const auto& c : cases) {
    EXPECT_EQ(bundle->pathForResource(c.name, c.type), c.expected) << c.name << "." << c.type;
    if (c.expected) {
      // Folders get a trailing slash in their URL, so the expected URL depends on what is on disk.
      const bool folder = std::filesystem::is_directory(*c.expected);
      EXPECT_EQ(bundle->urlForResource(c.name, c.type),
                platform::fileURLString(*c.expected, folder));
    } else {
      EXPECT_EQ(bundle->urlForResource(c.name, c.type), std::nullopt);
    }
  }
  // The space is percent-encoded, while the bundle's own root path is assumed to need no encoding.
  EXPECT_EQ(bundle->urlForResource("with space", "txt"),
            "file://" + root.string() + "/with%20space.txt");
  // With the type left out, a folder is still found and its URL ends in a slash.
  EXPECT_EQ(bundle->urlForResource("web"), "file://" + root.string() + "/web/");
  EXPECT_EQ(bundle->resourcePath(), root);
  EXPECT_EQ(bundle->resourceURL(), "file://" + root.string() + "/");
}

TEST(BundleResources, ABundleWithoutItsFolderHasNoResources) {
  // The folder does not exist, so resourcePath and resourceURL are nullopt rather than a dangling
  // path, and lookups fail.
  const Bundle bundle("/nonexistent/tessary/bundle");
  EXPECT_EQ(bundle.resourcePath(), std::nullopt);
  EXPECT_EQ(bundle.resourceURL(), std::nullopt);
  EXPECT_EQ(bundle.pathForResource("main", "jsbundle"), std::nullopt);
  EXPECT_TRUE(bundle.infoDictionary().empty());
}

TEST(FileURLs, PercentEncodesWhatAPathCannotCarry) {
  struct Case {
    const char* path;
    bool folder;
    const char* url;
  };
  // Space, #, ? and % are encoded. A non-ASCII path is encoded byte by byte in uppercase hex.
  // Unreserved characters, sub-delimiters, : and @ are kept. A folder path that already ends in a
  // slash does not get a second one.
  const std::vector<Case> cases = {
      {"/a/b.txt", false, "file:///a/b.txt"},
      {"/a/b", true, "file:///a/b/"},
      {"/a/b/", true, "file:///a/b/"},
      {"/a b/c#d?e%f", false, "file:///a%20b/c%23d%3Fe%25f"},
      {"/资源/页", false, "file:///%E8%B5%84%E6%BA%90/%E9%A1%B5"},
      {"/keep-._~!$&'()*+,;=:@", false, "file:///keep-._~!$&'()*+,;=:@"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::fileURLString(c.path, c.folder), c.url) << c.path;
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironment {
 public:
  // The previous value is saved before any change. A null value unsets the variable instead of
  // setting it to empty.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it was unset before the object was made.
  ~ScopedEnvironment() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // The name is not copied, so it must outlive the object. Every caller here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(ApplicationPathsDefaults, ComeFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* dataDir;
    const char* xdgDataHome;
    const char* home;
    const char* bundleDir;
    std::filesystem::path data;
    std::optional<std::filesystem::path> bundle;  // nothing: beside the executable
  };
  // An explicit TESSARY_DATA_DIR or TESSARY_BUNDLE_DIR wins. Otherwise the data folder is
  // XDG_DATA_HOME plus the app's folder name, or HOME/.local/share plus that name. An empty value
  // counts as unset and a relative XDG_DATA_HOME is ignored. With no bundle variable, the bundle
  // folder is a folder named bundle beside the executable.
  const std::vector<Case> cases = {
      {"explicit", "/d", "/x", "/h", "/b", "/d", "/b"},
      {"xdg", nullptr, "/x", "/h", nullptr, "/x/tessary", std::nullopt},
      {"emptyMeansUnset", "", "", "/h", "", "/h/.local/share/tessary", std::nullopt},
      {"relativeXdgIgnored", nullptr, "rel", "/h", nullptr, "/h/.local/share/tessary",
       std::nullopt},
  };
  // Reads the executable's real path through /proc, so this test needs a Linux-style proc
  // filesystem.
  const auto besideExecutable =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bundle";
  for (const auto& c : cases) {
    // The four guards are destroyed in reverse order at the end of each iteration, so every case
    // starts from the process's original environment.
    ScopedEnvironment data("TESSARY_DATA_DIR", c.dataDir);
    ScopedEnvironment xdg("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnvironment home("HOME", c.home);
    ScopedEnvironment bundle("TESSARY_BUNDLE_DIR", c.bundleDir);
    const auto paths = ApplicationPaths::defaults();
    EXPECT_EQ(paths.dataFolder, c.data) << c.name;
    EXPECT_EQ(paths.bundleFolder, c.bundle.value_or(besideExecutable)) << c.name;
  }
}

TEST(ApplicationPathsCommandLine, TakesOutTheFolderOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> remaining;
    std::optional<std::string> data;
    std::optional<std::string> bundle;
    bool complete;
  };
  // Recognized options and their values are removed from argv in both the spaced and the equals
  // form, and the last occurrence wins. A trailing --bundle with no folder, or --data= with an
  // empty value, makes the call return false and leaves argv and the paths unchanged. Options that
  // only start like the real ones are kept.
  const std::vector<Case> cases = {
      {"none", {"app", "-v"}, {"app", "-v"}, std::nullopt, std::nullopt, true},
      {"both",
       {"app", "--bundle", "/b", "x", "--data", "/d", "y"},
       {"app", "x", "y"},
       "/d",
       "/b",
       true},
      {"equalsForm", {"app", "--data=/d", "--bundle=/b"}, {"app"}, "/d", "/b", true},
      {"lastWins",
       {"app", "--data", "/one", "--data", "/two"},
       {"app"},
       "/two",
       std::nullopt,
       true},
      {"missingFolder",
       {"app", "x", "--bundle"},
       {"app", "x", "--bundle"},
       std::nullopt,
       std::nullopt,
       false},
      {"emptyEquals", {"app", "--data="}, {"app", "--data="}, std::nullopt, std::nullopt, false},
      {"lookalikeKept",
       {"app", "--database", "--bundles"},
       {"app", "--database", "--bundles"},
       std::nullopt,
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    // Fresh folders in each case let before capture known paths and stop one case's changes
    // leaking into the next.
    platform::testing::TemporaryApplicationFolders folders;
    const auto before = ApplicationPaths::current();
    std::vector<std::string> storage = c.arguments;
    std::vector<char*> argv;
    // argv points into storage, which must outlive it. applyCommandLine shifts these pointers and
    // lowers argc in place.
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // argc leaves out the trailing null pointer, as a real main's argc does. The test later checks
    // that argv[argc] is still null after removal.
    int argc = static_cast<int>(c.arguments.size());

    EXPECT_EQ(ApplicationPaths::applyCommandLine(argc, argv.data()), c.complete) << c.name;
    ASSERT_EQ(argc, static_cast<int>(c.remaining.size())) << c.name;
    for (int i = 0; i < argc; ++i) EXPECT_EQ(argv[i], c.remaining[i]) << c.name;
    EXPECT_EQ(argv[argc], nullptr) << c.name;
    const auto after = ApplicationPaths::current();
    EXPECT_EQ(after.dataFolder, c.data ? std::filesystem::path(*c.data) : before.dataFolder)
        << c.name;
    EXPECT_EQ(after.bundleFolder, c.bundle ? std::filesystem::path(*c.bundle) : before.bundleFolder)
        << c.name;
  }
}

TEST(ApplicationPathsCommandLine, RelativeFoldersBecomeAbsolute) {
  platform::testing::TemporaryApplicationFolders folders;
  // The relative folder res is made absolute against the working directory at the time of the
  // call.
  std::string program = "app", option = "--bundle", folder = "res";
  char* argv[] = {program.data(), option.data(), folder.data(), nullptr};
  int argc = 3;
  ASSERT_TRUE(ApplicationPaths::applyCommandLine(argc, argv));
  EXPECT_EQ(ApplicationPaths::current().bundleFolder, std::filesystem::current_path() / "res");
}

// When the scope ends, the folders' shared parent is deleted from disk and both current paths
// return to what they were before.
TEST(TemporaryFolders, PutTheEarlierPathsBackAndRemoveTheFolders) {
  const auto before = ApplicationPaths::current();
  std::filesystem::path root;
  {
    platform::testing::TemporaryApplicationFolders folders;
    root = folders.dataFolder().parent_path();
    EXPECT_EQ(ApplicationPaths::current().dataFolder, folders.dataFolder());
    EXPECT_EQ(Bundle::main()->bundlePath(), folders.bundleFolder());
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(ApplicationPaths::current().dataFolder, before.dataFolder);
  EXPECT_EQ(ApplicationPaths::current().bundleFolder, before.bundleFolder);
}

}  // namespace
