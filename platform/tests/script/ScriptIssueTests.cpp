// What goes wrong in scripts is reported, with the script's stack, and never ends the process;
// console output goes to stdout and stderr.
#include <gtest/gtest.h>

#include "ScriptTestSupport.h"
#include "platform/script/ScriptRuntime.h"

namespace platform::script {
namespace {

using testing::IssueLog;
using testing::TemporaryBundle;
using testing::TestRecorder;
using testing::waitUntil;

// One failing scenario: the bundle source to write to a temporary file, and what the single
// reported issue must carry. The name becomes the test's suffix through the lambda that closes the
// instantiation, so each one must be unique and a valid test name.
struct IssueCase {
  std::string name;
  std::optional<std::string> bundle;  // none: no bundle file at all
  ScriptIssue::Kind kind;
  std::string message;
  // The text is matched as a substring of both the reported stack and the captured stderr, never
  // as a whole.
  std::string stackContains;  // "" when no stack is expected
};

class ScriptIssueTest : public ::testing::TestWithParam<IssueCase> {};

// Each case gets a fresh runtime and log, so issues from one case cannot reach another's checks.
TEST_P(ScriptIssueTest, IsReportedAndTheRuntimeLivesOn) {
  const auto& testCase = GetParam();
  IssueLog issues;
  std::optional<TemporaryBundle> bundle;
  // The TemporaryBundle stays in this optional until the test ends, so the file exists for the
  // whole run. With no source, runBundle receives std::nullopt instead.
  if (testCase.bundle) bundle.emplace(*testCase.bundle);
  auto runtime = ScriptRuntime::make({});
  // The handler is installed before runBundle, because loading itself can raise the issue.
  runtime->setIssueHandler(issues.handler());
  ::testing::internal::CaptureStderr();
  runtime->runBundle(bundle ? std::optional(bundle->path()) : std::nullopt, "main");
  // Issues arrive from the JavaScript thread. waitUntil keeps the main run loop turning while it
  // polls, for at most kWaitSeconds.
  ASSERT_TRUE(waitUntil([&] { return issues.count() >= 1; }));
  // Whatever the bundle left behind still runs afterwards.
  EXPECT_EQ(testing::evaluate(*runtime, "1 + 1").value, Value(2));
  // Stderr is read only after the follow-up evaluation has finished, so output written while the
  // issue was reported is included.
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  const auto reported = issues.issues();
  // Exactly one issue is allowed. For example, UnhandledRejection registers "main", so it must not
  // also produce entryNotRegistered.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].kind, testCase.kind);
  EXPECT_EQ(reported[0].message, testCase.message);
  // An empty stackContains demands an empty stack, as for a thrown string or a syntax error.
  if (testCase.stackContains.empty()) {
    EXPECT_EQ(reported[0].stack, "");
  } else {
    // Frames appear as "function@...", so "explode@" proves the throwing function is on the
    // reported stack.
    EXPECT_NE(reported[0].stack.find(testCase.stackContains), std::string::npos)
        << reported[0].stack;
    EXPECT_NE(stderrText.find(testCase.stackContains), std::string::npos) << stderrText;
  }
  // In every case, stack or not, the message itself must reach stderr.
  EXPECT_NE(stderrText.find(testCase.message), std::string::npos) << stderrText;
}

// EntryThrows expects "bad rootTag 1", so the entry function is called with props whose rootTag is
// 1. ProviderReturnsNoFunction shows that a provider returning a non-function is reported as
// entryNotRegistered, not as an exception.
INSTANTIATE_TEST_SUITE_P(
    Failures, ScriptIssueTest,
    ::testing::Values(
        IssueCase{"ThrowAtLoad",
                  "function explode() { throw new Error('boom at load'); }\nexplode();",
                  ScriptIssue::Kind::uncaughtException, "Error: boom at load", "explode@"},
        IssueCase{"ThrowNonError", "throw 'plain text';", ScriptIssue::Kind::uncaughtException,
                  "plain text", ""},
        IssueCase{"SyntaxError", "function (", ScriptIssue::Kind::uncaughtException,
                  "SyntaxError: Function statements must have a name.", ""},
        IssueCase{"UnhandledRejection",
                  "async function later() { throw new TypeError('nobody catches'); }\n"
                  "later();\n"
                  "AppRegistry.registerComponent('main', () => () => {});",
                  ScriptIssue::Kind::unhandledRejection, "TypeError: nobody catches", "later@"},
        IssueCase{"EntryThrows",
                  "AppRegistry.registerComponent('main', () => function start(props) {\n"
                  "  throw new RangeError('bad rootTag ' + props.rootTag); });",
                  ScriptIssue::Kind::uncaughtException, "RangeError: bad rootTag 1", "start@"},
        IssueCase{"ProviderThrows",
                  "AppRegistry.registerComponent('main', function provide() {\n"
                  "  throw new Error('no component'); });",
                  ScriptIssue::Kind::uncaughtException, "Error: no component", "provide@"},
        IssueCase{"OtherNameRegistered", "AppRegistry.registerComponent('other', () => () => {});",
                  ScriptIssue::Kind::entryNotRegistered,
                  "\"main\" has not been registered: the bundle must call "
                  "AppRegistry.registerComponent(\"main\", provider)",
                  ""},
        IssueCase{"ProviderReturnsNoFunction", "AppRegistry.registerComponent('main', () => 42);",
                  ScriptIssue::Kind::entryNotRegistered,
                  "The provider registered for \"main\" did not return a function", ""},
        IssueCase{"NoBundle", std::nullopt, ScriptIssue::Kind::bundleNotFound,
                  "No script bundle: the runtime has nothing to run", ""}),
    [](const ::testing::TestParamInfo<IssueCase>& param) { return param.param.name; });

// A path that cannot be opened is also bundleNotFound, but unlike NoBundle its message names the
// path.
TEST(ScriptIssueMissingFileTest, UnreadableBundleIsReported) {
  IssueLog issues;
  auto runtime = ScriptRuntime::make({});
  runtime->setIssueHandler(issues.handler());
  runtime->runBundle("/nonexistent/main.jsbundle", "main");
  ASSERT_TRUE(waitUntil([&] { return issues.count() == 1; }));
  EXPECT_EQ(issues.issues()[0].kind, ScriptIssue::Kind::bundleNotFound);
  EXPECT_EQ(issues.issues()[0].message,
            "Cannot load the script bundle: cannot open /nonexistent/main.jsbundle");
}

TEST(ScriptConsoleTest, WritesLevelsToStdoutAndStderr) {
  auto recorder = std::make_shared<TestRecorder>();
  auto runtime = ScriptRuntime::make({std::nullopt, {{"TestRecorder", [&] { return recorder; }}}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The result is discarded. evaluate still blocks until the script finishes, so all console
  // output is written before capture stops.
  testing::evaluate(*runtime, R"JS(
    console.log('text', 1, 2.5, true, null, undefined, { a: [1, 'x'] }, function named() {});
    console.info('info line');
    console.debug('debug line');
    console.warn('careful');
    console.error(new Error('broken'));
  )JS");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // log, info and debug go to stdout with only the "[script] " prefix. Arguments are joined by
  // single spaces, objects print as JSON, functions as "[Function name]", and null and undefined
  // by name.
  EXPECT_EQ(out,
            "[script] text 1 2.5 true null undefined {\"a\":[1,\"x\"]} [Function named]\n"
            "[script] info line\n"
            "[script] debug line\n");
  // rfind at position 0 tests a prefix: warn and error go to stderr with level labels. The Error
  // prints as "Error: broken", and more text follows it.
  EXPECT_EQ(err.rfind("[script] warn: careful\n[script] error: Error: broken\n", 0), 0u) << err;
  // That following text is the stack; its frame names the file testing::evaluate passes,
  // "test.js", with "global code" as the top-level frame.
  EXPECT_NE(err.find("global code@test.js"), std::string::npos) << err;
}

}  // namespace
}  // namespace platform::script
