/*
 * Builds the world that the push module's script scenarios run in, and the "PulvaneTestSystem"
 * script module through which they steer it. The constructor resets the shared system control,
 * device and application, installs the holding delegate and registers only the push bridge's
 * subscriber; the destructor resets the same shared objects again. startRuntime makes a runtime
 * with the push module, the shared recorder and a PulvaneTestSystemModule bound to this system, so
 * the system must outlive that runtime. The module's functions read or drive the service double,
 * the process-wide manager, the standard user defaults and the system control;
 * holdRemoteRegistration, badge, resetBadges and turn are set to run on the main queue.
 */
#include "PulvaneScriptSDKTestSystem.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "PulvaneAppDelegateSubscriber.h"
#include "PulvaneSDK/PulvaneError.h"
#include "PulvaneSDK/PulvaneManager.h"
#include "PulvaneSDK/PulvaneNotificationProxy.h"
#include "PulvaneSDK/PulvaneStorage.h"
#include "PulvaneScriptSDKModule.h"
#include "platform/Dispatch.h"
#include "platform/SystemControl.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"

namespace pulvane::testing {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using platform::script::Argument;
using platform::script::ModuleDefinition;
using platform::script::Promise;

// Precondition: the argument at `index` was declared with Argument::string(), since it is
// dereferenced unchecked. The reference points into `arguments` and is valid only while they live.
const std::string& textArgument(const Array& arguments, std::size_t index) {
  return *arguments[index].asString();
}

// `PulvaneTestSystem`: what scenarios use to steer the service, the system and the application,
// and to look at what the push SDK did.
class PulvaneTestSystemModule : public platform::script::Module {
 public:
  // Only a reference is kept, so the module must not outlive the system that startRuntime bound it
  // to.
  explicit PulvaneTestSystemModule(PulvaneScriptSDKTestSystem& system) : system_(system) {}

