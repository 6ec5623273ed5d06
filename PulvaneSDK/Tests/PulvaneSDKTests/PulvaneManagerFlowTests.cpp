// The manager's flows through real components: the standard defaults file, the push-service
// double over real sockets, the system-side control object and the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "PulvaneManagerTestSupport.h"
#include "PulvaneSDK/PulvaneNetworking.h"
#include "PulvaneSDK/PulvaneStorage.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/testing/StoredPropertyList.h"

namespace pulvane {
namespace {

using platform::Data;
using platform::Dictionary;
using platform::SystemControl;
using platform::objc::Any;
using platform::objc::Arguments;
using platform::objc::Block;
using platform::objc::Runtime;
using platform::testing::ManualClock;
using platform::testing::runMainUntil;
using testing::Completion;
using testing::envelope;
using testing::recordInto;
using testing::ScriptedAnswer;

// The hex form of the token that the system-side control hands over unless a test sets another
// answer. It is formatted by the same function under test, so comparisons with it check the flows
// and not the formatting. TokenBytesBecomeLowercaseHex checks the formatting on its own.
const std::string kDefaultTokenHex =
    PulvaneManager::deviceTokenHexString(SystemControl::defaultDeviceToken());

// Helpers shared by all flow tests. The service double, the delegate, the log, the folders,
// storage() and configure() come from ManagerFixture. Each helper waits on the main run loop,
// because completions, delegate calls and REST answers arrive there.
class FlowTest : public testing::ManagerFixture {
 protected:
  // Scripts one 200 JSON answer on the devices path. The numeric id in the envelope comes back
  // from getDeviceId as its decimal string: id 42 is read back as "42". Script it before
  // configure(), because configure may already send a due device update.
  void answerRegistration(std::int64_t id = 42) {
    service_.script(devicesPath(), {ScriptedAnswer::json(200, envelope(id))});
  }
  // Pumps the main run loop until the completion has run at least once. It returns false when
  // runMainUntil gives up first, so callers wrap it in ASSERT_TRUE.
  bool waitFor(const Completion& completion) {
    return runMainUntil([&] { return completion.calls > 0; });
  }
  // The recorded delegate selector names in call order. The tests take a snapshot of them inside
  // completions to prove which of the two ran first.
  std::vector<std::string> selectors() { return delegate_->selectors(); }
  // A device whose nine strings all differ from each other and from the defaults: its own
  // bundle id, versions, name and push environment, another system version and model.
  void useDistinctDevice() {
    // These bundle values differ from the default bundle, so a field that is still read from the
    // default bundle shows up as a mismatch in expectDeviceRequest.
    const Dictionary info{{"CFBundleIdentifier", "com.example.distinct"},
                          {"CFBundleShortVersionString", "3.2"},
                          {"CFBundleVersion", "45"},
                          {"CFBundleDisplayName", "Distinct"},
                          {"aps-environment", "development"}};
    // The plist is written in XML form and the result is dereferenced directly, so a failed write
    // would break the test at this point, not later.
    const auto bytes = *platform::writePropertyList(info, platform::PropertyListFormat::xml);
    folders_.writeBundleFile("Info.plist", std::string(bytes.begin(), bytes.end()));
    // The reset comes after the file write, so the manager reads the main bundle again and sees
    // the new Info.plist values.
    platform::Bundle::resetMain();
    // The machine "iPhone15,4" is expected to show as the model "iPhone 15", and the system
    // version "17.4" is expected to appear both alone and inside the user agent.
    platform::ui::DeviceProfile profile;
    profile.systemVersion = "17.4";
    profile.machine = "iPhone15,4";
    platform::ui::Device::setCurrentProfile(profile);
  }
  // A registration or update on the wire: the token and the nine strings of the current device.
  void expectDeviceRequest(const testing::RecordedRequest& request, const std::string& token) {
    // The body is compared as parsed JSON, so key order and spacing on the wire do not matter. The
    // expected values come from the manager's own getDeviceInfo, which ties the request to the
    // info the manager reports.
    EXPECT_EQ(request.path, devicesPath());
    const DeviceInfo info = manager_->getDeviceInfo();
    const nlohmann::json expected = {{"token", token},
                                     {"bundle_id", info.bundleId},
                                     {"platform", info.platform},
                                     {"channel", info.channel},
                                     {"push_environment", info.pushEnvironment},
                                     {"brand", info.brand},
                                     {"model", info.model},
                                     {"system_version", info.systemVersion},
                                     {"app_version", info.appVersion},
                                     {"user_agent", info.userAgent}};
    // The info is then checked against fixed values. Together the two checks catch a field that is
    // right in one place but wrong in the other. Only devices set up by useDistinctDevice pass.
    // The user agent "Distinct/3.2 (45) (iOS 17.4; iPhone 15)" is made from the display name, the
    // short version, the build in parentheses, the system version and the model.
    EXPECT_EQ(nlohmann::json::parse(request.body), expected);
    // Distinct values, so that a blank, stale or swapped field shows.
    EXPECT_EQ(info, (DeviceInfo{"ios", "apns", "development", "com.example.distinct", "Apple",
                                "iPhone 15", "17.4", "3.2 (45)",
                                "Distinct/3.2 (45) (iOS 17.4; iPhone 15)"}));
  }
  // Starts a registration whose completion notes the delegate calls made before it ran.
  std::shared_ptr<Completion> registerNotingDelegateCalls(std::vector<std::string>& noted) {
    // The completion lives in a shared_ptr because the manager may call it after this helper
    // returns. `noted` is captured by reference, so the caller's vector must outlive the request.
    auto completion = std::make_shared<Completion>();
    manager_->registerForPushNotifications(
        [this, &noted, record = recordInto(completion)](auto token, auto error) {
          // The snapshot is taken before the result is recorded. Callers fill `noted` with "not
          // called" first, so an empty vector proves the completion ran and that no delegate call
          // came before it.
          noted = selectors();
          record(std::move(token), std::move(error));
        });
    return completion;
  }
  // The lines of this test's manager: without the shared statistics component's lines and its
  // reports' requests, which its 30-second timer may send at any moment.
  std::vector<testing::LogLine> managerLines() {
    // The filter lets tests require that no line at all came from the manager while the shared
    // statistics component keeps logging in the background.
    std::vector<testing::LogLine> result;
    for (const auto& line : log_.lines()) {
      const auto& m = line.message;
      // Any line that contains the statistics marker is dropped, whatever its level.
      if (m.find("统计") != std::string::npos) continue;
      // rfind(prefix, 0) == 0 tests for a prefix. Only debug lines are dropped here: the request,
      // request-body and response-body traces that the statistics reports also produce.
      if (line.level == LogLevel::debug &&
          (m.rfind("API", 0) == 0 || m.rfind("请求体", 0) == 0 || m.rfind("响应体", 0) == 0)) {
        continue;
      }
      // A network failure line is dropped at every level, because a statistics report sent to the
      // double can fail too.
      if (m.rfind("网络请求失败: ", 0) == 0) continue;
      result.push_back(line);
    }
    return result;
  }
};

// MARK: - End to end

TEST_F(FlowTest, RegistrationFromConfigurationToGateway) {
  // The distinct device is set up and the registration answer is scripted before configure(), so
  // the single request already carries the distinct values.
  useDistinctDevice();
  answerRegistration(42);
  configure();
  std::optional<std::string> storedIdInCompletion;
  std::vector<std::string> delegateCallsInCompletion;
  auto completion = std::make_shared<Completion>();
  // The completion takes a snapshot of the stored id and the delegate calls at the moment it runs.
  // This proves the id is stored before the completion and the delegate is told after it.
  manager_->registerForPushNotifications(
      [&, record = recordInto(completion)](auto token, auto error) {
        storedIdInCompletion = manager_->getDeviceId();
        delegateCallsInCompletion = selectors();
        record(std::move(token), std::move(error));
      });

  ASSERT_TRUE(waitFor(*completion));
  // Exactly one authorization request, with options 7, and exactly one remote registration for one
  // register call.
  EXPECT_EQ(SystemControl::shared().authorizationRequests(),
            (std::vector<platform::notifications::AuthorizationOptions>{7}));
  EXPECT_EQ(SystemControl::shared().remoteRegistrationCount(), 1);
  // The register completion hands over the hex token, not the device id "42" that the server
  // returned.
  EXPECT_EQ(completion->text, kDefaultTokenHex);  // the token, not the device id
  EXPECT_FALSE(completion->error);
  EXPECT_TRUE(completion->onMainThread);
  EXPECT_EQ(storedIdInCompletion, "42");
  // Empty here, and a single didRegisterWithToken call afterwards: the delegate runs after the
  // completion.
  EXPECT_TRUE(delegateCallsInCompletion.empty());
  EXPECT_TRUE(storage().loadPushPermissionGranted());
  EXPECT_EQ(storage().loadDeviceToken(), kDefaultTokenHex);

  // The request on the wire: the token and the nine device strings.
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  expectDeviceRequest(requests[0], kDefaultTokenHex);

  // Then the delegate, and the gateway opened with the token.
  ASSERT_EQ(selectors().size(), 1u);
  EXPECT_EQ(selectors()[0], PulvaneDelegate::didRegisterWithToken);
  EXPECT_EQ(delegate_->calls()[0].arguments[0].string(), kDefaultTokenHex);
  EXPECT_TRUE(delegate_->calls()[0].onMainThread);
  // The gateway handshake is asynchronous, so the test pumps until the double has seen it. The
  // token travels in the handshake target's query string.
  ASSERT_TRUE(runMainUntil([&] { return service_.handshakes().size() == 1; }));
  EXPECT_NE(service_.handshakes()[0].target.find("token=" + kDefaultTokenHex), std::string::npos);
  ASSERT_TRUE(manager_->wsConnection());
  EXPECT_TRUE(manager_->wsConnection()->isActive());
}

// MARK: - Token requests

struct EarlyCase {
  // The name sets the generated test name, through the name generator at the instantiation, and
  // what gtest prints for the case.
  std::string name;
  friend void PrintTo(const EarlyCase& c, std::ostream* out) { *out << c.name; }
  // Starts one token or registration request on an unconfigured manager, in the way this case
  // names.
  std::function<void(PulvaneManager&, PulvaneManager::TokenCompletion)> request;
};

class UnconfiguredTest : public FlowTest, public ::testing::WithParamInterface<EarlyCase> {};

// Every request on an unconfigured manager must finish synchronously with code 1000 and start
// nothing.
TEST_P(UnconfiguredTest, CompletesAtOnceWith1000AndAsksNothing) {
  auto completion = std::make_shared<Completion>();
  GetParam().request(*manager_, recordInto(completion));
  // Checked right after the call with no pumping, so the completion must run before the request
  // returns.
  EXPECT_EQ(completion->calls, 1);  // before returning, on this thread
  EXPECT_EQ(completion->errorCode(), 1000);
  // An always-false predicate with a 0.05 s limit pumps the main loop briefly. Any work the
  // request queued would then run and show up in the checks below.
  runMainUntil([] { return false; }, 0.05);
  EXPECT_TRUE(SystemControl::shared().authorizationRequests().empty());
  EXPECT_TRUE(selectors().empty());
  // Not even a log line: the rejection is silent apart from the error code.
  EXPECT_TRUE(managerLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UnconfiguredTest,
    ::testing::Values(EarlyCase{"Register",
                                [](PulvaneManager& m, auto completion) {
                                  m.registerForPushNotifications(completion);
                                }},
                      EarlyCase{"Acquire", [](PulvaneManager& m,
                                              auto completion) { m.acquirePushToken(completion); }},
                      EarlyCase{"RegisterBySelector",
                                [](PulvaneManager& m, auto completion) {
                                  // Through the selector interface, the block gets argument 0 as
                                  // an optional string and argument 1 as an optional error. The
                                  // adapter turns these back into the C++ completion shape, so all
                                  // four cases share one check.
                                  Runtime::send(m, "registerForPushNotificationsWithCompletion:",
                                                {Block::make([completion](const Arguments& a) {
                                                  const auto* error = a[1].error();
                                                  completion(a[0].optionalString(),
                                                             error ? std::optional<AnyError>(*error)
                                                                   : std::nullopt);
                                                })});
                                }},
                      EarlyCase{"ExternalRegistration",
                                [](PulvaneManager& m, auto completion) {
                                  // An external registration on an unconfigured manager is
                                  // rejected with the same code 1000 as the token requests.
                                  m.registerDevice("tok", std::nullopt, completion);
                                }}),
    [](const ::testing::TestParamInfo<EarlyCase>& param) { return param.param.name; });

// No registration is scripted, because acquirePushToken only gets the token and sends nothing to
// the service (see AcquisitionTest).
TEST_F(FlowTest, ASecondRequestGets7001WhileTheFirstStillCompletes) {
  configure();
  auto first = std::make_shared<Completion>();
  auto second = std::make_shared<Completion>();
  manager_->acquirePushToken(recordInto(first));
  manager_->acquirePushToken(recordInto(second));
  // The second request is rejected synchronously with 7001 while the first still holds the slot.
  // Its completion runs exactly once, as the last check confirms.
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(second->errorCode(), 7001);
  EXPECT_TRUE(log_.logged(LogLevel::warning, "另一个注册流程正在进行，拒绝重复请求"));
  ASSERT_TRUE(waitFor(*first));
  EXPECT_EQ(first->text, kDefaultTokenHex);
  EXPECT_EQ(second->calls, 1);
}

// A request by selector without a block still holds the slot until it ends.
TEST_F(FlowTest, ARequestWithoutABlockHoldsTheSlotUntilItEnds) {
  answerRegistration(42);
  configure();
  // An empty Any stands for a nil block. The request still takes the only slot, so the next
  // request checks that the slot is held.
  Runtime::send(*manager_, "registerForPushNotificationsWithCompletion:", {Any()});
  std::optional<std::int64_t> secondCode;
  Runtime::send(*manager_, "registerForPushNotificationsWithCompletion:",
                {Block::make([&](const Arguments& a) {
                  const auto* error = a[1].error();
                  secondCode = error ? error->code() : 0;
                })});
  // The error code is read in the block: 7001 when there is an error, 0 for a success. The value
  // is set before send returns.
  EXPECT_EQ(secondCode, 7001);  // at once

  // The block-less request has no completion, so the stored device id is its only visible end.
  ASSERT_TRUE(runMainUntil([&] { return manager_->getDeviceId().has_value(); }));
  // Exactly one of each: the rejected second request started no authorization, no system
  // registration and no request.
  EXPECT_EQ(SystemControl::shared().authorizationRequests().size(), 1u);
  EXPECT_EQ(SystemControl::shared().remoteRegistrationCount(), 1);
  EXPECT_EQ(service_.requests().size(), 1u);

  // Ended by the registration: the next request is accepted.
  auto third = std::make_shared<Completion>();
  // Accepted, not 7001, which proves the registration's end released the slot.
  manager_->acquirePushToken(recordInto(third));
  ASSERT_TRUE(waitFor(*third));
  EXPECT_EQ(third->text, kDefaultTokenHex);
}

TEST_F(FlowTest, TokenBytesBecomeLowercaseHex) {
  // Each byte becomes two lowercase hex digits and keeps its leading zero: {0x0A, 0xFF} gives
  // "0aff". No bytes give an empty string.
  EXPECT_EQ(PulvaneManager::deviceTokenHexString({0x0A, 0xFF}), "0aff");
  EXPECT_EQ(PulvaneManager::deviceTokenHexString({}), "");
  // The system-side control now hands over these bytes, so the whole flow must produce "0aff" in
  // both the completion and the log line.
  SystemControl::shared().setRemoteRegistrationAnswer({0x0A, 0xFF});
  configure();
  auto completion = std::make_shared<Completion>();
  manager_->acquirePushToken(recordInto(completion));
  ASSERT_TRUE(waitFor(*completion));
  EXPECT_EQ(completion->text, "0aff");
  EXPECT_TRUE(log_.logged(LogLevel::info, "获取到设备token: 0aff"));
}

struct AcquisitionCase {
  std::string name;
  friend void PrintTo(const AcquisitionCase& c, std::ostream* out) { *out << c.name; }
  // Token-only calls configureForTokenAcquisition. Otherwise the test uses the fixture's full
  // configure().
  bool tokenOnly;        // configured for token acquisition, else fully configured
  bool registerRequest;  // registerForPushNotifications, else acquirePushToken
};

class AcquisitionTest : public FlowTest, public ::testing::WithParamInterface<AcquisitionCase> {};

// In token acquisition the token is stored and handed back, and nothing else happens: no request,
// no delegate call, no gateway.
TEST_P(AcquisitionTest, StoresTheTokenWithoutTheServiceOrTheDelegate) {
  const auto& c = GetParam();
  if (c.tokenOnly) {
    manager_->configureForTokenAcquisition();
  } else {
    configure();
  }
  auto completion = std::make_shared<Completion>();
  if (c.registerRequest) {
    manager_->registerForPushNotifications(recordInto(completion));
  } else {
    manager_->acquirePushToken(recordInto(completion));
  }
  ASSERT_TRUE(waitFor(*completion));
  EXPECT_EQ(completion->text, kDefaultTokenHex);
  EXPECT_EQ(storage().loadDeviceToken(), kDefaultTokenHex);
  // A short pump, so that a registration or gateway the acquisition might have queued would appear
  // before the empty checks.
  runMainUntil([] { return false; }, 0.05);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(selectors().empty());
  EXPECT_FALSE(manager_->wsConnection());

  // The acquisition has ended: a token that the system hands over now is registered, unless the
  // SDK is in the token-only mode, where it is only stored.
  answerRegistration(3);
  // The single byte 0x0B gives "0b". A fully configured manager registers this late token and gets
  // id "3". The token-only mode only stores it.
  manager_->didRegisterForRemoteNotifications({0x0B});
  if (c.tokenOnly) {
    EXPECT_EQ(storage().loadDeviceToken(), "0b");
    EXPECT_TRUE(service_.requests().empty());
  } else {
    ASSERT_TRUE(runMainUntil([&] { return manager_->getDeviceId() == "3"; }));
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(service_.requests()[0].body)["token"], "0b");
  }
}

// A fully configured register request is not in this list. It registers with the service, which
// RegistrationFromConfigurationToGateway covers.
INSTANTIATE_TEST_SUITE_P(Modes, AcquisitionTest,
                         ::testing::Values(AcquisitionCase{"AcquireConfigured", false, false},
                                           AcquisitionCase{"AcquireTokenOnly", true, false},
                                           AcquisitionCase{"RegisterTokenOnly", true, true}),
                         [](const ::testing::TestParamInfo<AcquisitionCase>& param) {
                           return param.param.name;
                         });

struct PermissionCase {
  std::string name;
  friend void PrintTo(const PermissionCase& c, std::ostream* out) { *out << c.name; }
  // The answer the system-side control gives to the authorization request in this case.
  platform::AuthorizationAnswer answer;
  std::int64_t errorCode;
  // Compared with the raw defaults object, so that "absent" can be told apart from a stored false.
  std::optional<bool> storedFlag;  // nothing: left as it was (absent)
  LogLevel level;
};

class PermissionTest : public FlowTest, public ::testing::WithParamInterface<PermissionCase> {};

// A denied or failed authorization ends the register request with an error, and no remote
// registration is ever attempted.
TEST_P(PermissionTest, EndsTheRequestWithoutARegistration) {
  const auto& c = GetParam();
  // The answer is set before configure(), so the authorization request made below meets it.
  SystemControl::shared().setAuthorizationAnswer(c.answer);
  configure();
  auto completion = std::make_shared<Completion>();
  manager_->registerForPushNotifications(recordInto(completion));
  ASSERT_TRUE(waitFor(*completion));
  EXPECT_EQ(completion->errorCode(), c.errorCode);
  EXPECT_TRUE(completion->onMainThread);
  EXPECT_EQ(SystemControl::shared().remoteRegistrationCount(), 0);
  const auto flag = storage().userDefaults()->object(PulvaneStorage::kPushPermissionGrantedKey);
  if (c.storedFlag) {
    ASSERT_TRUE(flag);
    EXPECT_EQ(*flag, platform::Value(*c.storedFlag));
  } else {
    EXPECT_FALSE(flag);
  }
  EXPECT_TRUE(selectors().empty());
  // Exactly one line at the case's level, so the outcome is logged once and not again by the
  // delegate path.
  EXPECT_EQ(log_.messages(c.level).size(), 1u);
}

// A refusal gives 1100, stores the flag as false and logs a warning. An authorization failure
// hands back the system error's own code, here 1, leaves the flag absent and logs an error.
INSTANTIATE_TEST_SUITE_P(
    Answers, PermissionTest,
    ::testing::Values(PermissionCase{"Refused", platform::AuthorizationAnswer::refuse(), 1100,
                                     false, LogLevel::warning},
                      PermissionCase{
                          "Failing",
                          platform::AuthorizationAnswer::fail(platform::Error("UNErrorDomain", 1)),
                          1, std::nullopt, LogLevel::error}),
    [](const ::testing::TestParamInfo<PermissionCase>& param) { return param.param.name; });

// A token that arrives before any configure is logged in hex (bytes 0x01 0x02 give "0102") and
// nothing more. It is not stored, not registered and not kept as pending.
TEST_F(FlowTest, ATokenBeforeConfigurationIsOnlyLogged) {
  manager_->didRegisterForRemoteNotifications({0x01, 0x02});
  runMainUntil([] { return false; }, 0.05);
  EXPECT_EQ(managerLines(),
            (std::vector<testing::LogLine>{{LogLevel::info, "获取到设备token: 0102"}}));
  EXPECT_FALSE(storage().loadDeviceToken());
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(manager_->pendingDeviceToken());
}

// The slot must be free before the completion runs. Otherwise the inner request, started from
// inside the outer completion, would get 7001.
TEST_F(FlowTest, ACompletionMayStartANewRequestFromInsideItself) {
  configure();
  auto inner = std::make_shared<Completion>();
  auto outer = std::make_shared<Completion>();
  manager_->acquirePushToken([&, record = recordInto(outer)](auto token, auto error) {
    // The result is recorded before the new request starts, so waitFor(*outer) does not depend on
    // the inner request.
    record(token, error);
    manager_->acquirePushToken(recordInto(inner));
  });
  ASSERT_TRUE(waitFor(*outer));
  ASSERT_TRUE(waitFor(*inner));
  EXPECT_EQ(inner->text, kDefaultTokenHex);  // accepted, not 7001
}

// A system registration failure reaches the delegate even when no request is pending and the
// manager is not configured. The system error's code, 3010, is passed through.
TEST_F(FlowTest, ASystemRegistrationFailureTellsTheDelegateAlsoWithoutARequest) {
  manager_->didFailToRegisterForRemoteNotifications(platform::Error("NSCocoaErrorDomain", 3010));
  ASSERT_EQ(selectors(),
            (std::vector<std::string>{std::string(PulvaneDelegate::didFailWithError)}));
  EXPECT_EQ(delegate_->calls()[0].arguments[0].error()->code(), 3010);

  // With a request pending, the system failure code 3000 ends the completion, and the delegate is
  // told a second time, which makes two selectors in total.
  SystemControl::shared().setRemoteRegistrationAnswer({},
                                                      platform::Error("NSCocoaErrorDomain", 3000));
  configure();
  auto completion = std::make_shared<Completion>();
  manager_->registerForPushNotifications(recordInto(completion));
  ASSERT_TRUE(waitFor(*completion));
  EXPECT_EQ(completion->errorCode(), 3000);
  EXPECT_EQ(selectors().size(), 2u);
}

// MARK: - Registration failures and the pending token

struct FailureCase {
  std::string name;
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
  // The HTTP status that the double answers on the devices path.
  int status;
  // The PulvaneError code expected for that status.
  std::int64_t code;
  // Whether the token stays pending after the failure, for the next activation to register.
  bool keepsToken;
};

class RegistrationFailureTest : public FlowTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RegistrationFailureTest, NetworkRelatedFailuresKeepTheTokenForTheNextActivation) {
  const auto& c = GetParam();
  // The manual clock drives the retry delays. The loop pumps 0.2 s of real time and then moves the
  // clock one second, up to 20 times. This covers the 1 + 2 + 4 seconds of delays with room to
  // spare.
  ManualClock clock;
  service_.script(devicesPath(), {ScriptedAnswer::json(c.status, "{}")});
  configure();
  std::vector<std::string> delegateCallsInCompletion{"not called"};
  auto completion = registerNotingDelegateCalls(delegateCallsInCompletion);
  // A server error is sent four times, 1, 2 and 4 seconds apart.
  for (int step = 0; step < 20 && completion->calls == 0; ++step) {
    runMainUntil([&] { return completion->calls > 0; }, 0.2);
    clock.advance(1);
  }
  ASSERT_TRUE(waitFor(*completion));
  EXPECT_EQ(completion->errorCode(), c.code);
  // The snapshot stays empty, so the completion ran before the single didFailWithError call
  // checked next.
  EXPECT_TRUE(delegateCallsInCompletion.empty()) << "the completion runs before the delegate";
  EXPECT_EQ(selectors(),
            (std::vector<std::string>{std::string(PulvaneDelegate::didFailWithError)}));
  EXPECT_EQ(delegate_->calls()[0].arguments[0].error()->domain(), "PulvaneSDK.PulvaneError");
  EXPECT_EQ(manager_->pendingDeviceToken().has_value(), c.keepsToken);

