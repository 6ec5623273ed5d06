// Push from end to end, driving the running application only through the simulator's driver,
// against the push-service double: permission and token from the system, the registration on
// the wire, the gateway, a foreground notification shown and tapped, the script's events, the
// statistics report on entering the background, and a clean end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "AppProcess.h"
#include "PulvaneSDKTestSupport/PushServiceDouble.h"
#include "TestBundle.h"
#include "platform/Json.h"

namespace tessary::app::testing {
namespace {

using pulvane::testing::PushServiceDouble;
using pulvane::testing::RecordedRequest;
using pulvane::testing::ScriptedAnswer;

constexpr std::string_view kDevicesPath = "/api/v1/apps/test-app/devices";
constexpr std::string_view kStatisticsPath = "/api/v1/apps/test-app/push/statistics/report";

std::string runDriver(const TestBundle& bundle, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--data", bundle.dataFolder().string()});
  AppProcess driver(TESSARY_SIM_EXECUTABLE, arguments);
  const auto status = driver.waitForExit();
  driver.waitForOutputEnd();
  EXPECT_EQ(status, 0) << driver.transcript();
  std::string out;
  for (const auto& line : driver.lines()) out += line.text + "\n";
  return out;
}

std::vector<RecordedRequest> requestsTo(const PushServiceDouble& service, std::string_view path) {
  std::vector<RecordedRequest> found;
  for (const auto& request : service.requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

// Waits (real time: the service and the application are other threads and processes) until
// `condition` holds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(PushEndToEndTest, RegistersShowsTapsReportsAndEndsCleanly) {
  PushServiceDouble service;
  service.script(std::string(kDevicesPath),
                 {ScriptedAnswer::json(
                     200, R"({"code":0,"message":"ok","data":{"id":4242,"app_id":7,"token":"t",)"
                          R"("platform":"ios","channel":"apns","status":1,)"
                          R"("created_at":"2026-01-01","updated_at":"2026-01-01"}})")});
  service.script(std::string(kStatisticsPath), {ScriptedAnswer::json(200, "")});

  TestBundle bundle;
  bundle.useExampleScript(TestBundle::settings(freeLoopbackPort(), service.baseURL()));
  AppProcess app(TESSARY_APP_EXECUTABLE, bundle.arguments());

  // The script registers at start: the system asks for the permission (granted, as a fresh
  // phone answers), hands over its device token, and the SDK registers it with the service.
  ASSERT_TRUE(app.waitForLine("push registered:")) << app.transcript();
  EXPECT_TRUE(app.waitForLine("push event onRegister:")) << app.transcript();
  const std::string state = runDriver(bundle, {"state"});
  EXPECT_NE(state.find("\"authorizationStatus\": 2"), std::string::npos) << state;
  EXPECT_NE(state.find("\"remoteRegistrations\": 1"), std::string::npos) << state;

  const auto registrations = requestsTo(service, kDevicesPath);
  ASSERT_EQ(registrations.size(), 1u);
  const auto body = platform::parseJson(registrations[0].body);
  ASSERT_TRUE(body && body->asDictionary()) << registrations[0].body;
  for (const char* key : {"token", "bundle_id", "platform", "channel", "push_environment", "brand",
                          "model", "system_version", "app_version", "user_agent"}) {
    const auto* value = body->asDictionary()->find(std::string_view(key));
    ASSERT_TRUE(value && value->asString()) << key << " in " << registrations[0].body;
  }
  EXPECT_EQ(*(*body)["bundle_id"]->asString(), "com.tessary.app");
  EXPECT_EQ(*(*body)["push_environment"]->asString(), "development");
  EXPECT_EQ(registrations[0].header("X-App-Key"), "test-key");

  // The registered token opens the gateway.
  EXPECT_TRUE(app.waitForLine("push event onGatewayOpen:")) << app.transcript();
  EXPECT_TRUE(eventually([&] { return service.openGatewayConnections() == 1; }));

  // A notification shown in the foreground, then tapped.
  const auto notification = bundle.root() / "notification.json";
  std::ofstream(notification) << R"({"aps":{"alert":{"title":"Standup","body":"In 5 minutes"}},)"
                                 R"("apns-id":"m-1","push_log_id":"4711","dedup_key":"d-1"})";
  runDriver(bundle, {"push", notification.string()});
  EXPECT_TRUE(app.waitForLine("push event onMessage:")) << app.transcript();
  runDriver(bundle, {"tap", notification.string()});
  EXPECT_TRUE(app.waitForLine("push event onNotificationClick:")) << app.transcript();
  EXPECT_TRUE(app.waitForLine("push event onNotificationOpen:")) << app.transcript();
  const auto click = app.waitForLine("push event onNotificationClick:");
  ASSERT_TRUE(click);
  EXPECT_NE(app.lines()[*click].text.find("\"title\":\"Standup\""), std::string::npos);
  EXPECT_NE(app.lines()[*click].text.find("\"pushLogId\":\"4711\""), std::string::npos);

  // Into the background: the click and the open reach the service.
  runDriver(bundle, {"background"});
  ASSERT_TRUE(eventually([&] { return !requestsTo(service, kStatisticsPath).empty(); }))
      << app.transcript();
  const std::string report = requestsTo(service, kStatisticsPath).front().body;
  EXPECT_NE(report.find("\"event\":\"click\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"event\":\"open\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"push_log_id\":4711"), std::string::npos) << report;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0) << app.transcript();
}

}  // namespace
}  // namespace tessary::app::testing
