/*
 * Gives every subscriber callback a neutral default and keeps a process-wide list of named
 * subscribers, in insertion order and unique by name, behind a mutex. Each dispatch method first
 * takes a snapshot of the list through subscribers(), then calls each subscriber outside the lock.
 * Boolean answers are combined: launch uses AND, so one false vetoes it, while URLs and user
 * activities use OR. Callbacks that take a completion fan in through a shared collector, which
 * calls the system's completion exactly once, after every subscriber has answered once.
 */
#include "platform/script/AppDelegateSubscriber.h"

#include <algorithm>
#include <atomic>

namespace platform::script {

bool AppDelegateSubscriber::didFinishLaunching(ui::Application&, const std::optional<Dictionary>&) {
  // Defaults to true because the registry ANDs the answers, so a subscriber that does not override
  // this never blocks launch.
  return true;
}
void AppDelegateSubscriber::didRegisterForRemoteNotifications(ui::Application&, const Data&) {}
void AppDelegateSubscriber::didFailToRegisterForRemoteNotifications(ui::Application&,
                                                                    const Error&) {}
void AppDelegateSubscriber::didReceiveRemoteNotification(ui::Application&, const Dictionary&,
                                                         ui::FetchCompletion completion) {
  // The default answers at once so that the registry's outstanding count still reaches zero. An
  // override that never calls the completion keeps the combined completion from ever running.
  completion(ui::BackgroundFetchResult::noData);
}
void AppDelegateSubscriber::didBecomeActive(ui::Application&) {}
void AppDelegateSubscriber::willResignActive(ui::Application&) {}
void AppDelegateSubscriber::didEnterBackground(ui::Application&) {}
void AppDelegateSubscriber::willTerminate(ui::Application&) {}
bool AppDelegateSubscriber::openURL(ui::Application&, const ui::OpenURLContext&) {
  // Defaults to false because the registry ORs the answers, so the default never claims a URL.
  return false;
}
bool AppDelegateSubscriber::continueUserActivity(ui::Application&, const ui::UserActivity&) {
  return false;
}
void AppDelegateSubscriber::performActionForShortcutItem(ui::Application&, const ui::ShortcutItem&,
                                                         std::function<void(bool)> completion) {
  // Answers immediately for the same reason as the notification default: the registry waits for
  // one answer from each subscriber.
  completion(false);
}

AppDelegateSubscriberRegistry& AppDelegateSubscriberRegistry::shared() {
  // A function-local static is built on first use with thread-safe initialization and lives until
  // the process exits.
  static AppDelegateSubscriberRegistry registry;
  return registry;
}

// Classes whose names are already registered are skipped, and so are classes without a factory.
// The mutex is released before create() runs, so a factory never runs with the lock held.
void AppDelegateSubscriberRegistry::registerClasses(const std::vector<SubscriberClass>& classes) {
  for (const auto& subscriberClass : classes) {
    {
      std::lock_guard lock(mutex_);
      const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.name == subscriberClass.name;
      });
      // The name can still be taken between this check and add(). In that case add() keeps the
      // first entry and the new instance is dropped.
      if (known) continue;
    }
    if (subscriberClass.create) add(subscriberClass.name, subscriberClass.create());
  }
}

// A null subscriber is ignored, and so is a duplicate name, so the first registration of a name
// wins. Entries are appended, which makes registration order the dispatch order.
void AppDelegateSubscriberRegistry::add(std::string name,
                                        std::shared_ptr<AppDelegateSubscriber> subscriber) {
  if (!subscriber) return;
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.name == name) return;
  }
  entries_.push_back({std::move(name), std::move(subscriber)});
}

// Copies the shared pointers under the lock. Dispatch can then call subscribers without the mutex,
// and each subscriber stays alive for the call even if removeAll() runs at the same moment.
std::vector<std::shared_ptr<AppDelegateSubscriber>> AppDelegateSubscriberRegistry::subscribers()
    const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<AppDelegateSubscriber>> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.subscriber);
  return result;
}

// A dispatch already running keeps its snapshot, so subscribers in it still receive that call.
void AppDelegateSubscriberRegistry::removeAll() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

bool AppDelegateSubscriberRegistry::didFinishLaunching(
    ui::Application& application, const std::optional<Dictionary>& launchOptions) {
  bool answer = true;
  for (const auto& subscriber : subscribers()) {
    // The call comes before && so that every subscriber runs even after one has said false. For
    // example, answers true, false, true give false, and all three subscribers are called. With no
    // subscribers the result is true.
    answer = subscriber->didFinishLaunching(application, launchOptions) && answer;
  }
  return answer;
}

void AppDelegateSubscriberRegistry::didRegisterForRemoteNotifications(ui::Application& application,
                                                                      const Data& deviceToken) {
  for (const auto& subscriber : subscribers()) {
    subscriber->didRegisterForRemoteNotifications(application, deviceToken);
  }
}

void AppDelegateSubscriberRegistry::didFailToRegisterForRemoteNotifications(
    ui::Application& application, const Error& error) {
  for (const auto& subscriber : subscribers()) {
    subscriber->didFailToRegisterForRemoteNotifications(application, error);
  }
}

