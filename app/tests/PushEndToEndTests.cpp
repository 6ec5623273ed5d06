// Push from end to end, driving the running application only through the simulator's driver,
// against the push-service double: permission and token from the system, the registration on
// the wire, the gateway, a foreground notification shown and tapped, the script's events, the
// statistics report on entering the background, and a clean end on SIGTERM. Then the same with
// the double run as its own command and the example bundle's own push settings, as a developer
// runs them side by side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The example bundle's settings with `from` replaced by `to`; each must occur once.
std::string exampleSettingsWith(
    const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string settings = TestBundle::readFile(TESSARY_EXAMPLE_SETTINGS);
  for (const auto& [from, to] : replacements) {
    const auto at = settings.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << settings;
    EXPECT_EQ(settings.find(from, at + 1), std::string::npos) << from << " in " << settings;
    if (at != std::string::npos) settings.replace(at, from.size(), to);
  }
  return settings;
}

// The double's command on a free port of its own choosing; its port, once it listens.
std::optional<int> startedServiceDouble(AppProcess& service) {
  constexpr std::string_view kListening = "push-service double listening at http://127.0.0.1:";
  const auto line = service.waitForLine(kListening);
  if (!line) return std::nullopt;
  const std::string text = service.lines()[*line].text;
  return std::stoi(text.substr(text.find(kListening) + kListening.size()));
}

// The example's settings with the double on `port` as their push service, the web server on a
// free port, and `more` replaced.
std::string exampleSettingsServedBy(int port,
                                    std::vector<std::pair<std::string, std::string>> more = {}) {
  more.emplace_back("127.0.0.1:8090", "127.0.0.1:" + std::to_string(port));
  more.emplace_back("\"port\": 8420", "\"port\": " + std::to_string(freeLoopbackPort()));
  return exampleSettingsWith(more);
}

TEST(ServiceDoubleCommandTest, ServesTheExampleSettingsByDefault) {
  AppProcess help(PULVANE_SERVICE_DOUBLE_EXECUTABLE, {"--help"});
  ASSERT_EQ(help.waitForExit(), 0) << help.transcript();
  EXPECT_TRUE(help.waitForLine("(default 8090;")) << help.transcript();
  EXPECT_TRUE(help.waitForLine("(default tessary-example)")) << help.transcript();
  EXPECT_TRUE(help.waitForLine("(default example-app-key)")) << help.transcript();
  // The example's push service is where the double listens by default, with the credentials
  // that the double knows by default.
  const auto settings = platform::parseJson(TestBundle::readFile(TESSARY_EXAMPLE_SETTINGS));
  ASSERT_TRUE(settings && (*settings)["push"]);
  const auto text = [push = (*settings)["push"]](std::string_view key) {
    const auto* value = (*push)[key];
    return value && value->asString() ? *value->asString() : std::string("(missing)");
  };
  EXPECT_EQ(text("baseURL"), "http://127.0.0.1:8090/api/v1");
  EXPECT_EQ(text("appId"), "tessary-example");
  EXPECT_EQ(text("appKey"), "example-app-key");
}

TEST(ServiceDoubleCommandTest, TheExampleRegistersOpensTheGatewayAndReportsStatistics) {
  AppProcess service(PULVANE_SERVICE_DOUBLE_EXECUTABLE, {"--port", "0"});
  const auto port = startedServiceDouble(service);
  ASSERT_TRUE(port) << service.transcript();

  TestBundle bundle;
  bundle.useExampleScript(exampleSettingsServedBy(*port));
  AppProcess app(TESSARY_APP_EXECUTABLE, bundle.arguments());

  ASSERT_TRUE(app.waitForLine("push registered:")) << app.transcript() << service.transcript();
  EXPECT_TRUE(app.waitForLine("push event onGatewayOpen:")) << app.transcript();
  EXPECT_TRUE(service.waitForLine("POST /api/v1/apps/tessary-example/devices -> 200"))
      << service.transcript();
  EXPECT_TRUE(service.waitForLine("gateway connection 1 open")) << service.transcript();
  EXPECT_TRUE(service.waitForLine("&appkey=(hidden)&token=")) << service.transcript();

  // A tapped notification, reported on entering the background.
  const auto notification = bundle.root() / "notification.json";
  std::ofstream(notification) << R"({"aps":{"alert":{"title":"Standup","body":"In 5 minutes"}},)"
                                 R"("apns-id":"m-1","push_log_id":"4711","dedup_key":"d-1"})";
  runDriver(bundle, {"tap", notification.string()});
  EXPECT_TRUE(app.waitForLine("push event onNotificationClick:")) << app.transcript();
  runDriver(bundle, {"background"});
  EXPECT_TRUE(app.waitForLine("统计数据上报成功")) << app.transcript() << service.transcript();
  EXPECT_TRUE(
      service.waitForLine("POST /api/v1/apps/tessary-example/push/statistics/report -> 200"))
      << service.transcript();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0) << app.transcript();
  service.signal(SIGINT);
  EXPECT_EQ(service.waitForExit(), 0) << service.transcript();
  EXPECT_TRUE(service.waitForLine("received SIGINT: stopping")) << service.transcript();
}

