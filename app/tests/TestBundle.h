// For tests: a copy of the example bundle and a fresh data folder in a temporary folder, whose
// script can be rebuilt with other settings or replaced.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessary::app::testing {

class TestBundle {
 public:
  TestBundle() {
    auto pattern = (std::filesystem::temp_directory_path() / "tessary-app-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    root_ = pattern;
    std::filesystem::copy(TESSARY_EXAMPLE_BUNDLE_DIR, bundleFolder(),
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(dataFolder());
  }
  ~TestBundle() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TestBundle(const TestBundle&) = delete;
  TestBundle& operator=(const TestBundle&) = delete;

  std::filesystem::path bundleFolder() const { return root_ / "bundle"; }
  std::filesystem::path dataFolder() const { return root_ / "data"; }
  std::filesystem::path root() const { return root_; }

  // The example script, bundled with these settings (JSON text) as the bundler does.
  void useExampleScript(std::string_view settingsJson) const {
    writeFile("main.jsbundle", "var bundleSettings = " + std::string(settingsJson) + ";\n" +
                                   readFile(TESSARY_EXAMPLE_SCRIPT_SOURCE));
  }
  // Settings for the example script: the web server on `webPort`, push at `pushBaseURL`.
  static std::string settings(int webPort, std::string_view pushBaseURL = "http://127.0.0.1:9/") {
    return R"({"push":{"appId":"test-app","appKey":"test-key","baseURL":")" +
           std::string(pushBaseURL) + R"("},"webServer":{"port":)" + std::to_string(webPort) +
           R"(},"share":{"language":"zh-Hans","upLoadUrl":"https://example.test/up"}})";
  }

  void writeFile(const std::filesystem::path& relative, std::string_view contents) const {
    const auto path = bundleFolder() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  void removeFile(const std::filesystem::path& relative) const {
    std::filesystem::remove(bundleFolder() / relative);
  }

  // The command-line arguments that point the application at these folders.
  std::vector<std::string> arguments() const {
    return {"--bundle", bundleFolder().string(), "--data", dataFolder().string()};
  }

  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tessary::app::testing