  // The next activation registers the kept token again.
  answerRegistration(7);
  const std::size_t sent = service_.requests().size();
  manager_->applicationDidBecomeActive();
  // When a token is kept, the wait allows 10 s for the new request and the id. Otherwise it waits
  // only 0.2 s, because nothing is expected.
  runMainUntil([&] { return service_.requests().size() > sent && manager_->getDeviceId(); },
               c.keepsToken ? 10 : 0.2);
  EXPECT_EQ(service_.requests().size() > sent, c.keepsToken);
  EXPECT_EQ(manager_->getDeviceId().has_value(), c.keepsToken);
  // The pending token is gone in both cases: either re-registered with id "7" or never kept.
  EXPECT_FALSE(manager_->pendingDeviceToken());
}

// 500 gives 1500 and 400 gives 1400, and both keep the token. The unlisted 418 gives 1999 and
// drops it.
INSTANTIATE_TEST_SUITE_P(Statuses, RegistrationFailureTest,
                         ::testing::Values(FailureCase{"ServerError500", 500, 1500, true},
                                           FailureCase{"BadRequest400", 400, 1400, true},
                                           FailureCase{"UnlistedStatus418", 418, 1999, false}),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                           return param.param.name;
                         });

struct NeverAnsweredCase {
  std::string name;
  friend void PrintTo(const NeverAnsweredCase& c, std::ostream* out) { *out << c.name; }
  // True sets up the update that configure finds due, with a stored token and no stored update
  // time. False starts a registration.
  bool update;  // the device update that configure finds due, else a registration
};

