/*
 * Drives PulvaneNetworking against a local PushServiceDouble and checks several things: what
 * reaches the wire, how HTTP statuses and bodies become results or PulvaneError values, the retry
 * schedule, failures before sending, TLS trust, and use from many threads. Most tests script
 * answers per path on service_, build a client configured with app-7 and key-9, and start an
 * operation whose completion fills a shared Completed record. They then pump the main queue with
 * runMainUntil until the completion has run. A ManualClock drives retry delays, and the fixture's
 * LogRecorder lets tests assert exact log lines per level. BuildRequestTest calls buildRequest
 * directly, with no network.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneNetworking.h"
#include "PulvaneSDKTestSupport/LogRecorder.h"
#include "PulvaneSDKTestSupport/PushServiceDouble.h"
#include "PulvaneSDKTestSupport/TestCertificates.h"
#include "platform/Dispatch.h"
#include "platform/URLSession.h"
#include "platform/testing/ManualClock.h"

namespace pulvane {
namespace {

using platform::testing::ManualClock;
using platform::testing::runMainUntil;
using testing::PushServiceDouble;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// Both paths are what the double receives for app-7. The wire test logs the URL as the double's
// base URL plus /apps/app-7/devices, so that base URL already ends in /api/v1.
constexpr std::string_view kDevicesPath = "/api/v1/apps/app-7/devices";
constexpr std::string_view kStatisticsPath = "/api/v1/apps/app-7/push/statistics/report";

const DeviceInfo kDevice{"ios",
                         "apns",
                         "production",
                         "com.tessary.app",
                         "Apple",
                         "iPhone 15",
                         "17.2",
                         "1.0 (1)",
                         "Tessary/1.0 (1) (iOS 17.2; iPhone 15)"};

// A device record without the optional fields. The cases send it both wrapped by envelope() and
// bare.
const std::string kRecord =
    R"({"id":11,"app_id":7,"token":"tok","platform":"ios","channel":"apns",)"
    R"("status":1,"created_at":"2025-12-01","updated_at":"2025-12-02"})";

// Pastes data into the envelope without escaping, so data must already be JSON text; for example,
// envelope(0, "null") gives a null data member.
std::string envelope(int code, const std::string& data) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":"ok","data":)" + data + "}";
}

// Registration or device update: the same request with the same retries.
using DeviceOperation = void (PulvaneNetworking::*)(std::string, DeviceInfo,
                                                    PulvaneNetworking::DeviceCompletion);

// What one request operation handed to its completion, and where.
template <typename Result>
struct Completed {
  std::optional<Result> result;
  // Counted rather than flagged, so tests can check that the completion runs exactly once, even
  // after the clock has passed any later retry time.
  int calls = 0;
  // Captured inside the completion itself, because the tests require sent requests to complete on
  // the main thread.
  bool onMainThread = false;
};

// A client configured for the double, with the SDK's lines down to DEBUG recorded.
class NetworkingTest : public ::testing::Test {
 protected:
  // Builds a fresh client per call, so a test that tries several base URLs carries no state
  // between clients; only the base URL varies.
  std::shared_ptr<PulvaneNetworking> client(const std::string& baseURL) {
    auto networking = PulvaneNetworking::make();
    networking->updateConfig(PulvaneConfig("app-7", "key-9", baseURL));
    return networking;
  }

  // Starts a registration (or, with `operation`, an update); the record of its completion fills
  // in on the main thread.
  std::shared_ptr<Completed<DeviceResult>> registerDevice(
      PulvaneNetworking& networking, std::string token = "tok",
      DeviceOperation operation = &PulvaneNetworking::registerDevice) {
    // Shared ownership keeps the record alive after this function returns, because the completion
    // runs later on the main queue.
    auto completed = std::make_shared<Completed<DeviceResult>>();
    (networking.*operation)(std::move(token), kDevice, [completed](DeviceResult result) {
      completed->result = std::move(result);
      ++completed->calls;
      completed->onMainThread = platform::dispatch::isMainThread();
    });
    return completed;
  }

  // Like registerDevice, but starts a statistics report, always for token tok and with no events
  // unless some are given.
  std::shared_ptr<Completed<EmptyResult>> report(PulvaneNetworking& networking,
                                                 std::vector<StatisticsEvent> events = {}) {
    auto completed = std::make_shared<Completed<EmptyResult>>();
    networking.reportStatistics(std::move(events), "tok", [completed](EmptyResult result) {
      completed->result = std::move(result);
      ++completed->calls;
      completed->onMainThread = platform::dispatch::isMainThread();
    });
    return completed;
  }

  template <typename Result>
  static bool waitFor(const Completed<Result>& completed) {
    // Pumps the main queue, where completions arrive, until the first call. It returns
    // runMainUntil's result, which callers assert is true.
    return runMainUntil([&] { return completed.calls > 0; });
  }

  // Lines come from the LogRecorder, which holds every line logged since the fixture was created.
  std::vector<std::string> lines(LogLevel level) { return log_.messages(level); }
  bool logged(LogLevel level, const std::string& message) { return log_.logged(level, message); }

  // Counts debug lines that start with the request-line prefix, the one logged with the method and
  // URL before each send. It therefore counts attempts already begun, even before their answers
  // arrive.
  std::size_t sendsStarted() {
    std::size_t count = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test. Each bool match
    // adds 0 or 1.
    for (const auto& message : lines(LogLevel::debug)) count += message.rfind("API请求: ", 0) == 0;
    return count;
  }

  // Each test gets its own double. The tests rely on the last scripted answer repeating for later
  // requests: one 503 answers all four retry attempts, and one 200 serves both operations below.
  PushServiceDouble service_;

 private:
  // Private so that tests reach the log only through lines() and logged().
  pulvane::testing::LogRecorder log_;
};

// MARK: - The wire

TEST_F(NetworkingTest, RegistrationAndUpdateSendTheDeviceAsJSONWithTheServiceHeaders) {
  service_.script(std::string(kDevicesPath), {ScriptedAnswer::json(200, envelope(0, kRecord))});
  const auto networking = client(service_.baseURL());
  using Operation =
      void (PulvaneNetworking::*)(std::string, DeviceInfo, PulvaneNetworking::DeviceCompletion);
  // Registration and update go to the same path with the same method, headers and body. The single
  // scripted answer serves both sends.
  for (const Operation operation :
       {&PulvaneNetworking::registerDevice, &PulvaneNetworking::updateDevice}) {
    Completed<DeviceResult> completed;
    (networking.get()->*operation)("tok", kDevice, [&](DeviceResult result) {
      completed.result = std::move(result);
      ++completed.calls;
      completed.onMainThread = platform::dispatch::isMainThread();
    });
    EXPECT_EQ(completed.calls, 0) << "a sent request completes later, on the main queue";
    ASSERT_TRUE(waitFor(completed));
    // The 200 answer holds a decodable envelope, so neither operation retries and each ends with
    // the record's id.
    ASSERT_TRUE(completed.result->isSuccess());
    EXPECT_EQ(completed.result->value()->id(), 11);
    EXPECT_TRUE(completed.onMainThread);
  }

  const auto requests = service_.requests();
  // Two requests for two operations confirms that neither one resent after success.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kDevicesPath);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "PulvaneSDK/1.4.0");
    EXPECT_EQ(request.header("X-App-Key"), "key-9");
    EXPECT_EQ(request.body,
              R"({"token":"tok","bundle_id":"com.tessary.app","platform":"ios","channel":"apns",)"
              R"("push_environment":"production","brand":"Apple","model":"iPhone 15",)"
              R"json("system_version":"17.2","app_version":"1.0 (1)",)json"
              R"json("user_agent":"Tessary/1.0 (1) (iOS 17.2; iPhone 15)"})json");
  }
  // The log shows the full URL, while the double records only the path it received.
  const std::string url = service_.baseURL() + "/apps/app-7/devices";
  EXPECT_TRUE(logged(LogLevel::debug, "API请求: POST " + url));
  EXPECT_TRUE(logged(LogLevel::debug, "API响应: HTTP 200"));
  EXPECT_TRUE(logged(LogLevel::debug, "API响应解析成功 - Code: 0, Message: ok"));
}

TEST_F(NetworkingTest, TheStatisticsReportCarriesOneEntryPerEvent) {
  // The report reads no payload from the answer, so an empty 200 body still completes it.
  service_.script(std::string(kStatisticsPath), {ScriptedAnswer::json(200, "")});
  const auto networking = client(service_.baseURL());
  const StatisticsEvent clicked(42u, "dedup-1", StatisticsEventType::click, 1700000000);
  const StatisticsEvent opened(std::nullopt, std::nullopt, StatisticsEventType::open, 1700000001);

  // A two-event report, then an empty one, on the same client. The empty list still produces a
  // request, carrying an empty statistics array.
  for (const auto& events : {std::vector{clicked, opened}, std::vector<StatisticsEvent>{}}) {
    const auto completed = report(*networking, events);
    ASSERT_TRUE(waitFor(*completed));
    EXPECT_TRUE(completed->result->isSuccess()) << "an empty 2xx body is a success here";
  }
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kStatisticsPath);
  EXPECT_EQ(requests[0].header("X-App-Key"), "key-9");
  EXPECT_EQ(requests[0].body,
            R"({"device_token":"tok","statistics":[{"push_log_id":42,"dedup_key":"dedup-1",)"
            R"("event":"click","timestamp":1700000000},{"event":"open","timestamp":1700000001}]})");
  EXPECT_EQ(requests[1].body, R"({"device_token":"tok","statistics":[]})");
}

// Whitespace around the base URL is stripped before the app path is appended. A trailing slash is
// kept, which produces a doubled slash in the target path.
TEST_F(NetworkingTest, TheBaseURLIsTrimmedAndKeepsItsTrailingSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \n" + service_.baseURL() + "\t ", std::string(kStatisticsPath)},
      {service_.baseURL() + "/", "/api/v1//apps/app-7/push/statistics/report"},
  };
  for (const auto& [baseURL, target] : cases) {
    // A new client per case. requests() accumulates across cases, so back() is the request this
    // case just sent.
    const auto completed = report(*client(baseURL));
    ASSERT_TRUE(waitFor(*completed));
    ASSERT_FALSE(service_.requests().empty()) << baseURL;
    EXPECT_EQ(service_.requests().back().target, target) << baseURL;
  }
}

// MARK: - Statuses and readings

struct StatusCase {
  int status;
  std::optional<PulvaneError> error;  // none: success
};

class StatusTest : public NetworkingTest, public ::testing::WithParamInterface<StatusCase> {};

// Each status is answered with body {} to a report. 2xx succeeds, 400, 401, 403, 422 and 5xx map
// to their own errors, and every other status maps to httpError.
TEST_P(StatusTest, MapsTheStatusToAnError) {
  const auto& c = GetParam();
  service_.script(std::string(kStatisticsPath), {ScriptedAnswer::json(c.status, "{}")});
  const auto completed = report(*client(service_.baseURL()));
  ASSERT_TRUE(waitFor(*completed));
  EXPECT_EQ(completed->result->error(), c.error);
  EXPECT_TRUE(completed->onMainThread);
  // The report is sent once whatever the status, including 5xx, unlike the device operations
  // below.
  EXPECT_EQ(service_.requests().size(), 1u) << "the report is never retried";
  // The status line and the raw body are logged at debug level on every outcome, success included.
  EXPECT_TRUE(logged(LogLevel::debug, "API响应: HTTP " + std::to_string(c.status)));
  EXPECT_TRUE(logged(LogLevel::debug, "响应体: {}"));
}

// Edge values pin the ranges: 200 and 299 succeed, 500 and 599 are serverError, and 302 and 600
// fall outside both ranges into httpError.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(
        StatusCase{200, std::nullopt}, StatusCase{201, std::nullopt}, StatusCase{299, std::nullopt},
        StatusCase{400, PulvaneError::badRequest}, StatusCase{401, PulvaneError::unauthorized},
        StatusCase{403, PulvaneError::forbidden}, StatusCase{404, PulvaneError::httpError},
        StatusCase{402, PulvaneError::httpError}, StatusCase{409, PulvaneError::httpError},
        StatusCase{429, PulvaneError::httpError}, StatusCase{302, PulvaneError::httpError},
        StatusCase{422, PulvaneError::validationFailed}, StatusCase{500, PulvaneError::serverError},
        StatusCase{503, PulvaneError::serverError}, StatusCase{599, PulvaneError::serverError},
        StatusCase{600, PulvaneError::httpError}),
    [](const auto& test) { return std::to_string(test.param.status); });

struct ReadingCase {
  std::string name;
  int status;
  std::string body;
  std::optional<std::int64_t> deviceId;  // none: fails with 1301, or `error`
  std::optional<PulvaneError> error;
  // Lines that must appear, each at its level.
  std::vector<std::pair<LogLevel, std::string>> expectedLines;
  // Prefixes that no debug line may start with.
  std::vector<std::string> absentLines;
};

class DeviceReadingTest : public NetworkingTest,
                          public ::testing::WithParamInterface<ReadingCase> {};

// Each of these ends after one send: only network, server and time-out failures are retried.
TEST_P(DeviceReadingTest, ReadsTheBodyOrFails) {
  const auto& c = GetParam();
  service_.script(std::string(kDevicesPath), {ScriptedAnswer::json(c.status, c.body)});
  const auto completed = registerDevice(*client(service_.baseURL()));
  ASSERT_TRUE(waitFor(*completed));
  // A row names either the id to decode or, through deviceId being empty, a failure.
  if (c.deviceId) {
    ASSERT_TRUE(completed->result->isSuccess());
    EXPECT_EQ(completed->result->value()->id(), *c.deviceId);
  } else {
    EXPECT_EQ(completed->result->error(), c.error.value_or(PulvaneError::decodingError));
  }
  for (const auto& [level, message] : c.expectedLines) {
    EXPECT_TRUE(logged(level, message)) << logLevelName(level) << " " << message;
  }
  for (const auto& message : c.absentLines) {
    for (const auto& line : lines(LogLevel::debug))
      EXPECT_EQ(line.rfind(message, 0), std::string::npos);
  }
  EXPECT_EQ(service_.requests().size(), 1u);
}

// Stands in for both the message and the body text when a 422 body is not valid UTF-8, as the
// ValidationNotUTF8 row's expected lines show.
const std::string kFallback = "请求参数验证失败";

// The envelope's own code is never checked: code 500 under HTTP 201 still succeeds. A null or
// absent data member logs a warning and fails decoding, and a bare record is read when no envelope
// applies. A 422 envelope logs its message. A 422 whose body is plain text, or whose code is given
// as text, logs the fallback message with the raw body appended.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DeviceReadingTest,
    ::testing::Values(
        ReadingCase{"Envelope",
                    200,
                    envelope(0, kRecord),
                    11,
                    std::nullopt,
                    {{LogLevel::debug, "API响应解析成功 - Code: 0, Message: ok"}},
                    {"标准API格式解析失败"}},
        ReadingCase{"EnvelopeCodeIsNotTested",
                    201,
                    envelope(500, kRecord),
                    11,
                    std::nullopt,
                    {{LogLevel::debug, "API响应解析成功 - Code: 500, Message: ok"}},
                    {}},
        ReadingCase{"NullData",
                    200,
                    envelope(0, "null"),
                    std::nullopt,
                    std::nullopt,
                    {{LogLevel::warning, "API响应数据为空"}},
                    {"标准API格式解析失败"}},
        ReadingCase{"NoData",
                    200,
                    R"({"code":0,"message":"ok"})",
                    std::nullopt,
                    std::nullopt,
                    {{LogLevel::warning, "API响应数据为空"}},
                    {}},
        ReadingCase{"BareRecord", 200, kRecord, 11, std::nullopt, {}, {}},
        ReadingCase{"EmptyObject", 200, "{}", std::nullopt, std::nullopt, {}, {}},
        ReadingCase{"EmptyBody", 200, "", std::nullopt, std::nullopt, {}, {}},
        ReadingCase{"BadRecordInEnvelope",
                    200,
                    envelope(0, R"({"id":11,"app_id":7,"token":"tok"})"),
                    std::nullopt,
                    std::nullopt,
                    {},
                    {}},
        ReadingCase{"Status400", 400, "{}", std::nullopt, PulvaneError::badRequest, {}, {}},
        ReadingCase{"Status401", 401, "{}", std::nullopt, PulvaneError::unauthorized, {}, {}},
        ReadingCase{"Status403", 403, "{}", std::nullopt, PulvaneError::forbidden, {}, {}},
        ReadingCase{"Status404", 404, "{}", std::nullopt, PulvaneError::httpError, {}, {}},
        ReadingCase{"ValidationEnvelope",
                    422,
                    R"({"code":42201,"message":"token 无效"})",
                    std::nullopt,
                    PulvaneError::validationFailed,
                    {{LogLevel::error, "服务器错误: token 无效"}},
                    {}},
        ReadingCase{"ValidationEnvelopeWithData",
                    422,
                    R"({"code":1,"message":"bad","data":[1,{"x":2}]})",
                    std::nullopt,
                    PulvaneError::validationFailed,
                    {{LogLevel::error, "服务器错误: bad"}},
                    {}},
        ReadingCase{"ValidationText",
                    422,
                    "plain words",
                    std::nullopt,
                    PulvaneError::validationFailed,
                    {{LogLevel::error, "验证错误响应解析失败: plain words"},
                     {LogLevel::error, "服务器错误: 请求参数验证失败: plain words"}},
                    {}},
        ReadingCase{
            "ValidationCodeAsText",
            422,
            R"({"code":"1","message":"m"})",
            std::nullopt,
            PulvaneError::validationFailed,
            {{LogLevel::error, R"(服务器错误: 请求参数验证失败: {"code":"1","message":"m"})"}},
            {}},
        ReadingCase{"ValidationNotUTF8",
                    422,
                    "\xff\xfe",
                    std::nullopt,
                    PulvaneError::validationFailed,
                    {{LogLevel::error, "验证错误响应解析失败: " + kFallback},
                     {LogLevel::error, "服务器错误: " + kFallback + ": " + kFallback},
                     {LogLevel::debug, "响应体: "}},
                    {}}),
    [](const auto& test) { return test.param.name; });

// A body of {} is neither a decodable envelope nor a decodable record. One debug line reports the
// envelope attempt failing before the direct read, and the direct read's failure is the only
// error-level line.
TEST_F(NetworkingTest, ABodyThatReadsNeitherWayLogsBothAttempts) {
  service_.script(std::string(kDevicesPath), {ScriptedAnswer::json(200, "{}")});
  const auto completed = registerDevice(*client(service_.baseURL()));
  ASSERT_TRUE(waitFor(*completed));
  const auto debug = lines(LogLevel::debug);
  const auto error = lines(LogLevel::error);
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const auto& m) {
                            return m.rfind("标准API格式解析失败，尝试直接解析: ", 0) == 0;
                          }),
            1);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].rfind("JSON解析失败: ", 0), 0u) << error[0];
}

// MARK: - Retries

struct DeviceRequestCase {
  std::string name;
  DeviceOperation operation;
};

// Runs the same retry schedule for registration and for update.
class DeviceRequestRetryTest : public NetworkingTest,
                               public ::testing::WithParamInterface<DeviceRequestCase> {};

TEST_P(DeviceRequestRetryTest, ServerErrorsAreSentFourTimesOneTwoAndFourSecondsApart) {
  // Retry delays pass only when the test calls clock.advance, so the checks below can stop just
  // short of each delay.
  ManualClock clock;
  service_.script(std::string(kDevicesPath), {ScriptedAnswer::json(503, "{}")});
  // A distinct token lets the body check below show that retries resend the original request
  // unchanged.
  const auto completed =
      registerDevice(*client(service_.baseURL()), "tok-retried", GetParam().operation);

  // Counted from the start rather than from the previous step: an answer may already arrive
  // while the clock advances, and log the next failure before this loop looks again.
  std::size_t failures = 0;
  // Delays double starting at 1 s. After each failure warning, advancing to 10 ms short of the
  // delay must not start a send, and the last 10 ms must. For the first retry that is 0.99 s, then
  // 0.01 s.
  for (const double wait : {1.0, 2.0, 4.0}) {
    ++failures;
    ASSERT_TRUE(runMainUntil([&] { return lines(LogLevel::warning).size() >= failures; }));
    // No completion yet, because a retry is still pending.
    EXPECT_EQ(completed->calls, 0);
    clock.advance(wait - 0.01);
    EXPECT_EQ(sendsStarted(), failures) << "not before " << wait << " s";
    clock.advance(0.01);
    EXPECT_EQ(sendsStarted(), failures + 1) << "after " << wait << " s";
  }
  // The fourth failure schedules no further delay, so the completion runs.
  ASSERT_TRUE(waitFor(*completed));
  // Advancing a full minute afterwards checks that no late retry or second completion follows.
  clock.advance(60);

  EXPECT_EQ(completed->calls, 1);
  EXPECT_EQ(completed->result->error(), PulvaneError::serverError);
  const auto requests = service_.requests();
  // Four sends in all: the first plus three retries.
  ASSERT_EQ(requests.size(), 4u);
  // Every attempt sends the same token and device strings.
  for (const auto& request : requests) {
    EXPECT_EQ(request.body, DeviceRegistrationRequest("tok-retried", kDevice).toJSON().dump());
  }
  // One warning per scheduled retry, each giving its delay and the error's code. The fourth
  // failure completes without a warning.
  const std::vector<std::string> warnings = {
      "设备注册失败，1.0秒后重试: PulvaneError(1500)",
      "设备注册失败，2.0秒后重试: PulvaneError(1500)",
      "设备注册失败，4.0秒后重试: PulvaneError(1500)",
  };
  EXPECT_EQ(lines(LogLevel::warning), warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DeviceRequestRetryTest,
    ::testing::Values(DeviceRequestCase{"Registration", &PulvaneNetworking::registerDevice},
                      DeviceRequestCase{"Update", &PulvaneNetworking::updateDevice}),
    [](const auto& test) { return test.param.name; });

// A dropped connection logs an error-level network failure and is retried after 1 s, like a server
// error. The second scripted answer, a bare record with status 200, then decodes.
TEST_F(NetworkingTest, ALostConnectionIsRetriedAndTheLaterAnswerCounts) {
  ManualClock clock;
  service_.script(std::string(kDevicesPath),
                  {ScriptedAnswer::dropped(), ScriptedAnswer::json(200, kRecord)});
  const auto completed = registerDevice(*client(service_.baseURL()));
  ASSERT_TRUE(runMainUntil([&] { return lines(LogLevel::warning).size() == 1; }));
  EXPECT_TRUE(logged(LogLevel::error, "网络请求失败: The network connection was lost."));
  // The warning's error code differs from the one in the server-error retries, showing which
  // failure was retried.
  EXPECT_EQ(lines(LogLevel::warning)[0], "设备注册失败，1.0秒后重试: PulvaneError(1200)");
  clock.advance(1);
  ASSERT_TRUE(waitFor(*completed));
  ASSERT_TRUE(completed->result->isSuccess());
  EXPECT_EQ(completed->result->value()->id(), 11);
  EXPECT_EQ(service_.requests().size(), 2u);
}

// Each attempt reads the configuration of its own moment; one that cannot be sent ends the request.
TEST_F(NetworkingTest, ARetryUsesTheConfigurationCurrentWhenItStarts) {
  ManualClock clock;
  service_.script(std::string(kDevicesPath), {ScriptedAnswer::json(503, "{}")});
  // app-8's path also answers 503, so the second attempt fails too and schedules another retry.
  service_.script("/api/v1/apps/app-8/devices", {ScriptedAnswer::json(503, "{}")});
  const auto networking = client(service_.baseURL());
  const auto completed = registerDevice(*networking);

  ASSERT_TRUE(runMainUntil([&] { return lines(LogLevel::warning).size() >= 1; }));
  // The configuration changes while the first retry is pending, so that retry goes to app-8's path
  // with key-10.
  networking->updateConfig(PulvaneConfig("app-8", "key-10", service_.baseURL()));
  clock.advance(1);
  ASSERT_TRUE(runMainUntil([&] { return lines(LogLevel::warning).size() >= 2; }));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/api/v1/apps/app-8/devices");
  EXPECT_EQ(requests[1].header("X-App-Key"), "key-10");

  // The third attempt, due 2 s after the second failure, cannot build its URL from this base. The
  // request then ends with invalidURL, delivered on the main thread.
  networking->updateConfig(PulvaneConfig("app-8", "key-10", "http://bad host/api"));
  clock.advance(2);
  ASSERT_TRUE(waitFor(*completed));
  clock.advance(60);
  EXPECT_EQ(completed->calls, 1);
  EXPECT_TRUE(completed->onMainThread);
  EXPECT_EQ(completed->result->error(), PulvaneError::invalidURL);
  EXPECT_EQ(lines(LogLevel::warning).size(), 2u) << "no retry after a failure before sending";
  EXPECT_EQ(service_.requests().size(), 2u);
}

// MARK: - Building requests

struct BuildCase {
  std::string name;
  // Empty means buildRequest is given no configuration.
  std::optional<PulvaneConfig> config;
  HTTPMethod method = HTTPMethod::post;
  // Empty means no body is encoded.
  std::optional<RequestBody> body;
  // The request's URL text, or the failure.
  std::variant<std::string, PulvaneError> expected;
  std::string expectedBody = {};  // empty: no body
  // The X-App-Key value expected among the headers.
  std::string expectedKey = "key-9";
};

// Used only as text: buildRequest is never sent here.
const std::string kBase = "https://api.example/api/v1";

// Defaults match the fixture's client, so each row changes only the argument it is about.
PulvaneConfig configFor(std::string baseURL, std::string appId = "app-7",
                        std::string appKey = "key-9") {
  return PulvaneConfig(std::move(appId), std::move(appKey), std::move(baseURL));
}

const std::string kRegistrationBody =
    R"({"token":"tok","bundle_id":"com.tessary.app","platform":"ios","channel":"apns",)"
    R"("push_environment":"production","brand":"Apple","model":"iPhone 15",)"
    R"json("system_version":"17.2","app_version":"1.0 (1)",)json"
    R"json("user_agent":"Tessary/1.0 (1) (iOS 17.2; iPhone 15)"})json";

// A plain parameterized test: buildRequest needs no double, log recorder or main queue.
class BuildRequestTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildRequestTest, MakesTheRequestOrFindsTheEarlyFailure) {
  const auto& c = GetParam();
  // Every case addresses the devices endpoint of its own configuration.
  const std::string url = c.config ? c.config->deviceRegistrationURL() : kBase;
  // buildRequest returns either the URLRequest or the first PulvaneError it finds.
  const auto built = buildRequest(c.config, url, c.method, c.body);
  if (const auto* error = std::get_if<PulvaneError>(&c.expected)) {
    ASSERT_TRUE(std::holds_alternative<PulvaneError>(built));
    EXPECT_EQ(std::get<PulvaneError>(built), *error);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<platform::URLRequest>(built))
      << "failed with " << toString(std::get<PulvaneError>(built));
  const auto& request = std::get<platform::URLRequest>(built);
  EXPECT_EQ(request.url.absoluteString(), std::get<std::string>(c.expected));
  EXPECT_EQ(request.httpMethod, httpMethodText(c.method));
  // Every built request has a 60 s timeout.
  EXPECT_EQ(request.timeoutInterval, 60);
  // Headers are compared as an ordered list, so their order is fixed too. An empty key still
  // yields an X-App-Key field, with an empty value.
  const std::vector<platform::HTTPHeaderFields::Field> headers = {
      {"Content-Type", "application/json"},
      {"User-Agent", "PulvaneSDK/1.4.0"},
      {"X-App-Key", c.expectedKey},
  };
  EXPECT_EQ(request.headers.fields(), headers);
  // GET, PUT and DELETE rows carry no body, and then httpBody must be absent, not empty.
  if (c.expectedBody.empty()) {
    EXPECT_FALSE(request.httpBody.has_value());
  } else {
    ASSERT_TRUE(request.httpBody.has_value());
    EXPECT_EQ(std::string(request.httpBody->begin(), request.httpBody->end()), c.expectedBody);
  }
}

// The app id goes into the path unchanged when it forms a valid URL, valid percent escape
// included. A blank, a bad escape, non-ASCII text or a line break gives invalidURL. A key
// containing CR, LF or NUL gives invalidConfiguration. A body string that is not UTF-8, such as a
// lone \xff or \xc3 byte, gives encodingError. With no configuration the result is notConfigured,
// even when the body is also unencodable.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildRequestTest,
    ::testing::Values(
        BuildCase{"DeviceRegistration", configFor(kBase), HTTPMethod::post,
                  DeviceRegistrationRequest("tok", kDevice), kBase + "/apps/app-7/devices",
                  kRegistrationBody},
        BuildCase{"StatisticsReport", configFor(kBase), HTTPMethod::post,
                  StatisticsReportRequest{
                      "tok", {{42u, "d-1", "click", 1700000000}, {{}, {}, "open", 1700000001}}},
                  kBase + "/apps/app-7/devices",
                  R"({"device_token":"tok","statistics":[{"push_log_id":42,"dedup_key":"d-1",)"
                  R"("event":"click","timestamp":1700000000},)"
                  R"({"event":"open","timestamp":1700000001}]})"},
        BuildCase{"EmptyReport", configFor(kBase), HTTPMethod::post,
                  StatisticsReportRequest{"tok", {}}, kBase + "/apps/app-7/devices",
                  R"({"device_token":"tok","statistics":[]})"},
        BuildCase{"GetWithoutBody", configFor(kBase), HTTPMethod::get, std::nullopt,
                  kBase + "/apps/app-7/devices"},
        BuildCase{"PutWithoutBody", configFor(kBase), HTTPMethod::put, std::nullopt,
                  kBase + "/apps/app-7/devices"},
        BuildCase{"DeleteWithoutBody", configFor(kBase), HTTPMethod::del, std::nullopt,
                  kBase + "/apps/app-7/devices"},
        BuildCase{"BaseURLTrimmed", configFor(" \n\t" + kBase + " \r\n"), HTTPMethod::get,
                  std::nullopt, kBase + "/apps/app-7/devices"},
        BuildCase{"TrailingSlashKept", configFor(kBase + "/"), HTTPMethod::get, std::nullopt,
                  kBase + "//apps/app-7/devices"},
        BuildCase{"EmptyKeySentEmpty", configFor(kBase, "app-7", ""), HTTPMethod::get, std::nullopt,
                  kBase + "/apps/app-7/devices", "", ""},
        BuildCase{"AppIdInsertedUnchanged", configFor(kBase, "A.b_c~d-%41"), HTTPMethod::get,
                  std::nullopt, kBase + "/apps/A.b_c~d-%41/devices"},
        BuildCase{"AppIdWithBlank", configFor(kBase, "app 7"), HTTPMethod::get, std::nullopt,
                  PulvaneError::invalidURL},
        BuildCase{"AppIdWithBadEscape", configFor(kBase, "app%zz"), HTTPMethod::get, std::nullopt,
                  PulvaneError::invalidURL},
        BuildCase{"AppIdNotASCII", configFor(kBase, "应用"), HTTPMethod::get, std::nullopt,
                  PulvaneError::invalidURL},
        BuildCase{"AppIdWithLineBreak", configFor(kBase, "app\r\n7"), HTTPMethod::get, std::nullopt,
                  PulvaneError::invalidURL},
        BuildCase{"BaseURLWithBlank", configFor("http://bad host/api"), HTTPMethod::get,
                  std::nullopt, PulvaneError::invalidURL},
        BuildCase{"NotConfigured", std::nullopt, HTTPMethod::post,
                  DeviceRegistrationRequest("to\xffk", kDevice), PulvaneError::notConfigured},
        BuildCase{"KeyAddsAHeader", configFor(kBase, "app-7", "k\r\nX-Injected: yes"),
                  HTTPMethod::get, std::nullopt, PulvaneError::invalidConfiguration},
        BuildCase{"KeyWithCarriageReturn", configFor(kBase, "app-7", "k\ry"), HTTPMethod::get,
                  std::nullopt, PulvaneError::invalidConfiguration},
        BuildCase{"KeyWithLineFeed", configFor(kBase, "app-7", "k\ny"), HTTPMethod::get,
                  std::nullopt, PulvaneError::invalidConfiguration},
        BuildCase{"KeyWithNul", configFor(kBase, "app-7", std::string("k\0y", 3)), HTTPMethod::get,
                  std::nullopt, PulvaneError::invalidConfiguration},
        BuildCase{"TokenNotUTF8", configFor(kBase), HTTPMethod::post,
                  DeviceRegistrationRequest("to\xffk", kDevice), PulvaneError::encodingError},
        BuildCase{"DedupKeyNotUTF8", configFor(kBase), HTTPMethod::post,
                  StatisticsReportRequest{"tok", {{{}, "\xc3", "click", 1}}},
                  PulvaneError::encodingError},
        // The failures are found in the order the request is made: URL, headers, body.
        BuildCase{"BadURLBeforeBadKey", configFor("http://bad host", "app-7", "k\ny"),
                  HTTPMethod::get, std::nullopt, PulvaneError::invalidURL},
        BuildCase{"BadKeyBeforeBadBody", configFor(kBase, "app-7", "k\ny"), HTTPMethod::post,
                  DeviceRegistrationRequest("to\xffk", kDevice),
                  PulvaneError::invalidConfiguration}),
    [](const auto& test) { return test.param.name; });

// MARK: - Failures before sending

struct EarlyCase {
  std::string name;
  std::optional<std::string> baseURL;  // none: no configuration
  // A token containing a byte that is not UTF-8 makes the registration body unencodable.
  std::string token;
  PulvaneError error;
  // Some rows put CR, LF or NUL into the key, and so into the X-App-Key value.
  std::string appKey = "key-9";
};

class EarlyFailureTest : public NetworkingTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyFailureTest, CompletesOnTheCallingThreadBeforeReturning) {
  const auto& c = GetParam();
  auto networking = PulvaneNetworking::make();
  if (c.baseURL) {
    // The marker <double> selects the fixture's double as the base URL, so only the key or the
    // token can cause the failure.
    networking->updateConfig(PulvaneConfig(
        "app-7", c.appKey, c.baseURL == "<double>" ? service_.baseURL() : *c.baseURL));
  }
  // From a thread that is not the main thread, so that "at once" cannot mean "on the main queue".
  platform::dispatch::Queue::global().sync([&] {
    const auto caller = std::this_thread::get_id();
    std::optional<PulvaneError> registered;
    // The completion must run before registerDevice returns, on the caller's thread, because
    // registered is checked right after the call.
    networking->registerDevice(c.token, kDevice, [&](DeviceResult result) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      registered = result.error();
    });
    EXPECT_EQ(registered, c.error);
    if (c.error == PulvaneError::encodingError) return;  // the report has no such body
    std::optional<PulvaneError> reported;
    // The report sends no events but uses the same token, so it can fail only on configuration,
    // URL or key.
    networking->reportStatistics({}, c.token, [&](EmptyResult result) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      reported = result.error();
    });
    EXPECT_EQ(reported, c.error);
  });
  // Nothing reaches the double and nothing is logged at any level: failures before sending are
  // silent.
  EXPECT_TRUE(service_.requests().empty());
  for (const auto level : {LogLevel::debug, LogLevel::warning, LogLevel::error}) {
    EXPECT_TRUE(lines(level).empty()) << logLevelName(level);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyFailureTest,
    ::testing::Values(
        EarlyCase{"NotConfigured", std::nullopt, "tok", PulvaneError::notConfigured},
        EarlyCase{"URLDoesNotParse", "http://bad host/api", "tok", PulvaneError::invalidURL},
        EarlyCase{"BodyCannotBeEncoded", "<double>", "to\xffk", PulvaneError::encodingError},
        EarlyCase{"KeyAddsAHeader", "<double>", "tok", PulvaneError::invalidConfiguration,
                  "k\r\nX-Injected: yes"},
        EarlyCase{"KeySplitsTheRequest", "<double>", "tok", PulvaneError::invalidConfiguration,
                  "k\r\n\r\nGET /api/v1/apps/app-7/devices HTTP/1.1"},
        EarlyCase{"KeyWithLineFeed", "<double>", "tok", PulvaneError::invalidConfiguration,
                  "k\nX: y"},
        EarlyCase{"KeyWithNul", "<double>", "tok", PulvaneError::invalidConfiguration,
                  std::string("k\0y", 3)}),
    [](const auto& test) { return test.param.name; });

// A dropped connection on the report gives networkError and exactly one error line with the
// transport's message. The report is not retried.
TEST_F(NetworkingTest, TransportFailuresAreLoggedAndMapped) {
  service_.script(std::string(kStatisticsPath), {ScriptedAnswer::dropped()});
  const auto completed = report(*client(service_.baseURL()));
  ASSERT_TRUE(waitFor(*completed));
  EXPECT_EQ(completed->result->error(), PulvaneError::networkError);
  EXPECT_EQ(lines(LogLevel::error),
            std::vector<std::string>{"网络请求失败: The network connection was lost."});
}

// MARK: - TLS

TEST_F(NetworkingTest, SpeaksHTTPSToTrustedServersOnly) {
  // Trusts the test certificate authority while this object lives. The first TLS double is then
  // accepted, and the second, built with untrustedCertificate set, is not.
  const platform::testing::AdditionalTrustedCertificate trust(
      testing::TestCertificates::shared().authorityPEM);

  PushServiceDouble secure({.tls = true});
  secure.script(std::string(kDevicesPath), {ScriptedAnswer::json(200, envelope(0, kRecord))});
  const auto registered = registerDevice(*client(secure.baseURL()));
  ASSERT_TRUE(waitFor(*registered));
  ASSERT_TRUE(registered->result->isSuccess());
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(secure.requests()[0].header("X-App-Key"), "key-9");

  PushServiceDouble untrusted({.tls = true, .untrustedCertificate = true});
  const auto reported = report(*client(untrusted.baseURL()));
  ASSERT_TRUE(waitFor(*reported));
  EXPECT_EQ(reported->result->error(), PulvaneError::networkError);
  // Trust fails before any request reaches the double, and the report ends as networkError.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(logged(LogLevel::error, "网络请求失败: The certificate for this server is invalid."));
}

// MARK: - Threads

TEST_F(NetworkingTest, RequestsFromManyThreadsShareOneClient) {
  // Eight tasks on the global queue each replace the shared client's configuration and then start
  // a report. The test needs only every completion to run and every request to arrive, whichever
  // key each one carries.
  service_.script(std::string(kStatisticsPath), {ScriptedAnswer::json(200, "{}")});
  const auto networking = PulvaneNetworking::make();
  constexpr int kRequests = 8;
  // A counter shared by every completion and read from the main thread by runMainUntil.
  const auto completions = std::make_shared<std::atomic<int>>(0);
  const std::string baseURL = service_.baseURL();
  for (int i = 0; i < kRequests; ++i) {
    platform::dispatch::Queue::global().async([networking, completions, baseURL, i] {
      // Each task sets its configuration just before its own report, so a report may carry another
      // task's key. All tasks share one app id and base URL, so the path is the same.
      networking->updateConfig(PulvaneConfig("app-7", "key-" + std::to_string(i), baseURL));
      networking->reportStatistics({}, "tok", [completions](EmptyResult) { ++*completions; });
    });
  }
  ASSERT_TRUE(runMainUntil([&] { return *completions == kRequests; }));
  EXPECT_EQ(service_.requests().size(), static_cast<std::size_t>(kRequests));
}

}  // namespace
}  // namespace pulvane