TEST(ServiceDoubleCommandTest, RefusesAnotherApplicationKey) {
  AppProcess service(PULVANE_SERVICE_DOUBLE_EXECUTABLE, {"--port", "0"});
  const auto port = startedServiceDouble(service);
  ASSERT_TRUE(port) << service.transcript();

  TestBundle bundle;
  bundle.useExampleScript(exampleSettingsServedBy(*port, {{"example-app-key", "another-key"}}));
  AppProcess app(TESSARY_APP_EXECUTABLE, bundle.arguments());

  EXPECT_TRUE(app.waitForLine("push register failed:")) << app.transcript();
  EXPECT_TRUE(service.waitForLine("POST /api/v1/apps/tessary-example/devices -> 401"))
      << service.transcript();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0) << app.transcript();
}

// The status line that the double answers to an HTTP request sent on a connection of its own.
std::string statusLineFor(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval wait{static_cast<time_t>(kProcessWait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[256];
    while (answer.find("\r\n") == std::string::npos) {
      const auto got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

struct CredentialsCase {
  std::string name;
  std::string request;     // "<port>" stands for the double's port
  std::string statusLine;  // of the answer
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const CredentialsCase& value, std::ostream* out) {
  *out << value.name;
}

class ServiceDoubleCredentialsTest : public ::testing::TestWithParam<CredentialsCase> {};

TEST_P(ServiceDoubleCredentialsTest, AnswersOnlyTheApplicationItKnows) {
  AppProcess service(PULVANE_SERVICE_DOUBLE_EXECUTABLE, {"--port", "0"});
  const auto port = startedServiceDouble(service);
  ASSERT_TRUE(port) << service.transcript();
  std::string request = GetParam().request;
  request.replace(request.find("<port>"), 6, std::to_string(*port));
  EXPECT_EQ(statusLineFor(*port, request), GetParam().statusLine) << service.transcript();
  service.signal(SIGINT);
  EXPECT_EQ(service.waitForExit(), 0) << service.transcript();
}

std::string gatewayHandshake(std::string_view query) {
  return "GET /ws?" + std::string(query) +
         " HTTP/1.1\r\nHost: 127.0.0.1:<port>\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

std::string registration(std::string_view appKey) {
  return "POST /api/v1/apps/tessary-example/devices HTTP/1.1\r\nHost: 127.0.0.1:<port>\r\n"
         "Content-Type: application/json\r\nX-App-Key: " +
         std::string(appKey) + "\r\nContent-Length: 2\r\n\r\n{}";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServiceDoubleCredentialsTest,
    ::testing::Values(
        CredentialsCase{"Registration", registration("example-app-key"), "HTTP/1.1 200 OK"},
        CredentialsCase{"RegistrationWithAnotherKey", registration("another-key"),
                        "HTTP/1.1 401 Unauthorized"},
        CredentialsCase{"Gateway",
                        gatewayHandshake("appid=tessary-example&appkey=example-app-key&token=t"),
                        "HTTP/1.1 101 Switching Protocols"},
        CredentialsCase{"GatewayWithAnotherKey",
                        gatewayHandshake("appid=tessary-example&appkey=another-key&token=t"),
                        "HTTP/1.1 401 Unauthorized"},
        CredentialsCase{"GatewayForAnotherApplication",
                        gatewayHandshake("appid=another-app&appkey=example-app-key&token=t"),
                        "HTTP/1.1 401 Unauthorized"},
        CredentialsCase{"GatewayWithoutKey", gatewayHandshake("appid=tessary-example&token=t"),
                        "HTTP/1.1 401 Unauthorized"}),
    [](const ::testing::TestParamInfo<CredentialsCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tessary::app::testing