class NeverAnsweredTest : public FlowTest,
                          public ::testing::WithParamInterface<NeverAnsweredCase> {};

// The session's 30-second request time-out runs on the manual clock. A device update is retried
// as a registration is; only what each ends with differs.
TEST_P(NeverAnsweredTest, TimesOutFourTimesOneTwoAndFourSecondsApartAndKeepsNoToken) {
  const bool update = GetParam().update;
  ManualClock clock;
  useDistinctDevice();
  // heldOpen means the double takes the request but never answers, so only the session's time-out
  // ends each attempt.
  service_.script(devicesPath(), {ScriptedAnswer::heldOpen()});
  std::vector<std::string> delegateCallsInCompletion{"not called"};
  std::shared_ptr<Completion> completion;
  if (update) {
    storage().saveDeviceToken("stored-token");
    configure();  // no update time stored: the update is due
  } else {
    configure();
    completion = registerNotingDelegateCalls(delegateCallsInCompletion);
  }
  // Counts the messages at a level that begin with the prefix.
  auto count = [&](LogLevel level, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& message : log_.messages(level)) n += message.rfind(prefix, 0) == 0;
    return n;
  };
  auto timeOuts = [&] { return count(LogLevel::error, "网络请求失败: The request timed out."); };
  // Each attempt logs one debug line with POST and the full devices URL, so this counts attempts
  // as the manager sends them.
  auto sends = [&] {
    return count(LogLevel::debug, "API请求: POST " + service_.baseURL("") + devicesPath());
  };
  auto retries = [&] { return count(LogLevel::warning, "设备注册失败，"); };
  // The shared statistics component's timer may report to the double meanwhile.
  auto registrations = [&] {
    const auto requests = service_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [&](const auto& request) { return request.path == devicesPath(); });
  };

  const double retryDelays[] = {1, 2, 4};
  // Attempt 1: after the first request, the clock moves 29.75 s with no time-out, then 0.25 s more
  // for the first one. The retry warning follows, then 0.75 s with one send and 0.25 s more for
  // the second. Attempts 2 and 3 wait 2 and 4 s in the same way.
  for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(runMainUntil([&] { return registrations() == static_cast<long>(attempt); }));
    clock.advance(PulvaneNetworking::kSessionRequestTimeout - 0.25);
    EXPECT_EQ(timeOuts(), attempt - 1) << "not before 30 s";
    // The request arms its time-out again when it starts to read, which may come just after the
    // double has read it; a second period covers that.
    clock.advance(0.25);
    // One real second is allowed for the time-out line. If it does not come, the re-armed timer
    // needs a whole further period.
    if (!runMainUntil([&] { return timeOuts() == attempt; }, 1)) {
      clock.advance(PulvaneNetworking::kSessionRequestTimeout);
    }
    ASSERT_TRUE(runMainUntil([&] { return timeOuts() == attempt; })) << "attempt " << attempt;
    // The fourth time-out is final: no retry warning and no fifth send.
    if (attempt == 4) break;
    ASSERT_TRUE(runMainUntil([&] { return retries() == attempt; }));
    const double wait = retryDelays[attempt - 1];
    clock.advance(wait - 0.25);
    // Checked straight after moving the clock, with no pumping, so the retry's send is expected to
    // be logged while the clock advances.
    EXPECT_EQ(sends(), attempt) << "not before " << wait << " s";
    clock.advance(0.25);
    EXPECT_EQ(sends(), attempt + 1) << "after " << wait << " s";
  }
  if (update) {
    ASSERT_TRUE(runMainUntil([&] { return !selectors().empty(); }));
    // The update ends only at the delegate, with 1902. No update time is stored, so the next
    // configure finds the update due again, and the stored token is kept.
    EXPECT_TRUE(log_.logged(LogLevel::error, "设备信息更新失败: PulvaneError(1902)"));
    EXPECT_FALSE(storage().loadLastDeviceUpdate());
    EXPECT_EQ(storage().loadDeviceToken(), "stored-token");
  } else {
    ASSERT_TRUE(waitFor(*completion));
    // A registration ends with 1902 in the completion, before the delegate is told, and no token
    // is stored.
    EXPECT_EQ(completion->errorCode(), 1902);
    EXPECT_TRUE(delegateCallsInCompletion.empty());
    EXPECT_TRUE(log_.logged(LogLevel::error, "设备注册失败: PulvaneError(1902)"));
    EXPECT_FALSE(storage().loadDeviceToken());
  }
  // Every attempt sends the same request.
  for (const auto& request : service_.requests()) {
    if (request.path == devicesPath()) {
      expectDeviceRequest(request, update ? "stored-token" : kDefaultTokenHex);
    }
  }
  std::vector<std::string> retryLines;
  for (const auto& message : log_.messages(LogLevel::warning)) {
    if (message.rfind("设备注册失败，", 0) == 0) retryLines.push_back(message);
  }
  // The same warning wording is used for updates too, with delays 1.0, 2.0 and 4.0 and the same
  // error each time.
  EXPECT_EQ(retryLines,
            (std::vector<std::string>{"设备注册失败，1.0秒后重试: PulvaneError(1902)",
                                      "设备注册失败，2.0秒后重试: PulvaneError(1902)",
                                      "设备注册失败，4.0秒后重试: PulvaneError(1902)"}));
  ASSERT_EQ(selectors(),
            (std::vector<std::string>{std::string(PulvaneDelegate::didFailWithError)}));
  EXPECT_EQ(delegate_->calls()[0].arguments[0].error()->code(), 1902);
  EXPECT_EQ(registrations(), 4);
  EXPECT_FALSE(manager_->pendingDeviceToken());
}

