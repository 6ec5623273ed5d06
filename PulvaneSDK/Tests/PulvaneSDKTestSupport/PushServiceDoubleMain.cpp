// pulvane-service-double: the tests' push-service double as a command, so that the application
// can register, hold its gateway connection and report statistics on a machine without a push
// service. It knows one application, answers every device registration with a device record and
// every statistics report with success, and writes one line per request and gateway event.
// Ctrl-C (SIGINT) or SIGTERM ends it.
#include <signal.h>

#include <boost/system/system_error.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "PulvaneSDKTestSupport/PushServiceDouble.h"

namespace {

using pulvane::testing::PushServiceDouble;
using pulvane::testing::ScriptedAnswer;

// The example bundle's push settings (app/bundle/settings.json), so that it works unchanged.
constexpr std::uint16_t kDefaultPort = 8090;
constexpr std::string_view kDefaultAppId = "tessary-example";
constexpr std::string_view kDefaultAppKey = "example-app-key";
constexpr std::string_view kApiPath = "/api/v1";

constexpr std::string_view kDeviceRecord =
    R"({"code":0,"message":"ok","data":{"id":1,"app_id":1,"token":"","platform":"ios",)"
    R"("channel":"apns","status":1,"created_at":"2026-01-01T00:00:00Z",)"
    R"("updated_at":"2026-01-01T00:00:00Z"}})";

struct Settings {
  std::uint16_t port = kDefaultPort;
  std::string appId{kDefaultAppId};
  std::string appKey{kDefaultAppKey};
};

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: pulvane-service-double [--port N] [--app-id ID] [--app-key KEY]\n"
               "A push service for development on 127.0.0.1: device registrations, statistics\n"
               "reports and the gateway, one log line per request and gateway event.\n"
               "  --port N       the port (default %u; 0 takes a free one)\n"
               "  --app-id ID    the application id it knows (default %s)\n"
               "  --app-key KEY  that application's key (default %s)\n"
               "Ctrl-C ends it.\n",
               static_cast<unsigned>(kDefaultPort), std::string(kDefaultAppId).c_str(),
               std::string(kDefaultAppKey).c_str());
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Nothing on success; else what is wrong with the command line ("" asks for the usage).
std::optional<std::string> parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") return std::string();
    if (option != "--port" && option != "--app-id" && option != "--app-key") {
      return "unknown argument " + std::string(option);
    }
    if (i + 1 >= argc) return std::string(option) + " needs a value";
    const std::string_view value = argv[++i];
    if (option == "--port") {
      const auto port = parsePort(value);
      if (!port) return "--port needs a number from 0 to 65535, not " + std::string(value);
      settings.port = *port;
    } else if (value.empty()) {
      return std::string(option) + " needs a value";
    } else {
      (option == "--app-id" ? settings.appId : settings.appKey) = std::string(value);
    }
  }
  return std::nullopt;
}

// One line on standard output, with the local time, whichever thread writes it.
void say(const std::string& text) {
  static std::mutex mutex;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis));
  std::lock_guard lock(mutex);
  std::printf("%s %s\n", stamp, text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (const auto problem = parse(argc, argv, settings)) {
    if (problem->empty()) {
      printUsage(stdout);
      return 0;
    }
    std::fprintf(stderr, "pulvane-service-double: %s\n", problem->c_str());
    printUsage(stderr);
    return 2;
  }

  // Blocked before the double's thread starts, so that only sigwait below receives them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  std::optional<PushServiceDouble> service;
  try {
    PushServiceDouble::Options options;
    options.port = settings.port;
    options.application = PushServiceDouble::Application{settings.appId, settings.appKey};
    options.onEvent = say;
    service.emplace(options);
  } catch (const boost::system::system_error& failure) {
    std::fprintf(stderr, "pulvane-service-double: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(settings.port), failure.code().message().c_str());
    return 1;
  }
  const std::string apps = std::string(kApiPath) + "/apps/" + settings.appId;
  service->script(apps + "/devices", {ScriptedAnswer::json(200, std::string(kDeviceRecord))});
  service->script(apps + "/push/statistics/report",
                  {ScriptedAnswer::json(200, R"({"code":0,"message":"ok"})")});
  say("push-service double listening at " + service->baseURL(kApiPath) + " for application \"" +
      settings.appId + "\" with key \"" + settings.appKey + "\" (Ctrl-C ends it)");

  int received = 0;
  sigwait(&endSignals, &received);
  say(std::string("received ") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
  service.reset();
  return 0;
}
