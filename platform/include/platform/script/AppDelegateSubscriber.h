// Application-delegate subscribers: components that want the application's callbacks without
// being the application delegate. The host's application-delegate base (AppDelegateBase.h) hands
// every callback to the shared registry, which passes it to each subscriber in registration order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/script/DependencyProvider.h"
#include "platform/ui/Application.h"

namespace platform::script {

// Override what you need; every callback has a do-nothing default (launch answers true; a remote
// notification is answered with no data; URLs, activities and shortcuts are not handled).
class AppDelegateSubscriber {
 public:
  virtual ~AppDelegateSubscriber() = default;

  virtual bool didFinishLaunching(ui::Application& application,
                                  const std::optional<Dictionary>& launchOptions);
  virtual void didRegisterForRemoteNotifications(ui::Application& application,
                                                 const Data& deviceToken);
  virtual void didFailToRegisterForRemoteNotifications(ui::Application& application,
                                                       const Error& error);
  // `completion` must be called once; later calls are ignored.
  virtual void didReceiveRemoteNotification(ui::Application& application,
                                            const Dictionary& userInfo,
                                            ui::FetchCompletion completion);
  virtual void didBecomeActive(ui::Application& application);
  virtual void willResignActive(ui::Application& application);
  virtual void didEnterBackground(ui::Application& application);
  virtual void willTerminate(ui::Application& application);
  virtual bool openURL(ui::Application& application, const ui::OpenURLContext& context);
  virtual bool continueUserActivity(ui::Application& application, const ui::UserActivity& activity);
  // `completion` must be called once; later calls are ignored.
  virtual void performActionForShortcutItem(ui::Application& application,
                                            const ui::ShortcutItem& item,
                                            std::function<void(bool)> completion);
};

class AppDelegateSubscriberRegistry {
 public:
  // The application's registry.
  static AppDelegateSubscriberRegistry& shared();

  // Creates and appends every class whose name is not registered yet, in list order.
  void registerClasses(const std::vector<SubscriberClass>& classes);
  // Appends the subscriber unless one is already registered under `name`.
  void add(std::string name, std::shared_ptr<AppDelegateSubscriber> subscriber);
  std::vector<std::shared_ptr<AppDelegateSubscriber>> subscribers() const;
  // Empties the registry; for tests.
  void removeAll();

  // Every subscriber is asked, also after one said no; the answer is true only when every
  // subscriber answers true (and true without subscribers).
  bool didFinishLaunching(ui::Application& application,
                          const std::optional<Dictionary>& launchOptions);
  void didRegisterForRemoteNotifications(ui::Application& application, const Data& deviceToken);
  void didFailToRegisterForRemoteNotifications(ui::Application& application, const Error& error);
  // Every subscriber gets the notification with a completion of its own. `completion` runs once,
  // on the thread of the last answer, when all have answered: new data when any subscriber has
  // new data, else failed when any failed, else no data.
  void didReceiveRemoteNotification(ui::Application& application, const Dictionary& userInfo,
                                    ui::FetchCompletion completion);
  void didBecomeActive(ui::Application& application);
  void willResignActive(ui::Application& application);
  void didEnterBackground(ui::Application& application);
  void willTerminate(ui::Application& application);
  // Every subscriber is asked; handled when any subscriber handled it.
  bool openURL(ui::Application& application, const ui::OpenURLContext& context);
  bool continueUserActivity(ui::Application& application, const ui::UserActivity& activity);
  // `completion` runs once, when every subscriber has answered: handled when any handled it.
  void performActionForShortcutItem(ui::Application& application, const ui::ShortcutItem& item,
                                    std::function<void(bool)> completion);

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<AppDelegateSubscriber> subscriber;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace platform::script