INSTANTIATE_TEST_SUITE_P(Requests, NeverAnsweredTest,
                         ::testing::Values(NeverAnsweredCase{"Registration", false},
                                           NeverAnsweredCase{"Update", true}),
                         [](const ::testing::TestParamInfo<NeverAnsweredCase>& param) {
                           return param.param.name;
                         });

// MARK: - External registration

struct VendorCase {
  std::string name;
  friend void PrintTo(const VendorCase& c, std::ostream* out) { *out << c.name; }
  // An absent vendor is sent as nil by selector and as nullopt directly.
  std::optional<std::string> vendor;
  // The info line expected on success. An absent vendor is logged as "apns".
  std::string logged;
  bool bySelector = false;  // through "registerDeviceWithToken:vendor:completion:"
};

class ExternalRegistrationTest : public FlowTest,
                                 public ::testing::WithParamInterface<VendorCase> {};

// External registration stores the given token and the decimal id, opens the gateway with that
// token and tells the delegate, all before the completion runs.
TEST_P(ExternalRegistrationTest, SendsChannelApnsAndHandsBackTheDecimalId) {
  useDistinctDevice();
  answerRegistration(42);
  configure();
  // What an earlier registration stored, which this one replaces.
  storage().saveDeviceToken("old-token");
  storage().saveDeviceId("9");
  auto completion = std::make_shared<Completion>();
  std::vector<std::string> delegateBefore;
  bool gatewayBefore = false;
  std::optional<std::string> tokenInCompletion;
  std::optional<std::string> idInCompletion;
  // Runs at completion time and takes a snapshot of the delegate calls, the gateway object, the
  // token and the id, which shows the order of the steps.
  PulvaneManager::DeviceIdCompletion done = [&, record = recordInto(completion)](auto id,
                                                                                 auto error) {
    delegateBefore = selectors();
    gatewayBefore = manager_->wsConnection() != nullptr;
    tokenInCompletion = manager_->getDeviceToken();
    idInCompletion = manager_->getDeviceId();
    record(id, error);
  };
  if (GetParam().bySelector) {
    Runtime::send(*manager_, "registerDeviceWithToken:vendor:completion:",
                  {"ext-token", GetParam().vendor ? Any(*GetParam().vendor) : Any(),
                   Block::make([done](const Arguments& a) {
                     const auto* error = a[1].error();
                     done(a[0].optionalString(),
                          error ? std::optional<AnyError>(*error) : std::nullopt);
                   })});
  } else {
    manager_->registerDevice("ext-token", GetParam().vendor, done);
  }
  ASSERT_TRUE(waitFor(*completion));
  // The connection object exists before the completion, even though its handshake is awaited only
  // afterwards.
  EXPECT_TRUE(gatewayBefore);
  ASSERT_TRUE(runMainUntil([&] { return service_.handshakes().size() == 1; }));
  EXPECT_NE(service_.handshakes()[0].target.find("token=ext-token"), std::string::npos);
  EXPECT_EQ(completion->text, "42");
  EXPECT_FALSE(completion->error);
  EXPECT_EQ(tokenInCompletion, "ext-token");
  EXPECT_EQ(idInCompletion, "42");
  EXPECT_EQ(delegateBefore,
            (std::vector<std::string>{std::string(PulvaneDelegate::didRegisterWithToken)}));
  EXPECT_EQ(delegate_->calls().at(0).arguments.at(0).string(), "ext-token");
  EXPECT_TRUE(log_.logged(LogLevel::info, GetParam().logged));
  ASSERT_EQ(service_.requests().size(), 1u);
  // The body has the same shape and channel whatever the vendor, so "fcm" changes only the log
  // line.
  expectDeviceRequest(service_.requests()[0], "ext-token");  // channel "apns" whatever the vendor

  // Read back: the registered token and the id, also from the defaults file as stored.
  EXPECT_EQ(Runtime::send(*manager_, "getDeviceToken").string(), "ext-token");
  EXPECT_EQ(Runtime::send(*manager_, "getDeviceId").string(), "42");
  // Reads the defaults file from disk, not through storage, to prove both values were written. As
  // the expectations show, each value comes back wrapped under its property-list type.
  const auto stored =
      platform::testing::readStoredPropertyList(storage().userDefaults()->filePath())["dict"];
  EXPECT_EQ(stored["PulvaneSDK.DeviceToken"], (nlohmann::json{{"string", "ext-token"}}));
  EXPECT_EQ(stored["PulvaneSDK.DeviceId"], (nlohmann::json{{"string", "42"}}));
  EXPECT_FALSE(manager_->pendingDeviceToken());
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, ExternalRegistrationTest,
    ::testing::Values(
        VendorCase{"NoVendor", std::nullopt, "外部 token 注册成功，vendor=apns, deviceId=42"},
        VendorCase{"Fcm", "fcm", "外部 token 注册成功，vendor=fcm, deviceId=42"},
        VendorCase{"FcmBySelector", "fcm", "外部 token 注册成功，vendor=fcm, deviceId=42", true}),
    [](const ::testing::TestParamInfo<VendorCase>& param) { return param.param.name; });

// An external registration does not compete for the token-request slot. It runs and gets id "5"
// while the register request waits, which later fails with 1100.
TEST_F(FlowTest, ExternalRegistrationLeavesAPendingTokenRequestAlone) {
  answerRegistration(5);
  SystemControl::shared().setAuthorizationAnswer(platform::AuthorizationAnswer::refuse());
  configure();
  auto pending = std::make_shared<Completion>();
  auto external = std::make_shared<Completion>();
  // The token request waits for the system's answer on the main queue; the registration runs.
  manager_->registerForPushNotifications(recordInto(pending));
  manager_->registerDevice("ext", "apns", recordInto(external));
  ASSERT_TRUE(waitFor(*external));
  ASSERT_TRUE(waitFor(*pending));
  EXPECT_EQ(external->text, "5");
  EXPECT_EQ(pending->errorCode(), 1100);
}

// An external registration is no token request: an acquisition that waits for the system's
// token stays pending, stays an acquisition and ends only with that token.
TEST_F(FlowTest, ExternalRegistrationLeavesAWaitingAcquisitionPending) {
  answerRegistration(5);
  configure();
  // With no application delegate, the system's token is not forwarded to the manager
  // automatically. The test delivers it by hand below, which keeps the acquisition waiting until
  // then.
  platform::ui::Application::shared().setDelegate(nullptr);  // the token is not passed on
  auto pending = std::make_shared<Completion>();
  manager_->acquirePushToken(recordInto(pending));
  // The acquisition has asked the system for a token, so it is now waiting for it.
  ASSERT_TRUE(runMainUntil([] { return SystemControl::shared().remoteRegistrationCount() == 1; }));
  auto external = std::make_shared<Completion>();
  manager_->registerDevice("ext", "apns", recordInto(external));
  ASSERT_TRUE(waitFor(*external));
  runMainUntil([] { return false; }, 0.05);
  EXPECT_EQ(external->text, "5");
  // Still not completed: the external registration's token "ext" did not end the acquisition.
  EXPECT_EQ(pending->calls, 0);

  const std::size_t sent = service_.requests().size();
  // The byte 0x0C gives "0c", which ends the acquisition and replaces the stored token without any
  // request.
  manager_->didRegisterForRemoteNotifications({0x0C});
  ASSERT_TRUE(waitFor(*pending));
  EXPECT_EQ(pending->text, "0c");
  EXPECT_FALSE(pending->error);
  runMainUntil([] { return false; }, 0.05);
  EXPECT_EQ(service_.requests().size(), sent) << "an acquisition registers nothing";
  EXPECT_EQ(storage().loadDeviceToken(), "0c");
}

// On failure the delegate hears 1400 before the completion, the completion gets no id, and nothing
// from the attempt is stored or kept as pending.
TEST_F(FlowTest, ExternalRegistrationFailureTellsTheDelegateBeforeTheCompletion) {
  service_.script(devicesPath(), {ScriptedAnswer::json(400, "{}")});
  configure();
  std::vector<std::string> delegateBefore{"not called"};
  auto completion = std::make_shared<Completion>();
  manager_->registerDevice("ext", std::nullopt,
                           [&, record = recordInto(completion)](auto id, auto error) {
                             delegateBefore = selectors();
                             record(id, error);
                           });
  ASSERT_TRUE(waitFor(*completion));
  EXPECT_FALSE(completion->text);
  EXPECT_EQ(completion->errorCode(), 1400);
  EXPECT_EQ(delegateBefore,
            (std::vector<std::string>{std::string(PulvaneDelegate::didFailWithError)}));
  EXPECT_EQ(delegate_->calls().at(0).arguments.at(0).error()->code(), 1400);
  EXPECT_TRUE(log_.logged(LogLevel::error, "外部 token 注册失败: PulvaneError(1400)"));
  EXPECT_FALSE(manager_->pendingDeviceToken()) << "not a token request";
  EXPECT_FALSE(storage().loadDeviceId());
  EXPECT_FALSE(storage().loadDeviceToken());
}

