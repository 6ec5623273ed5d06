// The single-page app in headless Chromium, served by the running application's web server:
// routes that only the server's fallback answers (no file lives there) render in the page. The
// screenshots stay in the build folder. Skipped when Chromium is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "AppProcess.h"
#include "TestBundle.h"

namespace tessary::app::testing {
namespace {

std::optional<std::filesystem::path> chromium() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    const auto end = std::min(folders.find(':', start), folders.size());
    for (const char* name : {"chromium", "chromium-headless-shell"}) {
      const auto candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Runs headless Chromium on `url` with a profile of its own; its stdout is the rendered DOM when
// `extra` asks for --dump-dom.
std::string runChromium(const std::filesystem::path& browser, const std::filesystem::path& profile,
                        const std::string& url, const std::string& extra) {
  AppProcess run(browser,
                 {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--user-data-dir=" + profile.string(), extra, url});
  const auto status = run.waitForExit(std::chrono::seconds(90));
  EXPECT_EQ(status, 0) << run.transcript();
  run.waitForOutputEnd();
  std::string out;
  for (const auto& line : run.lines()) {
    if (!line.fromStandardError) out += line.text + "\n";
  }
  return out;
}

struct RouteCase {
  std::string name;
  std::string path;
  std::vector<std::string> expected;  // in the rendered DOM
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const RouteCase& value, std::ostream* out) {
  *out << value.name;
}

class BrowserTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(BrowserTest, ClientSideRouteRendersFromTheFallbackPage) {
  const auto browser = chromium();
  if (!browser) GTEST_SKIP() << "Chromium is not installed (scripts/test.sh installs it)";
  TestBundle bundle;
  const auto run = runWithWebServerOnFreePort(TESSARY_APP_EXECUTABLE, bundle);
  AppProcess& app = *run.process;
  const int port = run.port;
  ASSERT_TRUE(run.listening) << app.transcript();

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + GetParam().path;
  ASSERT_FALSE(std::filesystem::exists(bundle.bundleFolder() / "web" / GetParam().path.substr(1)))
      << "only the fallback may answer " << GetParam().path;
  const std::string dom = runChromium(*browser, bundle.root() / "profile", url, "--dump-dom");
  EXPECT_NE(dom.find("data-route=\"" + GetParam().path + "\""), std::string::npos) << dom;
  for (const auto& text : GetParam().expected) {
    EXPECT_NE(dom.find(text), std::string::npos) << text << " not in\n" << dom;
  }

  const auto artifacts = std::filesystem::path(TESSARY_BROWSER_ARTIFACTS);
  std::filesystem::create_directories(artifacts);
  const auto screenshot = artifacts / (GetParam().name + ".png");
  std::filesystem::remove(screenshot);
  runChromium(*browser, bundle.root() / "profile", url, "--screenshot=" + screenshot.string());
  EXPECT_TRUE(std::filesystem::exists(screenshot));

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0) << app.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, BrowserTest,
    ::testing::Values(RouteCase{"TaskPage",
                                "/tasks/42",
                                {"<h1 id=\"title\">Task 42</h1>",
                                 "<p id=\"task-title\">Review the push settings</p>"}},
                      RouteCase{
                          "UnknownRoute", "/no/such/page", {"<h1 id=\"title\">Not found</h1>"}}),
    [](const ::testing::TestParamInfo<RouteCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tessary::app::testing