  ModuleDefinition definition() override {
    // The lambdas below capture these references, not copies, so each call acts on this system's
    // live service and delegate.
    auto& system = system_;
    auto& service = system_.service();
    return ModuleDefinition("PulvaneTestSystem")
        .syncFunction("errorText", {Argument::integer()},
                      [](const Array& arguments) -> Value {
                        // A code with no matching SDK error gives the script null rather than
                        // text.
                        const auto error = pulvaneErrorFromCode(*arguments[0].asInt64());
                        return error ? Value(std::string(errorDescription(*error))) : Value();
                      })
        // Seconds on a steady real-time clock: the manual clock of the test does not move by
        // itself, and waits for sockets are bounded in real time.
        .syncFunction("realSeconds", {},
                      [](const Array&) -> Value {
                        // The steady clock's epoch is unspecified, so only the difference between
                        // two readings means anything to a scenario.
                        return std::chrono::duration<double>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                            .count();
                      })
        .syncFunction("serviceURL", {},
                      [&service](const Array&) -> Value { return service.baseURL(); })
        .syncFunction("defaultBaseURL", {},
                      [](const Array&) -> Value { return kPulvaneDefaultBaseURL; })
        .syncFunction("configuredBaseURL", {},
                      [](const Array&) -> Value {
                        // Null while the shared manager holds no config.
                        const auto config = PulvaneManager::shared()->config();
                        return config ? Value(config->baseURL()) : Value();
                      })
        .syncFunction("proxyInstalled", {},
                      [](const Array&) -> Value {
                        return PulvaneNotificationProxy::installedProxy() != nullptr;
                      })
        .syncFunction(
            "managementMode", {},
            [](const Array&) -> Value {
              // The mode goes to the script as its name from managementModeName, not as a number.
              return managementModeName(PulvaneManager::shared()->notificationManagementMode());
            })
        .syncFunction("consoleLines", {},
                      [&system](const Array&) -> Value {
                        const auto lines = system.consoleLines();
                        // Copies the captured console lines into a script array, in the order they
                        // were logged.
                        return Array(lines.begin(), lines.end());
                      })
        .syncFunction("sdkInfoMessages", {},
                      [&system](const Array&) -> Value {
                        const auto messages = system.sdkInfoMessages();
                        return Array(messages.begin(), messages.end());
                      })
        .syncFunction("systemTokenHex", {},
                      [](const Array&) -> Value {
                        // The hex text that the manager derives from the token the system control
                        // hands out by default, for scenarios to compare with what was sent to the
                        // service.
                        return PulvaneManager::deviceTokenHexString(
                            platform::SystemControl::defaultDeviceToken());
                      })
        .syncFunction(
            "storeDeviceToken", {Argument::string()},
            [](const Array& arguments) -> Value {
              // Writes the token straight into the SDK's storage, so a scenario can start with a
              // token already saved without any request being made.
              PulvaneManager::shared()->storage()->saveDeviceToken(textArgument(arguments, 0));
              return Value();
            })
        .syncFunction("storedValue", {Argument::string()},
                      [](const Array& arguments) -> Value {
                        // Reads the raw value under the key from the standard defaults; a missing
                        // key gives null.
                        return platform::UserDefaults::standard()
                            ->object(textArgument(arguments, 0))
                            .value_or(Value());
                      })
        .syncFunction("setSystemVersion", {Argument::string()},
                      [](const Array& arguments) -> Value {
                        // A fresh default profile with only systemVersion set replaces the whole
                        // current profile, so any other field set earlier goes back to its
                        // default.
                        platform::ui::DeviceProfile profile;
                        profile.systemVersion = textArgument(arguments, 0);
                        platform::ui::Device::setCurrentProfile(profile);
                        return Value();
                      })
        .syncFunction(
            "perform", {Argument::dictionary()},
            [](const Array& arguments) -> Value {
              return platform::SystemControl::shared().perform(*arguments[0].asDictionary());
            })
        .syncFunction("answer", {Argument::string(), Argument::integer(), Argument::string()},
                      [&service](const Array& arguments) -> Value {
                        // Arguments are path, status and body: every later request to that path
                        // gets this one JSON answer, with the status narrowed to int.
                        service.script(
                            textArgument(arguments, 0),
                            {ScriptedAnswer::json(static_cast<int>(*arguments[1].asInt64()),
                                                  textArgument(arguments, 2))});
                        return Value();
                      })
        .syncFunction("answerDevice", {Argument::string(), Argument::integer()},
                      [&service](const Array& arguments) -> Value {
                        // Same as "answer" but always status 200, with the body built by
                        // deviceRecordBody around the given id.
                        service.script(
                            textArgument(arguments, 0),
                            {ScriptedAnswer::json(200, deviceRecordBody(*arguments[1].asInt64()))});
                        return Value();
                      })
        .syncFunction(
            "requests", {Argument::string().orNull()},
            [&service](const Array& arguments) -> Value {
              // A null argument lists every recorded request; a string keeps only requests whose
              // path equals it exactly, in the order the service recorded them.
              Array requests;
              for (const auto& request : service.requests()) {
                if (!arguments[0].isNull() && request.path != textArgument(arguments, 0)) {
                  continue;
                }
                requests.push_back(Dictionary{
                    {"method", request.method}, {"path", request.path}, {"body", request.body}});
              }
              return requests;
            })
        .syncFunction("gatewayClose", {Argument::integer(), Argument::string()},
                      [&service](const Array& arguments) -> Value {
                        // The cast keeps the low 16 bits of the close code, so 70000 arrives as
                        // 4464.
                        service.close(static_cast<std::uint16_t>(*arguments[0].asInt64()),
                                      textArgument(arguments, 1));
                        return Value();
                      })
        .syncFunction("gatewayRefuse", {Argument::integer()},
                      [&service](const Array& arguments) -> Value {
                        // The status goes with the refusal; gatewayAccept switches the double back
                        // to accepting.
                        service.setHandshake(PushServiceDouble::Handshake::refuse,
                                             static_cast<int>(*arguments[0].asInt64()));
                        return Value();
                      })
        .syncFunction("gatewayAccept", {},
                      [&service](const Array&) -> Value {
                        service.setHandshake(PushServiceDouble::Handshake::accept);
                        return Value();
                      })
        .syncFunction("gatewayHandshakes", {},
                      [&service](const Array&) -> Value {
                        // Counts every handshake the double has seen, refused ones included.
                        return static_cast<std::int64_t>(service.handshakes().size());
                      })
        .syncFunction("openGatewayConnections", {},
                      [&service](const Array&) -> Value {
                        return static_cast<std::int64_t>(service.openGatewayConnections());
                      })
        .syncFunction("remoteRegistrationsHeld", {},
                      [&system](const Array&) -> Value {
                        // Tokens the delegate is holding back and has not passed on yet.
                        return static_cast<std::int64_t>(system.appDelegate().heldCount());
                      })
        .asyncValueFunction("holdRemoteRegistration", {Argument::boolean()},
                            [&system](const Array& arguments) -> Value {
                              // Passing false hands every held token to the base delegate; this
                              // runs on the main queue because setHolding must be called on the
                              // main thread.
                              system.appDelegate().setHolding(*arguments[0].asBool());
                              return Value();
                            })
        .runOnMainQueue()
        .asyncValueFunction(
            "badge", {},
            [](const Array&) -> Value {
              return platform::ui::Application::shared().applicationIconBadgeNumber();
            })
        .runOnMainQueue()
        .asyncValueFunction("resetBadges", {},
                            [](const Array&) -> Value {
                              // The system control is reset before the badge is zeroed, so both
                              // start clean for the next step.
                              platform::SystemControl::shared().reset();
                              platform::ui::Application::shared().setApplicationIconBadgeNumber(0);
                              return Value();
                            })
        .runOnMainQueue()
        .asyncValueFunction("turn", {}, [](const Array&) -> Value { return Value(); })
        .runOnMainQueue()
        .asyncFunction("deliverRemoteNotification", {Argument::dictionary()},
                       [](const Array& arguments, Promise promise) {
                         // Every answer is kept; the promise settles a main-queue turn after the
                         // first, so that a second answer would show.
                         auto answers = std::make_shared<Array>();
                         // The shared array and the captured promise stay alive until the queued
                         // block runs, however late the system control answers.
                         platform::SystemControl::shared().deliverRemoteNotification(
                             *arguments[0].asDictionary(), [answers, promise](int result) {
                               answers->emplace_back(static_cast<std::int64_t>(result));
                               // Only the first answer queues the resolve; later ones just append,
                               // and any appended before that main-queue turn runs end up in the
                               // resolved array.
                               if (answers->size() > 1) return;
                               platform::dispatch::Queue::main().async(
                                   [answers, promise] { promise.resolve(*answers); });
                             });
                       });
  }