// MARK: - Requests in flight

struct ReleasedCase {
  std::string name;
  friend void PrintTo(const ReleasedCase& c, std::ostream* out) { *out << c.name; }
  // Starts the request on a configured manager; a completion it takes goes into `completion`.
  std::function<void(PulvaneManager&, const std::shared_ptr<Completion>& completion)> start;
};

class ReleasedManagerTest : public FlowTest, public ::testing::WithParamInterface<ReleasedCase> {};

// A request in flight does not keep its manager alive, and its result, arriving after the
// manager is gone, is dropped: nothing is stored, told or completed.
TEST_P(ReleasedManagerTest, DropsTheResultOfARequestInFlight) {
  ManualClock clock;
  answerRegistration(42);
  storage().saveDeviceToken("stored-token");
  // The last update time is set to the clock's now, so configure finds no update due and the only
  // request is the one this case starts.
  const double lastUpdate = clock.date().secondsSince1970;  // configure sends no update
  storage().userDefaults()->set(PulvaneStorage::kLastDeviceUpdateKey, lastUpdate);
  auto released = PulvaneManager::make();
  released->setDelegate(delegate_);
  released->configure("app-1", "key-1", service_.baseURL());
  auto completion = std::make_shared<Completion>();
  // The log is drained, so the wait for the HTTP 200 line below can only match this request's
  // answer.
  log_.take();
  GetParam().start(*released, completion);
  std::weak_ptr<PulvaneManager> watched = released;
  // The manager's last strong reference goes here. `watched` expiring proves that the request in
  // flight holds no strong reference to it.
  released.reset();
  EXPECT_TRUE(watched.expired());

  ASSERT_TRUE(runMainUntil([&] { return service_.requests().size() == 1; }));
  // The networking layer still logs the answer after the manager is gone, so this line marks that
  // the result has arrived.
  ASSERT_TRUE(runMainUntil([&] { return log_.logged(LogLevel::debug, "API响应: HTTP 200"); }));
  runMainUntil([] { return false; }, 0.1);
  EXPECT_TRUE(selectors().empty());
  EXPECT_EQ(completion->calls, 0);
  EXPECT_FALSE(storage().loadDeviceId());
  EXPECT_EQ(storage().loadDeviceToken(), "stored-token");
  // The scripted id "42", the delegate call, the completion and the gateway were all dropped.
  // Storage keeps the values it had before.
  EXPECT_EQ(storage().loadLastDeviceUpdate()->secondsSince1970, lastUpdate);
  EXPECT_TRUE(service_.handshakes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReleasedManagerTest,
    ::testing::Values(ReleasedCase{"Registration",
                                   [](PulvaneManager& m, const auto&) {
                                     m.registerDeviceWithServer("system-token");
                                   }},
                      ReleasedCase{"ExternalRegistration",
                                   [](PulvaneManager& m, const auto& completion) {
                                     m.registerDevice("ext-token", std::nullopt,
                                                      recordInto(completion));
                                   }},
                      ReleasedCase{"Update",
                                   [](PulvaneManager& m, const auto&) { m.updateDeviceInfo(); }}),
    [](const ::testing::TestParamInfo<ReleasedCase>& param) { return param.param.name; });

// MARK: - Configuration

TEST_F(FlowTest, BaseURLIsTrimmedAndBlankSelectsTheDefault) {
  // Whitespace-only input trims to empty and selects the default base URL.
  manager_->configure("a", "k", " \n\t ");
  EXPECT_EQ(manager_->config()->baseURL(), kPulvaneDefaultBaseURL);
  // The surrounding whitespace is trimmed, and the trailing slash is kept as given.
  manager_->configure("a", "k", "  https://example.com/api/v1/ \n");
  EXPECT_EQ(manager_->config()->baseURL(), "https://example.com/api/v1/");
  EXPECT_TRUE(log_.logged(LogLevel::info,
                          "Pulvane SDK 配置完成 - AppID: a, BaseURL: https://example.com/api/v1/"));
  // The two-argument selector configures with the default base URL, even after a custom one, and
  // this is also what gets stored.
  Runtime::send(*manager_, "configureWithAppId:appKey:", {"b", "k2"});
  EXPECT_EQ(manager_->config()->baseURL(), kPulvaneDefaultBaseURL);
  const auto stored = storage().loadConfig();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->appId(), "b");
  EXPECT_EQ(stored->baseURL(), kPulvaneDefaultBaseURL);
}

// Token-only configuration leaves a fully configured manager as it is and only logs a line.
TEST_F(FlowTest, TokenOnlyConfigurationAfterConfigureOnlyLogsAndBeforeItForgetsConfigAndId) {
  configure();
  manager_->configureForTokenAcquisition();
  EXPECT_TRUE(manager_->config());
  EXPECT_FALSE(manager_->tokenAcquisitionOnly());
  EXPECT_TRUE(
      log_.logged(LogLevel::info, "Pulvane SDK 已完整配置，保留现有配置用于本地 token 获取"));

  // A fresh manager that shares the same defaults. Token-only mode removes the stored config and
  // device id but keeps the stored token.
  auto fresh = PulvaneManager::make();
  storage().saveDeviceToken("kept");
  storage().saveDeviceId("9");
  fresh->configureForTokenAcquisition();
  EXPECT_TRUE(fresh->tokenAcquisitionOnly());
  EXPECT_FALSE(storage().loadConfig());
  EXPECT_FALSE(storage().loadDeviceId());
  EXPECT_EQ(storage().loadDeviceToken(), "kept");
}

struct UpdateCase {
  std::string name;
  friend void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }
  // How long ago the last update was stored. Nothing means no key at all.
  std::optional<double> hoursAgo;  // nothing: no update time stored
  bool updates;
  bool tokenStored = true;
};

class AutomaticUpdateTest : public FlowTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(AutomaticUpdateTest, ConfigureUpdatesTheDeviceEvery24Hours) {
  ManualClock clock;
  useDistinctDevice();
  answerRegistration(3);
  if (GetParam().tokenStored) storage().saveDeviceToken("stored-token");
  if (GetParam().hoursAgo) {
    // The stored time is now minus hours × 3600. 23 hours gives 82800 s ago, which is not due. 24
    // hours gives 86400 s ago, which is due, so the 24-hour limit counts as due.
    storage().userDefaults()->set(PulvaneStorage::kLastDeviceUpdateKey,
                                  clock.date().secondsSince1970 - *GetParam().hoursAgo * 3600);
  }
  configure();
  if (GetParam().updates) {
    ASSERT_TRUE(runMainUntil([&] { return log_.logged(LogLevel::info, "设备信息更新成功"); }));
    EXPECT_TRUE(log_.logged(LogLevel::info, "检测到需要更新设备信息，开始自动更新"));
    ASSERT_EQ(service_.requests().size(), 1u);
    // The stored token and the device as it is now.
    expectDeviceRequest(service_.requests()[0], "stored-token");
    EXPECT_EQ(selectors(),
              (std::vector<std::string>{std::string(PulvaneDelegate::didUpdateDeviceInfo)}));
    // On success the update time becomes the manual clock's current time exactly.
    EXPECT_EQ(storage().loadLastDeviceUpdate()->secondsSince1970, clock.date().secondsSince1970);
  } else {
    runMainUntil([] { return false; }, 0.1);
    // The skip line names the reason: the interval has not passed, or there is no token. Neither
    // case reaches the start line or the missing-token warning.
    EXPECT_TRUE(log_.logged(LogLevel::debug, GetParam().tokenStored
                                                 ? "设备信息更新间隔未到，跳过更新"
                                                 : "没有设备token，跳过自动更新"));
    EXPECT_FALSE(log_.logged(LogLevel::info, "检测到需要更新设备信息，开始自动更新"));
    EXPECT_FALSE(log_.logged(LogLevel::warning, "无法更新设备信息：配置或设备token缺失"));
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_TRUE(selectors().empty());
  }
}

// Without a stored token the update is skipped, even though no update time is stored.
INSTANTIATE_TEST_SUITE_P(Ages, AutomaticUpdateTest,
                         ::testing::Values(UpdateCase{"Never", std::nullopt, true},
                                           UpdateCase{"23Hours", 23, false},
                                           UpdateCase{"24Hours", 24, true},
                                           UpdateCase{"NoToken", std::nullopt, false, false}),
                         [](const ::testing::TestParamInfo<UpdateCase>& param) {
                           return param.param.name;
                         });

TEST_F(FlowTest, DeviceUpdateWithoutTokenOnlyWarns) {
  configure();
  log_.take();
  Runtime::send(*manager_, "updateDeviceInfo");
  // Exactly one warning and nothing sent, because no token is stored yet.
  EXPECT_EQ(log_.messages(LogLevel::warning),
            (std::vector<std::string>{"无法更新设备信息：配置或设备token缺失"}));

  // Nor is anything sent or told before configure, with a token stored.
  auto unconfigured = PulvaneManager::make();
  unconfigured->setDelegate(delegate_);
  storage().saveDeviceToken("stored-token");
  log_.take();
  unconfigured->updateDeviceInfo();
  runMainUntil([] { return false; }, 0.05);
  EXPECT_EQ(managerLines(), (std::vector<testing::LogLine>{
                                {LogLevel::warning, "无法更新设备信息：配置或设备token缺失"}}));
  EXPECT_TRUE(selectors().empty());
  EXPECT_TRUE(service_.requests().empty());
}

