/*
 * Forwards each application callback (launch, remote-notification registration and delivery,
 * activation, backgrounding, termination, URLs, user activities and shortcut items) to the
 * registry returned by subscriberRegistry(), passing the arguments through and returning the
 * registry's combined answer where the callback has one.
 */
#include "platform/script/AppDelegateBase.h"

namespace platform::script {

bool AppDelegateBase::didFinishLaunching(ui::Application& application,
                                         const std::optional<Dictionary>& launchOptions) {
  // True only when no subscriber returns false, because the registry ANDs every answer and starts
  // from true.
  return subscriberRegistry().didFinishLaunching(application, launchOptions);
}

void AppDelegateBase::didRegisterForRemoteNotifications(ui::Application& application,
                                                        const Data& deviceToken) {
  subscriberRegistry().didRegisterForRemoteNotifications(application, deviceToken);
}

void AppDelegateBase::didFailToRegisterForRemoteNotifications(ui::Application& application,
                                                              const Error& error) {
  subscriberRegistry().didFailToRegisterForRemoteNotifications(application, error);
}

void AppDelegateBase::didReceiveRemoteNotification(ui::Application& application,
                                                   const Dictionary& userInfo,
                                                   ui::FetchCompletion completion) {
  // The completion is moved into the registry, which calls it once after the last subscriber has
  // answered.
  subscriberRegistry().didReceiveRemoteNotification(application, userInfo, std::move(completion));
}

void AppDelegateBase::didBecomeActive(ui::Application& application) {
  subscriberRegistry().didBecomeActive(application);
}

void AppDelegateBase::willResignActive(ui::Application& application) {
  subscriberRegistry().willResignActive(application);
}

void AppDelegateBase::didEnterBackground(ui::Application& application) {
  subscriberRegistry().didEnterBackground(application);
}

void AppDelegateBase::willTerminate(ui::Application& application) {
  subscriberRegistry().willTerminate(application);
}

bool AppDelegateBase::openURL(ui::Application& application, const ui::OpenURLContext& context) {
  // True when at least one subscriber reports that it handled the URL.
  return subscriberRegistry().openURL(application, context);
}

bool AppDelegateBase::continueUserActivity(ui::Application& application,
                                           const ui::UserActivity& activity) {
  return subscriberRegistry().continueUserActivity(application, activity);
}

void AppDelegateBase::performActionForShortcutItem(ui::Application& application,
                                                   const ui::ShortcutItem& item,
                                                   std::function<void(bool)> completion) {
  // The completion is moved into the registry and receives true if any subscriber handled the
  // item.
  subscriberRegistry().performActionForShortcutItem(application, item, std::move(completion));
}

}  // namespace platform::script
