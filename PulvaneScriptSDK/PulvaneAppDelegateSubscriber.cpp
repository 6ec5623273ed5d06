/*
 * Exposes the subscriber to the object runtime and forwards its callbacks to the shared manager.
 * The first construction registers the class once, mapping three application-delegate selectors
 * onto the C++ overrides. Each selector handler checks that the receiver really is a subscriber,
 * reads the selector's second argument, and calls the override, which passes the data on to
 * PulvaneManager::shared().
 */
#include "PulvaneAppDelegateSubscriber.h"

#include <mutex>
#include <string>

#include "PulvaneSDK/PulvaneManager.h"

namespace pulvane {
namespace {

using platform::objc::Any;
using platform::objc::Arguments;
using platform::objc::Object;

// The cast fails for a receiver of any other class, which then raises the runtime's bad-arguments
// error instead of being used.
PulvaneAppDelegateSubscriber& subscriberOf(Object& self) {
  auto* subscriber = dynamic_cast<PulvaneAppDelegateSubscriber*>(&self);
  if (!subscriber) {
    throw platform::objc::Runtime::badArguments(self.className() +
                                                " is not a PulvaneAppDelegateSubscriber");
  }
  return *subscriber;
}

void registerSubscriberClass() {
  // The once flag registers the class on the first construction only, even when several
  // subscribers are built from different threads at once.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::objc::ClassBuilder("PulvaneAppDelegateSubscriber")
        .initializer(
            "init",
            [](const Arguments&) { return std::make_shared<PulvaneAppDelegateSubscriber>(); })
        .method("application:didRegisterForRemoteNotificationsWithDeviceToken:",
                [](Object& self, const Arguments& arguments) -> Any {
                  subscriberOf(self).didRegisterForRemoteNotifications(
                      platform::ui::Application::shared(), arguments[1].data());
                  return {};
                })
        .method("application:didFailToRegisterForRemoteNotificationsWithError:",
                [](Object& self, const Arguments& arguments) -> Any {
                  // A missing error object is rejected here, before the manager is reached,
                  // because the override takes the error by reference.
                  const platform::Error* error = arguments[1].error();
                  if (!error) throw platform::objc::Runtime::badArguments("expects an error");
                  subscriberOf(self).didFailToRegisterForRemoteNotifications(
                      platform::ui::Application::shared(), *error);
                  return {};
                })
        .method("application:didReceiveRemoteNotification:fetchCompletionHandler:",
                [](Object& self, const Arguments& arguments) -> Any {
                  // The completion block is optional: without one the wrapper still runs but
                  // reports nothing, and a given block receives the fetch result as an integer.
                  auto handler = arguments[2].optionalBlock();
                  subscriberOf(self).didReceiveRemoteNotification(
                      platform::ui::Application::shared(), arguments[1].dictionary(),
                      [handler](platform::ui::BackgroundFetchResult result) {
                        if (handler) (*handler)({static_cast<long long>(result)});
                      });
                  return {};
                })
        .registerClass();
  });
}

}  // namespace

PulvaneAppDelegateSubscriber::PulvaneAppDelegateSubscriber()
    : Object("PulvaneAppDelegateSubscriber") {
  // Every construction asks for registration; only the first does the work.
  registerSubscriberClass();
}

void PulvaneAppDelegateSubscriber::didRegisterForRemoteNotifications(
    platform::ui::Application&, const platform::Data& deviceToken) {
  PulvaneManager::shared()->didRegisterForRemoteNotifications(deviceToken);
}

void PulvaneAppDelegateSubscriber::didFailToRegisterForRemoteNotifications(
    platform::ui::Application&, const platform::Error& error) {
  PulvaneManager::shared()->didFailToRegisterForRemoteNotifications(error);
}

void PulvaneAppDelegateSubscriber::didReceiveRemoteNotification(
    platform::ui::Application&, const platform::Dictionary& userInfo,
    platform::ui::FetchCompletion completion) {
  PulvaneManager::shared()->handleNotification(userInfo);
  if (completion) completion(platform::ui::BackgroundFetchResult::newData);
}

}  // namespace pulvane
