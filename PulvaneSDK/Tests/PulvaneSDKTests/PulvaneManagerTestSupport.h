// What the manager's tests share: a delegate that records the SDK's calls, an application
// delegate that hands the system's device tokens to a manager (as the push bridge's subscriber
// does), and a fixture with fresh folders, a fresh phone and the push-service double.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PulvaneSDK/PulvaneManager.h"
#include "PulvaneSDK/PulvaneNotificationProxy.h"
#include "PulvaneSDK/PulvaneStatistics.h"
#include "PulvaneSDK/PulvaneStorage.h"
#include "PulvaneSDKTestSupport/LogRecorder.h"
#include "PulvaneSDKTestSupport/PushServiceDouble.h"
#include "platform/Dispatch.h"
#include "platform/SystemControl.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/TemporaryApplicationFolders.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"

namespace pulvane::testing {

// One call the manager made to its delegate: the selector and the arguments after the manager.
struct DelegateCall {
  std::string selector;
  platform::objc::Arguments arguments;
  bool onMainThread = false;
};

// A PulvaneDelegate. "TestPulvaneDelegate" implements every method; "TestRequiredPulvaneDelegate"
// only the three required ones.
class RecordingPulvaneDelegate : public platform::objc::Object {
 public:
  explicit RecordingPulvaneDelegate(bool everyMethod = true)
      : Object(everyMethod ? "TestPulvaneDelegate" : "TestRequiredPulvaneDelegate") {
    registerClasses();
  }

  std::vector<DelegateCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> selectors() const {
    std::vector<std::string> result;
    for (const auto& call : calls()) result.push_back(call.selector);
    return result;
  }

  static void registerClasses() {
    auto record = [](std::string selector) {
      return [selector](platform::objc::Object& self,
                        const platform::objc::Arguments& arguments) -> platform::objc::Any {
        auto& delegate = static_cast<RecordingPulvaneDelegate&>(self);
        EXPECT_TRUE(dynamic_cast<PulvaneManager*>(arguments.at(0).object().get()));
        std::lock_guard lock(delegate.mutex_);
        delegate.calls_.push_back(
            {selector, platform::objc::Arguments(arguments.begin() + 1, arguments.end()),
             platform::dispatch::isMainThread()});
        return {};
      };
    };
    platform::objc::ClassBuilder required("TestRequiredPulvaneDelegate");
    for (auto selector :
         {PulvaneDelegate::didRegisterWithToken, PulvaneDelegate::didReceiveNotification,
          PulvaneDelegate::didFailWithError}) {
      required.method(std::string(selector), record(std::string(selector)));
    }
    required.registerClass();
    platform::objc::ClassBuilder every("TestPulvaneDelegate", "TestRequiredPulvaneDelegate");
    for (auto selector :
         {PulvaneDelegate::didUpdateDeviceInfo, PulvaneDelegate::didChangePermissionStatus,
          PulvaneDelegate::didClickNotification, PulvaneDelegate::didOpenNotification,
          PulvaneDelegate::gatewayDidOpen, PulvaneDelegate::gatewayDidClose,
          PulvaneDelegate::gatewayDidFail}) {
      every.method(std::string(selector), record(std::string(selector)));
    }
    every.registerClass();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DelegateCall> calls_;
};

// Hands the system's answers to the registration for remote notifications to a manager.
class TokenForwarder : public platform::ui::ApplicationDelegate {
 public:
  explicit TokenForwarder(std::weak_ptr<PulvaneManager> manager) : manager_(std::move(manager)) {}
  void didRegisterForRemoteNotifications(platform::ui::Application&,
                                         const platform::Data& token) override {
    if (auto manager = manager_.lock()) manager->didRegisterForRemoteNotifications(token);
  }
  void didFailToRegisterForRemoteNotifications(platform::ui::Application&,
                                               const platform::Error& error) override {
    if (auto manager = manager_.lock()) manager->didFailToRegisterForRemoteNotifications(error);
  }

 private:
  std::weak_ptr<PulvaneManager> manager_;
};

// What a token or device-id completion received, and where.
struct Completion {
  std::optional<std::string> text;
  std::optional<AnyError> error;
  int calls = 0;
  bool onMainThread = false;

  std::optional<std::int64_t> errorCode() const {
    if (!error) return std::nullopt;
    if (const auto* own = std::get_if<PulvaneError>(&*error)) return pulvane::errorCode(*own);
    return std::get<platform::Error>(*error).code();
  }
};

inline PulvaneManager::TokenCompletion recordInto(const std::shared_ptr<Completion>& completion) {
  return [completion](std::optional<std::string> text, std::optional<AnyError> error) {
    completion->text = std::move(text);
    completion->error = std::move(error);
    ++completion->calls;
    completion->onMainThread = platform::dispatch::isMainThread();
  };
}

inline std::string envelope(std::int64_t id) {
  return R"({"code":0,"message":"ok","data":{"id":)" + std::to_string(id) +
         R"(,"app_id":7,"token":"t","platform":"ios","channel":"apns","status":1,)"
         R"("created_at":"2026-01-01","updated_at":"2026-01-01"}})";
}

// Fresh folders and defaults, a fresh phone on system 17.0, the SDK's lines recorded, a separate
// manager whose device tokens come from the system, and the push-service double.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SystemControl::shared().reset();
    platform::ui::Device::setCurrentProfile({});
    platform::ui::Application::shared().reset();
    manager_ = PulvaneManager::make();
    manager_->setDelegate(delegate_);
    platform::ui::Application::shared().setDelegate(std::make_shared<TokenForwarder>(manager_));
  }

  void TearDown() override {
    manager_->disconnectWebSocket();
    PulvaneManager::shared()->disableAutomaticNotificationTracking();
    PulvaneManager::shared()->setDelegate(nullptr);
    PulvaneManager::shared()->setNotificationManagementMode(
        PulvaneNotificationManagementMode::active);
    platform::notifications::UserNotificationCenter::current()->setDelegate(nullptr);
    platform::testing::runMainUntil([] { return false; }, 0.05);  // let queued work finish
    platform::ui::Application::shared().reset();
    platform::SystemControl::shared().reset();
    platform::ui::Device::resetCurrent();
    // The shared statistics component's timer would report at any moment in later tests.
    PulvaneStatistics::shared()->stopReportTimer();
  }

  std::string devicesPath() const { return "/api/v1/apps/app-1/devices"; }
  void configure() { manager_->configure("app-1", "key-1", service_.baseURL()); }
  PulvaneStorage& storage() { return *manager_->storage(); }

  platform::testing::TemporaryApplicationFolders folders_;
  LogRecorder log_;
  PushServiceDouble service_;
  std::shared_ptr<RecordingPulvaneDelegate> delegate_ =
      std::make_shared<RecordingPulvaneDelegate>();
  std::shared_ptr<PulvaneManager> manager_;
};

}  // namespace pulvane::testing
