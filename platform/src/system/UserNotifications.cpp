/*
 * Provides one process-wide notification center that is also registered as a runtime class, so
 * messages for currentNotificationCenter, delegate and setDelegate: reach the C++ object.
 * Authorization, settings and badge requests are answered by SystemControl, and the settings and
 * badge results reach their completions later on the global queue. The delegate is held weakly
 * under mutex_, and setting it calls every delegate observer, each registered through an
 * Observation handle that ends its registration when invalidated or destroyed. Presenting a
 * notification or delivering a response sends a selector to the delegate with a block that runs
 * the completion; when there is no delegate, or it lacks that selector, the completion runs at
 * once.
 */
#include "platform/UserNotifications.h"

#include <algorithm>

#include "platform/Dispatch.h"
#include "platform/SystemControl.h"

namespace platform::notifications {

using objc::Any;
using objc::Arguments;

// Yields null both when the argument holds no object and when it holds an object of another type.
const UserNotification* userNotificationFrom(const Any& argument) {
  return dynamic_cast<const UserNotification*>(argument.object().get());
}

const NotificationResponse* notificationResponseFrom(const Any& argument) {
  return dynamic_cast<const NotificationResponse*>(argument.object().get());
}

// call_once makes the class registration happen a single time, however many callers reach it and
// from whichever threads.
void registerNotificationClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    objc::ClassBuilder("UNUserNotificationCenter")
        .classMethod("currentNotificationCenter",
                     [](const Arguments&) -> Any { return UserNotificationCenter::current(); })
        .method("delegate",
                [](objc::Object& self, const Arguments&) -> Any {
                  return static_cast<UserNotificationCenter&>(self).delegate();
                })
        .method("setDelegate:",
                [](objc::Object& self, const Arguments& a) -> Any {
                  static_cast<UserNotificationCenter&>(self).setDelegate(a[0].object());
                  return Any();
                })
        .registerClass();
    // The notification and response classes are registered with no methods of their own.
    objc::ClassBuilder("UNNotification").registerClass();
    objc::ClassBuilder("UNNotificationResponse").registerClass();
  });
}

UserNotificationCenter::UserNotificationCenter() : Object("UNUserNotificationCenter") {}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::current() {
  // Registration runs before the center is handed out, so the runtime classes exist whenever a
  // caller holds a center.
  registerNotificationClasses();
  // A function-local static: built on the first call, and every later call returns the same shared
  // object.
  static const auto center = std::make_shared<UserNotificationCenter>();
  return center;
}

void UserNotificationCenter::requestAuthorization(AuthorizationOptions options,
                                                  AuthorizationCompletion completion) {
  SystemControl::shared().answerAuthorization(options, std::move(completion));
}

void UserNotificationCenter::getNotificationSettings(SettingsCompletion completion) {
  // The status is read now, on the caller's thread; only the completion is deferred, so a status
  // change after this call is not seen by it.
  const NotificationSettings settings{SystemControl::shared().authorizationStatus()};
  dispatch::Queue::global().async([completion = std::move(completion), settings] {
    if (completion) completion(settings);
  });
}

void UserNotificationCenter::setBadgeCount(std::int64_t count, ErrorCompletion completion) {
  auto error = SystemControl::shared().answerBadgeCount(count);
  dispatch::Queue::global().async([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

// Returns null once the delegate object has been destroyed, because only a weak reference is
// stored.
objc::ObjectRef UserNotificationCenter::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void UserNotificationCenter::setDelegate(const objc::ObjectRef& delegate) {
  // Handlers are copied as shared pointers under the lock, so an observer ended during the
  // callbacks stays alive until its call returns.
  std::vector<std::shared_ptr<const DelegateObserver>> handlers;
  {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
    for (const auto& observer : observers_) handlers.push_back(observer.handler);
  }
  // Outside the lock: a handler may set the delegate again.
  for (const auto& handler : handlers) (*handler)(delegate);
}

std::shared_ptr<UserNotificationCenter::Observation> UserNotificationCenter::observeDelegate(
    DelegateObserver observer) {
  auto observation = std::make_shared<Observation>();
  // shared_from_this needs the center to be owned by a shared_ptr, as current() arranges; the
  // observation keeps only a weak reference, so it never keeps the center alive.
  observation->center_ = std::static_pointer_cast<UserNotificationCenter>(shared_from_this());
  std::lock_guard lock(mutex_);
  // Ids only grow, so each Observation matches exactly one entry in observers_.
  observation->id_ = nextObserverId_++;
  observers_.push_back(
      {observation->id_, std::make_shared<const DelegateObserver>(std::move(observer))});
  return observation;
}

void UserNotificationCenter::endObservation(std::uint64_t id) {
  // Declared before the guard, it is destroyed after the guard unlocks, so a handler and whatever
  // it captured are freed without mutex_ held.
  std::shared_ptr<const DelegateObserver> released;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto found = std::find_if(observers_.begin(), observers_.end(),
                            [id](const Observer& observer) { return observer.id == id; });
  // An unknown or already removed id does nothing, so ending an observation twice is harmless.
  if (found == observers_.end()) return;
  released = found->handler;
  observers_.erase(found);
}

UserNotificationCenter::Observation::~Observation() {
  invalidate();
}

void UserNotificationCenter::Observation::invalidate() {
  // If the center is gone there is nothing to remove; clearing center_ makes later calls,
  // including the destructor's, do nothing.
  if (auto center = center_.lock()) center->endObservation(id_);
  center_.reset();
}

void UserNotificationCenter::presentNotification(
    const std::shared_ptr<const UserNotification>& notification,
    std::function<void(PresentationOptions)> completion) {
  auto delegate = this->delegate();
  // Without a delegate that handles the selector, the completion gets 0, meaning no presentation
  // options.
  if (!delegate || !delegate->respondsToSelector(kWillPresentSelector)) {
    if (completion) completion(0);
    return;
  }
  auto block = objc::Block::make([completion](const Arguments& arguments) {
    // A block invoked with no arguments counts as 0 options; otherwise the first argument's
    // integer is used.
    const auto options = arguments.empty() ? 0 : arguments[0].integer();
    if (completion) completion(static_cast<PresentationOptions>(options));
  });
  // The arguments are the center, the notification and the block; the completion runs only when
  // the delegate invokes the block.
  objc::Runtime::send(
      *delegate, kWillPresentSelector,
      {shared_from_this(), std::const_pointer_cast<UserNotification>(notification), block});
}

void UserNotificationCenter::deliverResponse(
    const std::shared_ptr<const NotificationResponse>& response, std::function<void()> completion) {
  auto delegate = this->delegate();
  if (!delegate || !delegate->respondsToSelector(kDidReceiveResponseSelector)) {
    if (completion) completion();
    return;
  }
  auto block = objc::Block::make([completion](const Arguments&) {
    if (completion) completion();
  });
  objc::Runtime::send(
      *delegate, kDidReceiveResponseSelector,
      {shared_from_this(), std::const_pointer_cast<NotificationResponse>(response), block});
}

}  // namespace platform::notifications
