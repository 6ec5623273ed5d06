// The simulator's driver against the running application, both as separate processes: it moves
// the application between states, ends it, and says clearly what is wrong with bad input.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <ostream>

#include "AppProcess.h"
#include "TestBundle.h"

namespace tessary::app::testing {
namespace {

// Outcome of one driver run: the exit status as waitForExit reports it, plus standard output and
// standard error, each rebuilt line by line from the stream that line came from.
struct DriverRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

class DriverTest : public ::testing::Test {
 protected:
  // Every test gets its own bundle running the example script, with the web server on a free
  // loopback port rather than a fixed one.
  void SetUp() override { bundle_.useExampleScript(TestBundle::settings(freeLoopbackPort())); }

  // Polls "state" up to 200 times, 25 ms apart, which gives about five seconds. An ASSERT or FAIL
  // here only leaves this helper, so the calling test still goes on with the failure recorded.
  void startApplication() {
    app_.emplace(TESSARY_APP_EXECUTABLE, bundle_.arguments());
    ASSERT_TRUE(app_->waitForLine("entry \"main\" running")) << app_->transcript();
    // The driver socket opens once the scene is active; asking for the state waits for it.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (drive({"state"}).status == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the driver socket never opened\n" << app_->transcript();
  }

  // Puts "--data" and the bundle's data folder in front of the caller's arguments. It waits for
  // the driver to exit and then for its output to end, so that every line is in before it is
  // sorted. It needs no running application, so the error paths can be checked too.
  DriverRun drive(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--data", bundle_.dataFolder().string()});
    AppProcess driver(TESSARY_SIM_EXECUTABLE, arguments);
    DriverRun run;
    run.status = driver.waitForExit();
    driver.waitForOutputEnd();
    for (const auto& line : driver.lines()) {
      (line.fromStandardError ? run.err : run.out) += line.text + "\n";
    }
    return run;
  }

  // Writes into the bundle's root, not its bundle folder, and replaces any earlier file of that
  // name.
  std::string writeFile(const std::string& name, const std::string& contents) const {
    const auto path = bundle_.root() / name;
    std::ofstream(path) << contents;
    return path.string();
  }

  TestBundle bundle_;
  std::optional<AppProcess> app_;
};

TEST_F(DriverTest, MovesTheApplicationBetweenStatesAndTerminatesIt) {
  startApplication();
  EXPECT_NE(drive({"state"}).out.find("\"applicationState\": \"active\""), std::string::npos);
  // Each move is checked by asking for the state afterwards. The list revisits "background" to
  // show that a repeated state is accepted.
  for (const std::string state : {"inactive", "background", "active", "background"}) {
    const auto run = drive({state});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(drive({"state"}).out.find("\"applicationState\": \"" + state + "\""),
              std::string::npos);
  }
  EXPECT_EQ(drive({"terminate"}).status, 0);
  EXPECT_EQ(app_->waitForExit(), 0) << app_->transcript();
  // With the application gone the driver says so.
  const auto run = drive({"state"});
  // Status 1 means the application is unreachable; the bad-input cases below expect 2 instead.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is it running?"), std::string::npos) << run.err;
}

TEST_F(DriverTest, OpensAUrlInTheRunningApplication) {
  startApplication();
  EXPECT_EQ(drive({"open-url", "tessary://tasks/9"}).status, 0);
  EXPECT_TRUE(app_->waitForLine("no handler opened the URL tessary://tasks/9"))
      << app_->transcript();
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitForExit(), 0);
}

// One bad command line, the exit status expected from it, and a piece of text that must appear in
// its error output.
struct BadInputCase {
  std::string name;
  std::vector<std::string> arguments;  // "FILE" stands for the notification file
  std::string file;                    // its contents; none when empty
  int status;
  std::string expected;  // on stderr
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const BadInputCase& value, std::ostream* out) {
  *out << value.name;
}

class DriverBadInputTest : public DriverTest, public ::testing::WithParamInterface<BadInputCase> {};

// The final "state" call proves that the bad input left the application running. Only cases that
// contain "FILE" get a file written, so MissingNotificationFile points at a path that is never
// created.
TEST_P(DriverBadInputTest, SaysWhatIsWrongAndLeavesTheApplicationRunning) {
  startApplication();
  auto arguments = GetParam().arguments;
  for (auto& argument : arguments) {
    if (argument == "FILE") argument = writeFile("notification.json", GetParam().file);
  }
  const auto run = drive(arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_NE(run.err.find(GetParam().expected), std::string::npos) << run.err;
  EXPECT_EQ(drive({"state"}).status, 0);
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitForExit(), 0) << app_->transcript();
}

// The last argument names each test after its case, so case names must stay unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DriverBadInputTest,
    ::testing::Values(
        BadInputCase{"UnknownCommand", {"shake"}, "", 2, "unknown command \"shake\""},
        BadInputCase{"NoCommand", {}, "", 2, "usage: tessary-sim"},
        BadInputCase{"MalformedNotificationFile", {"push", "FILE"}, "{\"aps\": ", 2, "is not JSON"},
        BadInputCase{"NotificationFileNotAnObject",
                     {"push", "FILE"},
                     "[1, 2]",
                     2,
                     "must hold a JSON object"},
        BadInputCase{"MissingNotificationFile",
                     {"tap", "/nonexistent/n.json"},
                     "",
                     2,
                     "cannot read the notification file"},
        BadInputCase{"PushWithoutFile", {"push"}, "", 2, "push needs a notification file"},
        BadInputCase{"TokenNotHex", {"token", "xyz"}, "", 2, "hexadecimal digits"}),
    [](const ::testing::TestParamInfo<BadInputCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tessary::app::testing