// A failed update reaches the delegate only; the time of the last update stays.
TEST_F(FlowTest, AFailedDeviceUpdateTellsTheDelegateAndKeepsTheLastUpdateTime) {
  ManualClock clock;
  service_.script(devicesPath(), {ScriptedAnswer::json(400, "{}")});
  storage().saveDeviceToken("stored-token");
  // An hour ago is inside the 24-hour interval, so configure sends nothing and only the explicit
  // update below sends a request.
  const double lastUpdate = clock.date().secondsSince1970 - 3600;
  storage().userDefaults()->set(PulvaneStorage::kLastDeviceUpdateKey, lastUpdate);
  configure();  // not due yet
  manager_->updateDeviceInfo();
  ASSERT_TRUE(runMainUntil([&] { return !selectors().empty(); }));
  runMainUntil([] { return false; }, 0.05);
  ASSERT_EQ(selectors(),
            (std::vector<std::string>{std::string(PulvaneDelegate::didFailWithError)}));
  const auto call = delegate_->calls().at(0);
  const auto* error = call.arguments.at(0).error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "PulvaneSDK.PulvaneError");
  EXPECT_EQ(error->code(), 1400);
  EXPECT_TRUE(call.onMainThread);
  EXPECT_TRUE(log_.logged(LogLevel::error, "设备信息更新失败: PulvaneError(1400)"));
  EXPECT_FALSE(log_.logged(LogLevel::info, "设备信息更新成功"));
  // The failed update leaves the earlier time as it was, so the next due check still counts from
  // an hour ago.
  EXPECT_EQ(storage().loadLastDeviceUpdate()->secondsSince1970, lastUpdate);
  EXPECT_EQ(service_.requests().size(), 1u) << "400 is not retried";
}

// MARK: - Queries and permission status

TEST_F(FlowTest, QueriesAnswerFromStorageAndTheSettings) {
  // With nothing stored, the selector answers nil.
  EXPECT_EQ(Runtime::send(*manager_, "getDeviceToken").description(), "nil");
  storage().saveDeviceToken("t1");
  storage().saveDeviceId("12");
  EXPECT_EQ(Runtime::send(*manager_, "getDeviceToken").string(), "t1");
  EXPECT_EQ(Runtime::send(*manager_, "getDeviceId").string(), "12");
  // Device info is compared with a freshly built PulvaneDevice, so the manager adds nothing to it.
  EXPECT_EQ(manager_->getDeviceInfo(), PulvaneDevice().getDeviceInfo());

  // The provisional status comes back as the integer 3, delivered on the main thread.
  SystemControl::shared().setAuthorizationStatus(
      platform::notifications::AuthorizationStatus::provisional);
  std::optional<std::int64_t> status;
  bool onMain = false;
  Runtime::send(*manager_,
                "checkPushPermissionStatusWithCompletion:", {Block::make([&](const Arguments& a) {
                  status = a[0].integer();
                  onMain = platform::dispatch::isMainThread();
                })});
  ASSERT_TRUE(runMainUntil([&] { return status.has_value(); }));
  EXPECT_EQ(*status, 3);
  EXPECT_TRUE(onMain);
}

// MARK: - Badge

struct BadgeCase {
  std::string name;
  friend void PrintTo(const BadgeCase& c, std::ostream* out) { *out << c.name; }
  std::string systemVersion;
  std::optional<platform::Error> failure;
};

class BadgeTest : public FlowTest, public ::testing::WithParamInterface<BadgeCase> {};