void AppDelegateSubscriberRegistry::didReceiveRemoteNotification(ui::Application& application,
                                                                 const Dictionary& userInfo,
                                                                 ui::FetchCompletion completion) {
  // One snapshot is taken so that the count stored below matches exactly the subscribers that are
  // called.
  const auto all = subscribers();
  // With no subscribers nothing would ever call the completion, so it is answered here with
  // noData.
  if (all.empty()) {
    if (completion) completion(ui::BackgroundFetchResult::noData);
    return;
  }
  // Shared by the subscribers' completions; the last answer calls the system's completion.
  struct Collector {
    std::atomic<std::size_t> outstanding;
    std::atomic<bool> anyNewData{false};
    std::atomic<bool> anyFailed{false};
    ui::FetchCompletion completion;
  };
  auto collector = std::make_shared<Collector>();
  // The count must be set before the first subscriber is called, because a subscriber may complete
  // synchronously, as the default one does.
  collector->outstanding = all.size();
  collector->completion = std::move(completion);
  for (const auto& subscriber : all) {
    // Each subscriber gets its own flag. A second call from the same subscriber is ignored, so it
    // cannot be counted twice and fire the combined completion early.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    subscriber->didReceiveRemoteNotification(
        application, userInfo, [collector, answered](ui::BackgroundFetchResult result) {
          if (answered->exchange(true)) return;
          if (result == ui::BackgroundFetchResult::newData) collector->anyNewData = true;
          if (result == ui::BackgroundFetchResult::failed) collector->anyFailed = true;
          // fetch_sub returns the value before the decrement, so only the call that sees 1 is the
          // last one and goes on.
          if (collector->outstanding.fetch_sub(1) != 1) return;
          // newData outranks failed, which outranks noData. For example, noData, failed, newData
          // give newData, and noData, failed give failed.
          const auto combined = collector->anyNewData  ? ui::BackgroundFetchResult::newData
                                : collector->anyFailed ? ui::BackgroundFetchResult::failed
                                                       : ui::BackgroundFetchResult::noData;
          if (collector->completion) collector->completion(combined);
        });
  }
}

void AppDelegateSubscriberRegistry::didBecomeActive(ui::Application& application) {
  for (const auto& subscriber : subscribers()) subscriber->didBecomeActive(application);
}

void AppDelegateSubscriberRegistry::willResignActive(ui::Application& application) {
  for (const auto& subscriber : subscribers()) subscriber->willResignActive(application);
}

void AppDelegateSubscriberRegistry::didEnterBackground(ui::Application& application) {
  for (const auto& subscriber : subscribers()) subscriber->didEnterBackground(application);
}

void AppDelegateSubscriberRegistry::willTerminate(ui::Application& application) {
  for (const auto& subscriber : subscribers()) subscriber->willTerminate(application);
}

bool AppDelegateSubscriberRegistry::openURL(ui::Application& application,
                                            const ui::OpenURLContext& context) {
  bool handled = false;
  for (const auto& subscriber : subscribers()) {
    // The call comes before || so every subscriber sees the URL, even after an earlier one has
    // handled it. The result is true if any of them returns true.
    handled = subscriber->openURL(application, context) || handled;
  }
  return handled;
}

bool AppDelegateSubscriberRegistry::continueUserActivity(ui::Application& application,
                                                         const ui::UserActivity& activity) {
  bool handled = false;
  for (const auto& subscriber : subscribers()) {
    // The same OR as for URLs: every subscriber is offered the activity.
    handled = subscriber->continueUserActivity(application, activity) || handled;
  }
  return handled;
}

void AppDelegateSubscriberRegistry::performActionForShortcutItem(
    ui::Application& application, const ui::ShortcutItem& item,
    std::function<void(bool)> completion) {
  const auto all = subscribers();
  // Answered false directly because no subscriber exists to call the completion.
  if (all.empty()) {
    if (completion) completion(false);
    return;
  }
  struct Collector {
    std::atomic<std::size_t> outstanding;
    std::atomic<bool> anyHandled{false};
    std::function<void(bool)> completion;
  };
  auto collector = std::make_shared<Collector>();
  // Set before any subscriber runs, for the same synchronous-completion reason as for
  // notifications.
  collector->outstanding = all.size();
  collector->completion = std::move(completion);
  for (const auto& subscriber : all) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    subscriber->performActionForShortcutItem(application, item,
                                             [collector, answered](bool handled) {
                                               // A repeated answer from one subscriber is dropped,
                                               // so the count falls exactly once per subscriber.
                                               if (answered->exchange(true)) return;
                                               if (handled) collector->anyHandled = true;
                                               // Only the last answer calls the completion, passing
                                               // true if any subscriber handled the item.
                                               if (collector->outstanding.fetch_sub(1) != 1) return;
                                               if (collector->completion)
                                                 collector->completion(collector->anyHandled);
                                             });
  }
}

}  // namespace platform::script
