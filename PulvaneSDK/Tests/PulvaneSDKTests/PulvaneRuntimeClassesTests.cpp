/*
 * Checks that the classes registered with the object runtime answer selectors the same way the C++
 * API answers when called directly. Each row pairs a selector call with the matching direct call.
 * A parameterized test registers the classes, runs both calls in that order, and compares their
 * description and whether each is nil, while temporary application folders and a log recorder are
 * active. Separate tests compare the logger lines produced each way and check that unknown
 * selectors, missing initializers and arguments of the wrong type throw Error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PulvaneSDK/PulvaneDevice.h"
#include "PulvaneSDK/PulvaneErrorHandler.h"
#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneNotification.h"
#include "PulvaneSDK/PulvaneRuntimeClasses.h"
#include "PulvaneSDK/PulvaneStorage.h"
#include "PulvaneSDK/PulvaneWebSocketConnection.h"
#include "PulvaneSDKTestSupport/LogRecorder.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace pulvane {
namespace {

using platform::Dictionary;
using platform::Error;
using platform::Value;
using platform::objc::Any;
using platform::objc::ObjectRef;
using platform::objc::Runtime;

// Holds both push_id and campaign_id, so the parser recognizes it and its source information has
// two entries. The empty "aps" map shows that this key plays no part.
const Dictionary kUserInfo = {{"push_id", "p-1"}, {"campaign_id", "c-9"}, {"aps", Dictionary{}}};
// An error given by domain and code, passed to the error handler through the selector and
// directly.
const Error kTimeout("NSURLErrorDomain", -1001);

// One row: the same operation called by selector and directly; both answers must be equal.
struct SelectorCase {
  // Used both as the generated test name and as the printed form of the parameter.
  std::string name;
  friend void PrintTo(const SelectorCase& c, std::ostream* out) { *out << c.name; }
  // Both sides return Any, so the selector results and the wrapped direct results can be compared
  // in the same way.
  std::function<Any()> bySelector;
  std::function<Any()> direct;
};

// Builds a new runtime object on each call through the three-argument initializer, with the same
// values as kConfig, so both sides see the same configuration.
ObjectRef config() {
  return Runtime::create("PulvaneConfig", "initWithAppId:appKey:baseURL:",
                         {"app", "key", "https://api.pulvane.com/api/v1"});
}
const PulvaneConfig kConfig("app", "key", "https://api.pulvane.com/api/v1");

std::vector<SelectorCase> cases() {
  return {
      {"ErrorHandlerMapError",
       [] { return Runtime::sendToClass("PulvaneErrorHandler", "mapError:", {kTimeout}); },
       [] { return Any(errorCode(PulvaneErrorHandler::mapError(kTimeout))); }},
      {"ErrorHandlerMapsBoundaryError",
       [] {
         // A boundary error passed by selector must map to the fixed code the direct side wraps.
         return Runtime::sendToClass("PulvaneErrorHandler", "mapError:",
                                     {toBoundaryError(PulvaneError::registrationInProgress)});
       },
       [] { return Any(7001); }},
      {"ErrorHandlerUserMessage",
       [] { return Runtime::sendToClass("PulvaneErrorHandler", "userMessageFor:", {kTimeout}); },
       [] { return Any(PulvaneErrorHandler::userMessage(kTimeout)); }},
      {"ErrorHandlerRetryDelay",
       [] { return Runtime::sendToClass("PulvaneErrorHandler", "retryDelayFor:", {kTimeout}); },
       [] { return Any(PulvaneErrorHandler::retryDelay(kTimeout)); }},
      {"LoggerLogLevel", [] { return Runtime::sendToClass("PulvaneLogger", "logLevel"); },
       [] { return Any(static_cast<int>(PulvaneLogger::logLevel())); }},
      {"LoggerIsConsoleEnabled",
       [] { return Runtime::sendToClass("PulvaneLogger", "isConsoleEnabled"); },
       [] { return Any(PulvaneLogger::isConsoleEnabled()); }},
      {"ConfigAppId", [] { return Runtime::send(config(), "appId"); },
       [] { return Any(kConfig.appId()); }},
      {"ConfigBaseURL", [] { return Runtime::send(config(), "baseURL"); },
       [] { return Any(kConfig.baseURL()); }},
      {"ConfigDescription", [] { return Runtime::send(config(), "description"); },
       [] { return Any(kConfig.description()); }},
      {"StorageDeviceToken",
       [] {
         // Saves through one runtime object and loads through the same one. The direct side then
         // loads through a new storage instance, which finds the token only because the selector
         // call runs first and the token is kept outside the object.
         auto storage = Runtime::create("PulvaneStorage");
         Runtime::send(storage, "saveDeviceToken:", {"abc"});
         return Runtime::send(storage, "loadDeviceToken");
       },
       [] { return Any(PulvaneStorage().loadDeviceToken()); }},
      {"StorageBadgeCount",
       [] {
         auto storage = Runtime::create("PulvaneStorage");
         // The direct count is wrapped as long long, so both sides carry an integer of the same
         // type.
         Runtime::send(storage, "saveBadgeCount:", {4});
         return Runtime::send(storage, "loadBadgeCount");
       },
       [] { return Any(static_cast<long long>(PulvaneStorage().loadBadgeCount())); }},
      {"StorageMissingDeviceIdIsNil",
       [] { return Runtime::send(Runtime::create("PulvaneStorage"), "loadDeviceId"); },
       [] { return Any(PulvaneStorage().loadDeviceId()); }},
      {"DeviceModel",
       [] { return Runtime::send(Runtime::create("PulvaneDevice"), "getDeviceModel"); },
       [] { return Any(PulvaneDevice().getDeviceModel()); }},
      {"DeviceUserAgent",
       [] { return Runtime::send(Runtime::create("PulvaneDevice"), "getUserAgent"); },
       [] { return Any(PulvaneDevice().getUserAgent()); }},
      {"ParserIsPulvaneNotification",
       [] {
         return Runtime::sendToClass("PulvaneNotificationParser",
                                     "isPulvaneNotification:", {kUserInfo});
       },
       [] { return Any(PulvaneNotificationParser::isPulvaneNotification(kUserInfo)); }},
      {"ParserSourceInfo",
       [] { return Runtime::sendToClass("PulvaneNotificationParser", "sourceInfo:", {kUserInfo}); },
       [] { return Any(PulvaneNotificationParser::sourceInfo(kUserInfo)); }},
      {"NetworkingConfigRoundTrip",
       [] {
         // The configuration is stored through updateConfig:, then the stored object's appKey is
         // read back, so the round trip must keep the object given.
         auto networking = Runtime::create("PulvaneNetworking");
         Runtime::send(networking, "updateConfig:", {config()});
         return Runtime::send(Runtime::send(networking, "config").object(), "appKey");
       },
       [] { return Any(kConfig.appKey()); }},
      {"NetworkingWithoutConfig",
       [] { return Runtime::send(Runtime::create("PulvaneNetworking"), "config"); },
       [] { return Any(); }},
      {"GatewayConnectionStartsInactive",
       [] {
         // Only the active state before disconnect is returned. The later calls tear the
         // connection down before the row ends.
         auto connection = Runtime::create(
             "PulvaneWebSocketConnection",
             "initWithBaseUrl:appId:appKey:token:", {"http://127.0.0.1:9", "app", "key", "tok"});
         const Any active = Runtime::send(connection, "isActive");
         // A connection's session lives until disconnect() invalidates it; isActive() waits for
         // the posted disconnect to have run.
         Runtime::send(connection, "disconnect");
         Runtime::send(connection, "isActive");
         return active;
       },
       [] {
         // The direct side runs the same sequence, so its connection is also disconnected and
         // waited for before it returns.
         const auto connection =
             PulvaneWebSocketConnection::make("http://127.0.0.1:9", "app", "key", "tok");
         const bool active = connection->isActive();
         connection->disconnect();
         connection->isActive();
         return Any(active);
       }},
  };
}

// Registration runs before every row, so it must tolerate being called many times. Each row also
// gets fresh application folders and its own log recorder.
class RuntimeClassesTest : public ::testing::TestWithParam<SelectorCase> {
 protected:
  void SetUp() override { registerPulvaneRuntimeClasses(); }
  platform::testing::TemporaryApplicationFolders folders_;
  testing::LogRecorder log_;
};

TEST_P(RuntimeClassesTest, BySelectorEqualsTheDirectCall) {
  // The selector call runs before the direct call, and the storage rows depend on this order.
  const Any bySelector = GetParam().bySelector();
  const Any direct = GetParam().direct();
  EXPECT_EQ(bySelector.description(), direct.description());
  // Whether each result is nil is checked on its own, in addition to the text comparison.
  EXPECT_EQ(bySelector.isNil(), direct.isNil());
}

// The rows are built once by cases() when the suite is instantiated, and each one is named after
// its name field.
INSTANTIATE_TEST_SUITE_P(Operations, RuntimeClassesTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SelectorCase>& param) {
                           return param.param.name;
                         });

TEST(RuntimeClassesLoggerTest, LinesBySelectorMatchTheDirectOnes) {
  // This test has no fixture, so it registers the classes itself.
  registerPulvaneRuntimeClasses();
  testing::LogRecorder log;
  Runtime::sendToClass("PulvaneLogger",
                       "warning:file:function:line:", {"careful", "a/File.swift", "f()", 12});
  // Each direct call directly follows its selector twin, so the recorded lines come in equal
  // pairs.
  PulvaneLogger::warning("careful", "a/File.swift", "f()", 12);
  Runtime::sendToClass("PulvaneLogger", "error:message:file:function:line:",
                       {toBoundaryError(PulvaneError::timeout), "failed", "F.swift", "f()", 1});
  // The direct error call takes the boundary error wrapped in AnyError, while the selector form
  // takes it bare.
  PulvaneLogger::error(AnyError(toBoundaryError(PulvaneError::timeout)), "failed", "F.swift", "f()",
                       1);
  // Level 3 must select the warning level. It is set after the four lines, so it cannot filter
  // them.
  Runtime::sendToClass("PulvaneLogger", "configureLogLevel:", {3});
  EXPECT_EQ(PulvaneLogger::logLevel(), LogLevel::warning);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[2], lines[3]);
  // The logged message is the given text, a colon and the timeout error's message.
  EXPECT_EQ(lines[2].message, "failed: 操作超时");
}

TEST(RuntimeClassesErrorsTest, UnknownSelectorsAndWrongArgumentsAreClearErrors) {
  registerPulvaneRuntimeClasses();
  EXPECT_THROW(Runtime::sendToClass("PulvaneLogger", "noSuchThing"), Error);
  EXPECT_THROW(Runtime::create("PulvaneConfig"), Error);  // no plain initializer
  // Text passed where an error argument is expected.
  EXPECT_THROW(Runtime::sendToClass("PulvaneErrorHandler", "mapError:", {"text"}), Error);
  // A device object passed where a configuration object is expected.
  EXPECT_THROW(Runtime::send(Runtime::create("PulvaneNetworking"),
                             "updateConfig:", {Runtime::create("PulvaneDevice")}),
               Error);
}

}  // namespace
}  // namespace pulvane