 private:
  // A reference, so the module sees state that scenarios and the test share with this system.
  PulvaneScriptSDKTestSystem& system_;
};

}  // namespace

// Only the id varies: with id 7 the body holds "data":{"id":7,...} as a JSON number, inside an
// envelope with code 0 and message "ok".
std::string deviceRecordBody(std::int64_t id) {
  return R"({"code":0,"message":"ok","data":{"id":)" + std::to_string(id) +
         R"(,"app_id":1,"token":"t","platform":"ios","channel":"apns","status":1,)"
         R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}})";
}

// While holding, the token is queued under the lock and the base is not told; otherwise the base
// gets it after the lock is released, so a base that calls back into setHolding or heldCount
// cannot deadlock on the non-recursive mutex.
void HoldingAppDelegate::didRegisterForRemoteNotifications(platform::ui::Application& application,
                                                           const platform::Data& deviceToken) {
  {
    std::lock_guard lock(mutex_);
    if (holding_) {
      held_.push_back(deviceToken);
      return;
    }
  }
  AppDelegateBase::didRegisterForRemoteNotifications(application, deviceToken);
}

// Turning holding on keeps tokens already held; turning it off takes them out under the lock and
// replays them outside it, in the order they arrived.
void HoldingAppDelegate::setHolding(bool holding) {
  std::vector<platform::Data> released;
  {
    std::lock_guard lock(mutex_);
    holding_ = holding;
    if (!holding) released = std::exchange(held_, {});
  }
  for (const auto& token : released) {
    AppDelegateBase::didRegisterForRemoteNotifications(platform::ui::Application::shared(), token);
  }
}

// Locked because tokens are queued under the same mutex from didRegisterForRemoteNotifications.
std::size_t HoldingAppDelegate::heldCount() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// Members such as the folders, clock and service double are built before this body runs. The
// shared objects are reset before the delegate is installed, and the registry is emptied before
// PulvaneAppDelegateSubscriber is registered, so nothing left by an earlier system carries over.
PulvaneScriptSDKTestSystem::PulvaneScriptSDKTestSystem() {
  platform::SystemControl::shared().reset();
  platform::ui::Device::resetCurrent();
  auto& application = platform::ui::Application::shared();
  application.reset();
  application.setDelegate(appDelegate_);
  auto& registry = platform::script::AppDelegateSubscriberRegistry::shared();
  registry.removeAll();
  registry.registerClasses({platform::script::SubscriberClass::of<PulvaneAppDelegateSubscriber>(
      "PulvaneAppDelegateSubscriber")});
}

// Clears the registry and resets the shared objects before the members are destroyed, so no shared
// object is left pointing at this system's delegate.
PulvaneScriptSDKTestSystem::~PulvaneScriptSDKTestSystem() {
  platform::script::AppDelegateSubscriberRegistry::shared().removeAll();
  platform::ui::Application::shared().reset();
  platform::ui::Device::resetCurrent();
  platform::SystemControl::shared().reset();
}

std::shared_ptr<platform::script::ScriptRuntime> PulvaneScriptSDKTestSystem::startRuntime() {
  // The recorder entry returns the same shared recorder every time, so recorder() sees what
  // scripts record; the PulvaneTestSystem entry makes a module bound to this system.
  auto runtime = platform::script::ScriptRuntime::make(
      {std::nullopt,
       {platform::script::ModuleClass::of<PulvaneScriptSDKModule>("PulvaneScriptSDKModule"),
        {"TestRecorder", [recorder = recorder_] { return recorder; }},
        {"PulvaneTestSystem",
         [this] { return std::make_shared<PulvaneTestSystemModule>(*this); }}}});
  // Set before start so that issues raised while starting are logged as well.
  runtime->setIssueHandler(issues_.handler());
  runtime->start();
  return runtime;
}

// Only records with neither a subsystem nor a category count as console lines; everything else in
// the captured log is left out.
std::vector<std::string> PulvaneScriptSDKTestSystem::consoleLines() const {
  std::vector<std::string> lines;
  for (const auto& record : unifiedLog_.records()) {
    if (record.subsystem.empty() && record.category.empty()) lines.push_back(record.text);
  }
  return lines;
}

}  // namespace pulvane::testing
