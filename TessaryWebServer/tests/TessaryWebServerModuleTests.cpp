/*
 * Tests the TessaryWebServer native module end to end through a script runtime. Each test calls a
 * module method from script through the global `call` helper defined in SetUp, which records how
 * the promise settled into the shared TestRecorder. The fixture's `call` then waits for that
 * step's record. The tests check the recorded fields and use real loopback sockets to see whether
 * the server serves the bundle's web/index.html or has stopped listening. TearDown invalidates the
 * runtime, which the last test expects to stop a running server as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TessaryWebServerModule.h"
#include "WebServerTestSupport.h"
#include "platform/testing/FreePorts.h"
#include "platform/testing/TemporaryApplicationFolders.h"
#include "script/ScriptTestSupport.h"

namespace tessary {
namespace {

using platform::Value;
using platform::script::ScriptRuntime;
using platform::script::testing::evaluate;
using platform::script::testing::recordedField;
using platform::script::testing::TestRecorder;
using platform::script::testing::waitUntil;

// Scripts drive the module; what they see is recorded as {step, ok, value | code, message}.
class TessaryWebServerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the runtime starts so that a start finds web/index.html; the first test
    // expects exactly this body from GET /.
    folders_.writeBundleFile("web/index.html", "<h1>index</h1>");
    // The recorder factory returns the fixture's own shared instance, so what scripts record
    // through NativeModules.TestRecorder is what the C++ side reads.
    runtime_ = ScriptRuntime::make(
        {std::nullopt,
         {{"TestRecorder", [this] { return recorder_; }},
          platform::script::ModuleClass::of<TessaryWebServerModule>("TessaryWebServerModule")}});
    runtime_->start();
    // Defines `call(step, name, ...args)` in script: a resolved promise records {step, ok: true,
    // value} and a rejected one records {step, ok: false, code, message}, which are the shapes
    // every check below reads.
    const auto defined = evaluate(*runtime_, R"JS(
      globalThis.call = (step, name, ...args) =>
        requireNativeModule('TessaryWebServer')[name](...args).then(
          (value) => NativeModules.TestRecorder.record({ step, ok: true, value }),
          (e) => NativeModules.TestRecorder.record({ step, ok: false, code: e.code, message: e.message }));
    )JS");
    ASSERT_FALSE(defined.exception);
  }

  void TearDown() override {
    // runtime_ stays null if SetUp stopped before make returned, so invalidate is only called on a
    // runtime that exists.
    if (runtime_) runtime_->invalidate();
  }

  Value call(const std::string& step, const std::string& invocation) {
    // `step` names the record to wait for, and `invocation` is the method name and arguments as
    // script source, such as "'start', 8080".
    return platform::script::testing::callAndWaitForStep(*runtime_, *recorder_, step, invocation);
  }

  // Starts the server from a script on a free port; tries another port when a different process
  // took the chosen one first. The recorded start and its port.
  std::pair<Value, std::uint16_t> startOnFreePort() {
    Value started;
    const auto port = platform::testing::onFreePort([&](std::uint16_t candidate) {
      // A start rejected with "Address already in use" means another process bound the candidate
      // first, so another port is tried; any other outcome, success or another error, ends the
      // search and is returned for the test to check.
      const auto text = std::to_string(candidate);
      started = call("start " + text, "'start', " + text);
      return recordedField(started, "message") == Value("Address already in use")
                 ? platform::testing::PortAttempt::taken
                 : platform::testing::PortAttempt::done;
    });
    return {started, port};
  }

  platform::testing::TemporaryApplicationFolders folders_;
  std::shared_ptr<TestRecorder> recorder_ = std::make_shared<TestRecorder>();
  std::shared_ptr<ScriptRuntime> runtime_;
};

// Returns the body of GET / on a fresh connection, or an empty string when the connect, send,
// read-until-close or parse fails, so any failure shows up as a body mismatch.
std::string servedBody(std::uint16_t port) {
  testing::RawClient client(port);
  if (!client.connected() || !client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
  const auto raw = client.readUntilClosed();
  const auto response = raw ? testing::parseResponse(*raw) : std::nullopt;
  return response ? response->body : std::string();
}

TEST_F(TessaryWebServerModuleTest, ScriptsStartQueryAndStopTheServer) {
  const auto [started, port] = startOnFreePort();
  EXPECT_EQ(recordedField(started, "ok"), Value(true));
  // A successful start resolves to {port: N} with the port it was given.
  EXPECT_EQ(recordedField(started, "value"), testing::portResult(port));
  EXPECT_EQ(servedBody(port), "<h1>index</h1>");

  EXPECT_EQ(recordedField(call("running", "'isRunning'"), "value"), Value(true));
  const auto stopped = call("stop", "'stop'");
  EXPECT_EQ(recordedField(stopped, "ok"), Value(true));
  EXPECT_EQ(recordedField(stopped, "value"), Value());
  EXPECT_EQ(recordedField(call("stopped", "'isRunning'"), "value"), Value(false));
  // waitUntil repeats the connect attempt until it is refused instead of testing it only once.
  EXPECT_TRUE(waitUntil([&] { return !testing::RawClient(port).connected(); }));
}

TEST_F(TessaryWebServerModuleTest, BeforeAnyStartTheServerIsNotRunning) {
  const auto running = call("fresh", "'isRunning'");
  EXPECT_EQ(recordedField(running, "ok"), Value(true));
  EXPECT_EQ(recordedField(running, "value"), Value(false));
}

TEST_F(TessaryWebServerModuleTest, RejectionsReachScriptsWithTheirCodes) {
  // 70000 is above 65535, so the start must reject with ERR_WEB_PORT and the message below.
  const auto badPort = call("port", "'start', 70000");
  EXPECT_EQ(recordedField(badPort, "ok"), Value(false));
  EXPECT_EQ(recordedField(badPort, "code"), Value("ERR_WEB_PORT"));
  EXPECT_EQ(recordedField(badPort, "message"), Value("端口必须在 1 到 65535 之间"));

  // Removing the only file written in SetUp makes a start on a free port reject with
  // ERR_WEB_ASSETS.
  std::filesystem::remove(folders_.bundleFolder() / "web" / "index.html");
  const auto noAssets =
      call("assets", "'start', " + std::to_string(platform::testing::freeLoopbackPort()));
  EXPECT_EQ(recordedField(noAssets, "code"), Value("ERR_WEB_ASSETS"));

  // A non-number port only has to reject; its code and message are not checked.
  const auto notANumber = call("type", "'start', 'eighty'");
  EXPECT_EQ(recordedField(notANumber, "ok"), Value(false));
}

TEST_F(TessaryWebServerModuleTest, DestroyingTheModuleStopsTheServer) {
  const auto [started, port] = startOnFreePort();
  ASSERT_EQ(recordedField(started, "ok"), Value(true));
  // Invalidating the runtime without any script call to stop must still close the listening
  // socket.
  runtime_->invalidate();
  EXPECT_TRUE(waitUntil([&] { return !testing::RawClient(port).connected(); }));
}

}  // namespace
}  // namespace tessary
