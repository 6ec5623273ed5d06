// The base class of the application delegate: it hands every application callback to the
// shared subscriber registry (AppDelegateSubscriber.h) and answers with the registry's answer.
#pragma once

#include "platform/script/AppDelegateSubscriber.h"
#include "platform/ui/Application.h"

namespace platform::script {

class AppDelegateBase : public ui::ApplicationDelegate {
 public:
  // Under the registry's rule, every subscriber is asked, even after one says no, and launch
  // answers true only when all answer true, or when none are registered.
  bool didFinishLaunching(ui::Application& application,
                          const std::optional<Dictionary>& launchOptions) override;
  void didRegisterForRemoteNotifications(ui::Application& application,
                                         const Data& deviceToken) override;
  void didFailToRegisterForRemoteNotifications(ui::Application& application,
                                               const Error& error) override;
  // The registry gives each subscriber its own completion and calls `completion` once, after the
  // last answer: new data beats failed, and failed beats no data.
  void didReceiveRemoteNotification(ui::Application& application, const Dictionary& userInfo,
                                    ui::FetchCompletion completion) override;
  void didBecomeActive(ui::Application& application) override;
  void willResignActive(ui::Application& application) override;
  void didEnterBackground(ui::Application& application) override;
  void willTerminate(ui::Application& application) override;
  // Handled when any subscriber handled it, though every subscriber is still asked.
  bool openURL(ui::Application& application, const ui::OpenURLContext& context) override;
  bool continueUserActivity(ui::Application& application,
                            const ui::UserActivity& activity) override;
  // `completion` runs once, after every subscriber has answered, with true when any handled the
  // shortcut.
  void performActionForShortcutItem(ui::Application& application, const ui::ShortcutItem& item,
                                    std::function<void(bool)> completion) override;

 protected:
  // A reference to the one shared registry, not a registry per delegate, so subclasses see
  // subscribers registered anywhere in the application.
  AppDelegateSubscriberRegistry& subscriberRegistry() const {
    return AppDelegateSubscriberRegistry::shared();
  }
};

}  // namespace platform::script