TEST_P(BadgeTest, SetsTheBadgeTheSystemVersionAllows) {
  const auto& c = GetParam();
  platform::ui::DeviceProfile profile;
  profile.systemVersion = c.systemVersion;
  platform::ui::Device::setCurrentProfile(profile);
  SystemControl::shared().setBadgeCountError(c.failure);
  // A version beginning with "17" counts as 17 or later: "17.0" and "17.2" do, "16.4" does not.
  const bool modern = c.systemVersion.rfind("17", 0) == 0;

  // Filled in on the thread of the completion: on 17 and later the center's.
  struct Outcome {
    std::mutex mutex;
    // The outer optional marks that the completion ran. The inner one is the error, if any.
    std::optional<std::optional<platform::Error>> error;
    bool onMain = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto arrived = [outcome] {
    std::lock_guard lock(outcome->mutex);
    return outcome->error.has_value();
  };
  Runtime::send(*manager_,
                "setBadgeNumber:completion:", {5, Block::make([outcome](const Arguments& a) {
                                                 std::lock_guard lock(outcome->mutex);
                                                 outcome->error = a[0].optionalError();
                                                 outcome->onMain =
                                                     platform::dispatch::isMainThread();
                                               })});
  // Not yet delivered, even though the call is made on the main thread: the completion is queued.
  EXPECT_FALSE(arrived());  // queued on the main queue, also from the main thread
  ASSERT_TRUE(runMainUntil(arrived));
  {
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->error->has_value(), c.failure.has_value());
    EXPECT_EQ(outcome->onMain, !modern);  // on 17 and later where the center answers
  }
  // Stored as 5 even on failure, because the number is saved before the system badge is set.
  EXPECT_EQ(storage().loadBadgeCount(), 5);  // stored before the system badge, kept on failure
  if (c.failure) {
    EXPECT_EQ(log_.messages(LogLevel::error).size(), 1u);
  } else {
    EXPECT_TRUE(log_.logged(LogLevel::info, "设置应用角标数字: 5"));
  }

  // Whichever interface set it, the icon shows one number: read back on the main thread, kept,
  // and counted on from.
  const std::int64_t shown = c.failure ? 0 : 5;
  EXPECT_EQ(platform::ui::Application::shared().applicationIconBadgeNumber(), shown);
  EXPECT_EQ(manager_->getCurrentBadgeNumber(), shown);
  EXPECT_EQ(storage().loadBadgeCount(), shown);
  if (c.failure) return;
  std::atomic<bool> incremented{false};
  // Counts on from the 5 that is shown: +1 gives 6, both on the icon and in storage.
  manager_->incrementBadgeNumber(1, [&](auto) { incremented = true; });
  ASSERT_TRUE(runMainUntil([&] { return incremented.load(); }));
  EXPECT_EQ(platform::ui::Application::shared().applicationIconBadgeNumber(), 6);
  EXPECT_EQ(storage().loadBadgeCount(), 6);

  // Read and cleared by selector as well.
  EXPECT_EQ(Runtime::send(*manager_, "getCurrentBadgeNumber").integer(), 6);
  auto cleared = std::make_shared<std::atomic<bool>>(false);
  Runtime::send(*manager_, "clearBadgeWithCompletion:",
                {Block::make([cleared](const Arguments&) { *cleared = true; })});
  ASSERT_TRUE(runMainUntil([&] { return cleared->load(); }));
  EXPECT_EQ(platform::ui::Application::shared().applicationIconBadgeNumber(), 0);
  EXPECT_EQ(storage().loadBadgeCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, BadgeTest,
    ::testing::Values(BadgeCase{"System16", "16.4", std::nullopt},
                      BadgeCase{"System17", "17.0", std::nullopt},
                      BadgeCase{"System17Failing", "17.2",
                                platform::Error::withDescription("UNErrorDomain", 3, "refused")}),
    [](const ::testing::TestParamInfo<BadgeCase>& param) { return param.param.name; });

TEST_F(FlowTest, BadgeArithmeticClampsAtZero) {
  platform::ui::DeviceProfile profile;
  profile.systemVersion = "16.4";
  platform::ui::Device::setCurrentProfile(profile);
  auto& application = platform::ui::Application::shared();

  // A negative number is clamped to 0 before it is logged and stored.
  manager_->setBadgeNumber(-5);
  ASSERT_TRUE(runMainUntil([&] { return log_.logged(LogLevel::info, "设置应用角标数字: 0"); }));
  EXPECT_EQ(storage().loadBadgeCount(), 0);

  // The shown number is 1, and decrementing by 3 gives 0, not -2. The line is checked without
  // pumping, so it is expected to be logged before the call returns.
  application.setApplicationIconBadgeNumber(1);
  manager_->decrementBadgeNumber(3);
  EXPECT_TRUE(log_.logged(LogLevel::info, "角标数字减少 3，当前: 0"));
  application.setApplicationIconBadgeNumber(2);
  // A negative increment is clamped in the same way: the shown 2 minus 4 gives 0.
  manager_->incrementBadgeNumber(-4);
  EXPECT_TRUE(log_.logged(LogLevel::info, "角标数字增加 -4，当前: 0"));

  // Off the main thread the stored number answers; on it the system's number is read and kept.
  application.setApplicationIconBadgeNumber(9);
  storage().saveBadgeCount(4);
  std::int64_t offMain = -1;
  // Off the main thread the stored 4 answers. On the main thread the shown 9 is read and stored.
  std::thread([&] { offMain = manager_->getCurrentBadgeNumber(); }).join();
  EXPECT_EQ(offMain, 4);
  EXPECT_EQ(manager_->getCurrentBadgeNumber(), 9);
  EXPECT_EQ(storage().loadBadgeCount(), 9);

  bool cleared = false;
  // The clearing line is already logged when the completion runs.
  manager_->clearBadge([&](auto) {
    cleared = true;
    EXPECT_TRUE(log_.logged(LogLevel::info, "清除应用角标"));
  });
  ASSERT_TRUE(runMainUntil([&] { return cleared; }));
  EXPECT_EQ(application.applicationIconBadgeNumber(), 0);
  EXPECT_EQ(storage().loadBadgeCount(), 0);
}

// Counting on or down starts from the number the icon shows, which may differ from the stored
// number when something else set it.
struct BadgeArithmeticCase {
  std::string name;
  friend void PrintTo(const BadgeArithmeticCase& c, std::ostream* out) { *out << c.name; }
  // Below 17 the icon number is set directly. From 17 on, the notification center answers, as in
  // BadgeTest.
  std::string systemVersion;
  bool increment;
  // The number the icon shows, which is where counting starts.
  std::int64_t shown;
  // The stored number, chosen to differ from the shown one, so that counting from it would give a
  // different result.
  std::int64_t stored;
  std::int64_t amount;
  // For example, Increment16 shows 7 and stores 2, and +3 gives 10, not 5. DecrementBelowZero
  // shows 2 and -5 gives 0, where counting from the stored 9 would give 4.
  std::int64_t result;
  bool bySelector = false;
};

class BadgeArithmeticTest : public FlowTest,
                            public ::testing::WithParamInterface<BadgeArithmeticCase> {};

TEST_P(BadgeArithmeticTest, CountsFromTheNumberTheIconShows) {
  const auto& c = GetParam();
  platform::ui::DeviceProfile profile;
  profile.systemVersion = c.systemVersion;
  platform::ui::Device::setCurrentProfile(profile);
  auto& application = platform::ui::Application::shared();
  application.setApplicationIconBadgeNumber(c.shown);
  storage().saveBadgeCount(c.stored);

  auto done = std::make_shared<std::atomic<bool>>(false);
  // Used only by the direct calls. The selector path passes its own block to the same flag.
  auto completion = [done](const std::optional<platform::Error>&) { *done = true; };
  if (c.bySelector) {
    Runtime::send(
        *manager_,
        c.increment ? "incrementBadgeNumberBy:completion:" : "decrementBadgeNumberBy:completion:",
        {c.amount, Block::make([done](const Arguments&) { *done = true; })});
  } else if (c.increment) {
    manager_->incrementBadgeNumber(c.amount, completion);
  } else {
    manager_->decrementBadgeNumber(c.amount, completion);
  }
  ASSERT_TRUE(runMainUntil([&] { return done->load(); }));
  EXPECT_TRUE(log_.logged(LogLevel::info,
                          std::string(c.increment ? "角标数字增加 " : "角标数字减少 ") +
                              std::to_string(c.amount) + "，当前: " + std::to_string(c.result)));
  EXPECT_EQ(application.applicationIconBadgeNumber(), c.result);
  EXPECT_EQ(storage().loadBadgeCount(), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, BadgeArithmeticTest,
    ::testing::Values(
        BadgeArithmeticCase{"Increment16", "16.4", true, 7, 2, 3, 10},
        BadgeArithmeticCase{"Increment17", "17.0", true, 5, 0, 2, 7},
        BadgeArithmeticCase{"Decrement16", "16.4", false, 9, 1, 4, 5},
        BadgeArithmeticCase{"Decrement17", "17.0", false, 7, 2, 3, 4},
        BadgeArithmeticCase{"DecrementBelowZero16", "16.4", false, 2, 9, 5, 0},
        BadgeArithmeticCase{"DecrementBelowZero17", "17.0", false, 2, 9, 5, 0},
        BadgeArithmeticCase{"NegativeIncrementBelowZero16", "16.4", true, 1, 8, -3, 0},
        BadgeArithmeticCase{"NegativeIncrementBelowZero17", "17.0", true, 1, 8, -3, 0},
        BadgeArithmeticCase{"IncrementBySelector17", "17.0", true, 5, 0, 2, 7, true},
        BadgeArithmeticCase{"DecrementBySelector16", "16.4", false, 9, 1, 4, 5, true}),
    [](const ::testing::TestParamInfo<BadgeArithmeticCase>& param) { return param.param.name; });

// MARK: - Gateway control and lifecycle

class ManagerGatewayTest : public FlowTest {
 protected:
  // Configured, with a token and an id stored, so a connect has everything it needs.
  void SetUp() override {
    FlowTest::SetUp();
    configure();
    storage().saveDeviceToken("gw-token");
    storage().saveDeviceId("gw-id");
  }
  // Waits until the double has exactly this many open gateway sockets, up or down.
  bool waitForOpenConnections(std::size_t count) {
    return runMainUntil([&] { return service_.openGatewayConnections() == count; });
  }
};

TEST_F(ManagerGatewayTest, ConnectAndDisconnectOnRequestWithEventsToTheDelegate) {
  Runtime::send(*manager_, "connectWebSocket");
  ASSERT_TRUE(waitForOpenConnections(1));
  EXPECT_NE(service_.handshakes().at(0).target.find("token=gw-token"), std::string::npos);
  ASSERT_TRUE(runMainUntil([&] { return !selectors().empty(); }));
  EXPECT_EQ(selectors()[0], PulvaneDelegate::gatewayDidOpen);
  EXPECT_TRUE(log_.logged(LogLevel::info, "WebSocket 连接已建立"));

  // A close from the server with code 4000 and no reason. The delegate gets nil for the reason,
  // and the log line shows "-".
  service_.close(4000);
  ASSERT_TRUE(runMainUntil([&] { return selectors().size() >= 2; }));
  EXPECT_EQ(selectors()[1], PulvaneDelegate::gatewayDidClose);
  EXPECT_EQ(delegate_->calls()[1].arguments[0].integer(), 4000);
  EXPECT_TRUE(delegate_->calls()[1].arguments[1].isNil());
  EXPECT_TRUE(log_.logged(LogLevel::info, "WebSocket 连接关闭 code=4000 reason=-"));

  // Disconnecting drops the connection at once. A second disconnect finds nothing and logs
  // nothing.
  Runtime::send(*manager_, "disconnectWebSocket");
  EXPECT_FALSE(manager_->wsConnection());
  log_.take();
  manager_->disconnectWebSocket();  // nothing visible
  EXPECT_TRUE(log_.lines().empty());
}

// A close with a reason: the code and the reason reach the log line and the delegate.
TEST_F(ManagerGatewayTest, ACloseWithAReasonHandsTheDelegateCodeAndReason) {
  manager_->connectWebSocket();
  ASSERT_TRUE(waitForOpenConnections(1));
  service_.close(4001, "replaced by another device");
  ASSERT_TRUE(runMainUntil([&] { return selectors().size() >= 2; }));
  EXPECT_EQ(selectors()[1], PulvaneDelegate::gatewayDidClose);
  EXPECT_EQ(delegate_->calls()[1].arguments[0].integer(), 4001);
  EXPECT_EQ(delegate_->calls()[1].arguments[1].optionalString(), "replaced by another device");
  EXPECT_TRUE(log_.logged(LogLevel::info,
                          "WebSocket 连接关闭 code=4001 reason=replaced by another device"));
}

// The three gateway reports are optional: a delegate without them is skipped, and no failed
// delegate call is logged.
TEST_F(ManagerGatewayTest, ADelegateWithoutTheGatewayMethodsIsSkippedSilently) {
  // A delegate that, as this test uses it, answers none of the three gateway reports.
  auto requiredOnly = std::make_shared<testing::RecordingPulvaneDelegate>(false);
  manager_->setDelegate(requiredOnly);
  manager_->connectWebSocket();
  ASSERT_TRUE(waitForOpenConnections(1));
  ASSERT_TRUE(runMainUntil([&] { return log_.logged(LogLevel::info, "WebSocket 连接已建立"); }));
  service_.close(4001, "replaced");
  ASSERT_TRUE(runMainUntil(
      [&] { return log_.logged(LogLevel::info, "WebSocket 连接关闭 code=4001 reason=replaced"); }));
  // A refused handshake, used to produce the third report, gatewayDidFail.
  service_.setHandshake(testing::PushServiceDouble::Handshake::refuse);
  manager_->connectWebSocket();
  ASSERT_TRUE(runMainUntil(
      [&] { return log_.logged(LogLevel::error, "WebSocket 连接错误: auth failed: HTTP 401"); }));
  // None of the open, close or fail reports reached it, and the loop below shows no failed call
  // was logged for them.
  EXPECT_TRUE(requiredOnly->calls().empty());
  for (const auto& line : managerLines()) {
    EXPECT_FALSE(line.message.starts_with("delegate call failed")) << line.message;
  }
}

TEST_F(ManagerGatewayTest, ASecondConnectReplacesTheFirstConnection) {
  manager_->connectWebSocket();
  ASSERT_TRUE(waitForOpenConnections(1));
  auto first = manager_->wsConnection();
  // Connecting with another token deactivates the first connection and replaces it, and the new
  // handshake carries "other".
  manager_->connectGateway("other");
  EXPECT_FALSE(first->isActive());
  EXPECT_NE(manager_->wsConnection(), first);
  ASSERT_TRUE(runMainUntil([&] { return service_.handshakes().size() == 2; }));
  EXPECT_NE(service_.handshakes()[1].target.find("token=other"), std::string::npos);
}

TEST_F(ManagerGatewayTest, ResignationAndTerminationCloseActivationReopens) {
  // Activation opens the gateway with the stored token and installs the notification proxy.
  SystemControl::shared().becomeActive();
  ASSERT_TRUE(waitForOpenConnections(1));
  EXPECT_NE(service_.handshakes().at(0).target.find("token=gw-token"), std::string::npos);
  EXPECT_TRUE(log_.logged(LogLevel::info, "应用变为活跃状态"));
  EXPECT_TRUE(PulvaneNotificationProxy::installedProxy());

  // Resignation closes the gateway, and the connection is dropped from the manager.
  SystemControl::shared().resignActive();
  ASSERT_TRUE(runMainUntil([&] { return !manager_->wsConnection(); }));
  ASSERT_TRUE(waitForOpenConnections(0));

  // The second activation opens a second handshake.
  SystemControl::shared().becomeActive();
  ASSERT_TRUE(waitForOpenConnections(1));
  EXPECT_EQ(service_.handshakes().size(), 2u);

  // A connection that a script opens while the application is inactive is closed on
  // termination, which passes no resignation then.
  SystemControl::shared().resignActive();
  ASSERT_TRUE(waitForOpenConnections(0));
  manager_->connectWebSocket();
  ASSERT_TRUE(waitForOpenConnections(1));
  // Termination closes a connection that was opened while the application was inactive.
  SystemControl::shared().terminate();
  ASSERT_TRUE(runMainUntil([&] { return log_.logged(LogLevel::info, "应用即将终止"); }));
  EXPECT_FALSE(manager_->wsConnection());
  ASSERT_TRUE(waitForOpenConnections(0));
  // No longer observing: a later activation does nothing.
  log_.take();
  // After termination the manager no longer reacts to activation notifications posted directly to
  // the center.
  platform::NotificationCenter::defaultCenter().post(
      platform::UIApplicationDidBecomeActiveNotification);
  EXPECT_FALSE(log_.logged(LogLevel::info, "应用变为活跃状态"));
}

TEST_F(ManagerGatewayTest, ActivationWithAnActiveConnectionOpensNothingNew) {
  manager_->connectWebSocket();
  ASSERT_TRUE(waitForOpenConnections(1));
  auto connection = manager_->wsConnection();
  // An activation with a connection that is still active leaves the same object in place and does
  // no second handshake.
  manager_->applicationDidBecomeActive();
  runMainUntil([] { return false; }, 0.1);
  EXPECT_EQ(manager_->wsConnection(), connection);
  EXPECT_EQ(service_.handshakes().size(), 1u);
}

TEST_F(ManagerGatewayTest, ActivationWithAKeptTokenOnlyRegistersItAgain) {
  service_.script(devicesPath(), {ScriptedAnswer::json(400, "{}")});
  // A failed 400 registration leaves "kept" pending.
  manager_->registerDeviceWithServer("kept");
  ASSERT_TRUE(runMainUntil([&] { return manager_->pendingDeviceToken().has_value(); }));

  // Activation with a pending token registers it again instead of connecting with the stored
  // "gw-token". The 400 answer then leaves it pending again, still with no handshake.
  manager_->applicationDidBecomeActive();
  EXPECT_TRUE(log_.logged(LogLevel::info, "检测到未完成的设备注册，尝试重新注册"));
  EXPECT_FALSE(manager_->wsConnection()) << "the stored token is not connected meanwhile";
  ASSERT_TRUE(runMainUntil([&] { return service_.requests().size() == 2; }));
  EXPECT_EQ(nlohmann::json::parse(service_.requests()[1].body)["token"], "kept");
  ASSERT_TRUE(runMainUntil([&] { return manager_->pendingDeviceToken().has_value(); }));
  EXPECT_FALSE(manager_->wsConnection());
  EXPECT_TRUE(service_.handshakes().empty());
}

// A refused handshake is not retried; the connection stays active without a task until the
// application becomes active again.
TEST_F(ManagerGatewayTest, ActivationRevivesAStalledConnection) {
  ManualClock clock;
  // Every handshake is refused with HTTP 401 until the setting is changed below.
  service_.setHandshake(testing::PushServiceDouble::Handshake::refuse);
  manager_->connectWebSocket();
  ASSERT_TRUE(runMainUntil([&] { return !selectors().empty(); }));
  EXPECT_EQ(selectors()[0], PulvaneDelegate::gatewayDidFail);
  // The connection's own error reaches the delegate unchanged, and the log line describes it.
  const auto calls = delegate_->calls();
  const platform::Error* refusal = calls[0].arguments[0].error();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->domain(), "PulvaneWS");
  EXPECT_EQ(refusal->code(), 401);
  EXPECT_TRUE(log_.logged(LogLevel::error, "WebSocket 连接错误: auth failed: HTTP 401"));
  const auto connection = manager_->wsConnection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->isActive());
  // Active, but with nothing scheduled: without an activation the refused connection stays
  // stalled.
  EXPECT_FALSE(connection->isReconnectScheduled());

  service_.setHandshake(testing::PushServiceDouble::Handshake::accept);
  // Activation keeps the same connection object and schedules its reconnect. Moving the clock by
  // the initial delay runs it.
  manager_->applicationDidBecomeActive();
  EXPECT_EQ(manager_->wsConnection(), connection);
  ASSERT_TRUE(connection->isReconnectScheduled());
  clock.advance(PulvaneWebSocketConnection::kInitialReconnectDelay);
  ASSERT_TRUE(waitForOpenConnections(1));
  EXPECT_EQ(service_.handshakes().size(), 2u);
  EXPECT_EQ(manager_->wsConnection(), connection);
}

