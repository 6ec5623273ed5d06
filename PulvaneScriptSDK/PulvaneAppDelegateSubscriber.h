// The push bridge's application-delegate subscriber: it hands the device token, a failed
// registration for remote notifications and every remote notification to
// `PulvaneManager::shared()`, on the main thread where the application delegate calls it.
//
// Registered with the host's subscriber registry from the application's list of subscriber
// classes:
//
//   platform::script::SubscriberClass::of<PulvaneAppDelegateSubscriber>(
//       "PulvaneAppDelegateSubscriber")
//
// The three callbacks are also reachable by their application-delegate selectors through the
// object runtime (class "PulvaneAppDelegateSubscriber").
#pragma once

#include "platform/ObjectRuntime.h"
#include "platform/script/AppDelegateSubscriber.h"

namespace pulvane {

class PulvaneAppDelegateSubscriber : public platform::script::AppDelegateSubscriber,
                                     public platform::objc::Object {
 public:
  PulvaneAppDelegateSubscriber();

  // The token's bytes, unchanged.
  void didRegisterForRemoteNotifications(platform::ui::Application& application,
                                         const platform::Data& deviceToken) override;
  void didFailToRegisterForRemoteNotifications(platform::ui::Application& application,
                                               const platform::Error& error) override;
  // Always answers new data, once, right after the manager has seen the notification.
  void didReceiveRemoteNotification(platform::ui::Application& application,
                                    const platform::Dictionary& userInfo,
                                    platform::ui::FetchCompletion completion) override;
};

}  // namespace pulvane