// Without a configuration an activation has no gateway to open, and says nothing about it.
TEST_F(FlowTest, ActivationWithAStoredTokenButNoConfigurationOpensNothingSilently) {
  storage().saveDeviceToken("gw-token");
  log_.take();
  manager_->applicationDidBecomeActive();
  EXPECT_FALSE(manager_->wsConnection());
  // Only error lines are ruled out here, so the check covers errors and not other messages.
  for (const auto& line : managerLines()) EXPECT_NE(line.level, LogLevel::error) << line.message;
}

TEST_F(FlowTest, ActivationInstallsTheProxyAgainInTheActiveModeOnly) {
  // Active runs first. Disabling at the start of the passive round removes the proxy that round
  // installed, so the ASSERT holds on both rounds.
  for (const auto mode :
       {PulvaneNotificationManagementMode::active, PulvaneNotificationManagementMode::passive}) {
    manager_->disableAutomaticNotificationTracking();
    ASSERT_FALSE(PulvaneNotificationProxy::installedProxy());
    manager_->setNotificationManagementMode(mode);
    manager_->applicationDidBecomeActive();
    EXPECT_EQ(PulvaneNotificationProxy::installedProxy() != nullptr,
              mode == PulvaneNotificationManagementMode::active)
        << managementModeName(mode);
  }
}

TEST_F(ManagerGatewayTest, TokenOnlyAndMissingTokenOpenNothing) {
  // In token-only mode, connect, connectGateway and updateDeviceInfo are silent no-ops.
  auto tokenOnly = PulvaneManager::make();
  tokenOnly->configureForTokenAcquisition();
  log_.take();
  tokenOnly->connectWebSocket();
  tokenOnly->connectGateway("direct");
  tokenOnly->updateDeviceInfo();
  EXPECT_FALSE(tokenOnly->wsConnection());
  EXPECT_TRUE(managerLines().empty()) << "not even the line of a missing configuration";

  // With the token removed, a configured manager warns that the token is missing and opens
  // nothing.
  storage().clearDeviceToken();
  manager_->connectWebSocket();
  EXPECT_TRUE(log_.logged(LogLevel::warning, "无法连接 WebSocket：设备token缺失"));
  EXPECT_FALSE(manager_->wsConnection());
}

TEST_F(ManagerGatewayTest, ConnectWithoutConfigurationKeepsTheCurrentConnection) {
  auto unconfigured = PulvaneManager::make();
  // An unconfigured manager logs an error and has no connection.
  unconfigured->connectGateway("x");
  EXPECT_TRUE(log_.logged(LogLevel::error, "SDK配置缺失，无法连接Gateway"));
  EXPECT_FALSE(unconfigured->wsConnection());
}

// MARK: - Threads

// Full configuration and token-only configuration racing each other leave one of the two
// states, never a manager that is configured and token-only at once.
TEST_F(FlowTest, RacingConfigurationsEndConfiguredOrTokenOnlyNeverBoth) {
  // 500 rounds, each with a new manager, so every round races on fresh state.
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    auto raced = PulvaneManager::make();
    std::atomic<int> ready{0};
    // A spin barrier: each thread counts itself and then busy-waits until both have arrived, so
    // the two configure calls overlap as closely as possible.
    auto startTogether = [&ready] {
      ++ready;
      while (ready.load() < 2) {
      }
    };
    std::thread full([&] {
      startTogether();
      raced->configure("app-1", "key-1", service_.baseURL());
    });
    std::thread tokenOnly([&] {
      startTogether();
      raced->configureForTokenAcquisition();
    });
    full.join();
    tokenOnly.join();
    // Both checks together require exactly one of the two states in every round.
    ASSERT_FALSE(raced->config() && raced->tokenAcquisitionOnly()) << "round " << round;
    ASSERT_TRUE(raced->config() || raced->tokenAcquisitionOnly()) << "round " << round;
  }
}

// Script-module threads call every public operation while the main thread delivers tokens,
// lifecycle changes and REST results.
TEST_F(FlowTest, PublicOperationsFromManyThreadsWhileTheMainThreadDelivers) {
  answerRegistration(8);
  configure();
  storage().saveDeviceToken("busy");
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  const Dictionary userInfo = {{"push_log_id", 5}};
  // Four threads run 30 iterations each. (t + i) % 8 picks the operation, so every operation runs,
  // and the threads usually run different operations at the same moment.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        switch ((t + i) % 8) {
          case 0:
            manager_->connectWebSocket();
            break;
          case 1:
            manager_->disconnectWebSocket();
            break;
          case 2:
            manager_->acquirePushToken([](auto, auto) {});
            break;
          case 3:
            manager_->handleNotificationClick(userInfo);
            break;
          case 4:
            manager_->setBadgeNumber(i);
            break;
          case 5:
            manager_->configure("app-1", "key-1", service_.baseURL());
            break;
          case 6:
            manager_->enableAutomaticNotificationTracking();
            break;
          case 7:
            manager_->registerDevice("busy", std::nullopt, [](auto, auto) {});
            break;
        }
        (void)manager_->getDeviceToken();
        (void)manager_->getCurrentBadgeNumber();
      }
      ++finished;
    });
  }
  int round = 0;
  while (finished.load() < 4) {
    if (round % 2 == 0) {
      // The main thread alternates between activation and resignation each round.
      SystemControl::shared().becomeActive();
    } else {
      SystemControl::shared().resignActive();
    }
    // The second byte is the round number cast to a byte, so it wraps at 256 and tokens repeat
    // from then on.
    manager_->didRegisterForRemoteNotifications({0x01, static_cast<std::uint8_t>(round)});
    // Pumps 10 ms each round, so REST answers and queued completions run while the threads work.
    runMainUntil([] { return false; }, 0.01);
    ++round;
  }
  for (auto& thread : threads) thread.join();
  // Every request sent has its answer before the double goes away (a refused retry would
  // outlive the test).
  auto count = [&](const std::vector<std::string>& prefixes) {
    std::size_t n = 0;
    for (const auto& line : log_.lines()) {
      for (const auto& prefix : prefixes) n += line.message.rfind(prefix, 0) == 0;
    }
    return n;
  };
  // Waits until each devices request has a matching success or failure line from a registration,
  // an external registration or an update. "/devices" is 8 characters long, hence the size guard
  // before the suffix comparison.
  ASSERT_TRUE(runMainUntil([&] {
    std::size_t deviceRequests = 0;
    for (const auto& line : log_.lines()) {
      const auto& m = line.message;
      deviceRequests += m.rfind("API请求: ", 0) == 0 && m.size() > 8 &&
                        m.compare(m.size() - 8, 8, "/devices") == 0;
    }
    return deviceRequests ==
           count({"设备注册成功", "外部 token 注册成功", "设备信息更新成功",
                  "设备注册失败: ", "外部 token 注册失败: ", "设备信息更新失败: "});
  }));
  // Closes the gateway so no connection stays open past the test.
  manager_->disconnectWebSocket();
  // Reaching this line is the pass condition, with no crash, hang or failed ASSERT along the way.
  SUCCEED();
}

}  // namespace
}  // namespace pulvane
