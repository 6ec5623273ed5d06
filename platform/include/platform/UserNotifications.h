// The user-notification center: notification permission, settings, the badge count, and the
// delegate that the system tells about notifications being presented and answered. What the
// "operating system" answers comes from `SystemControl` (platform/SystemControl.h).
//
// The center is a runtime object ("UNUserNotificationCenter"). Its delegate is any runtime object
// and is held weakly; the center calls it by selector, only when it responds:
//   userNotificationCenter:willPresentNotification:withCompletionHandler:
//       (center, a "UNNotification", a block taking the presentation options as an integer)
//   userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:
//       (center, a "UNNotificationResponse", a block taking nothing)
// Both run on the main thread. Every set of the delegate property, by any component, runs the
// delegate observers synchronously on the setting thread, after the new value is in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/ObjectRuntime.h"
#include "platform/Value.h"

namespace platform::notifications {

enum class AuthorizationStatus : std::int64_t {
  notDetermined = 0,
  denied = 1,
  authorized = 2,
  provisional = 3,
  ephemeral = 4,
};

// Authorization option bits.
using AuthorizationOptions = std::uint64_t;
inline constexpr AuthorizationOptions kAuthorizationBadge = 1;
inline constexpr AuthorizationOptions kAuthorizationSound = 2;
inline constexpr AuthorizationOptions kAuthorizationAlert = 4;

// Presentation option bits of a notification shown while the application is in the foreground.
using PresentationOptions = std::uint64_t;
inline constexpr PresentationOptions kPresentationBadge = 1;
inline constexpr PresentationOptions kPresentationSound = 2;
inline constexpr PresentationOptions kPresentationList = 8;
inline constexpr PresentationOptions kPresentationBanner = 16;

// The action identifiers of a tap on the notification and of its dismissal.
inline constexpr std::string_view UNNotificationDefaultActionIdentifier =
    "com.apple.UNNotificationDefaultActionIdentifier";
inline constexpr std::string_view UNNotificationDismissActionIdentifier =
    "com.apple.UNNotificationDismissActionIdentifier";

// The delegate selectors.
inline constexpr std::string_view kWillPresentSelector =
    "userNotificationCenter:willPresentNotification:withCompletionHandler:";
inline constexpr std::string_view kDidReceiveResponseSelector =
    "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:";

// A delivered notification ("UNNotification"): its request's identifier and content.
class UserNotification : public objc::Object {
 public:
  UserNotification(std::string requestIdentifier, Dictionary contentUserInfo,
                   Date deliveryDate = {})
      : Object("UNNotification"),
        identifier(std::move(requestIdentifier)),
        userInfo(std::move(contentUserInfo)),
        date(deliveryDate) {}
  const std::string identifier;
  const Dictionary userInfo;  // the request content's user information
  const Date date;
};

// The user's answer to a notification ("UNNotificationResponse").
class NotificationResponse : public objc::Object {
 public:
  NotificationResponse(std::shared_ptr<const UserNotification> answered, std::string action)
      : Object("UNNotificationResponse"),
        notification(std::move(answered)),
        actionIdentifier(std::move(action)) {}
  const std::shared_ptr<const UserNotification> notification;
  const std::string actionIdentifier;
};

// The runtime's view of a notification or response argument; nothing for any other argument.
const UserNotification* userNotificationFrom(const objc::Any& argument);
const NotificationResponse* notificationResponseFrom(const objc::Any& argument);

struct NotificationSettings {
  AuthorizationStatus authorizationStatus = AuthorizationStatus::notDetermined;
};

class UserNotificationCenter : public objc::Object {
 public:
  using AuthorizationCompletion = std::function<void(bool granted, std::optional<Error> error)>;
  using SettingsCompletion = std::function<void(NotificationSettings settings)>;
  using ErrorCompletion = std::function<void(std::optional<Error> error)>;
  using DelegateObserver = std::function<void(const objc::ObjectRef& newDelegate)>;

  // Ends its observation when released or invalidated.
  class Observation {
   public:
    ~Observation();
    void invalidate();

   private:
    friend class UserNotificationCenter;
    std::weak_ptr<UserNotificationCenter> center_;
    std::uint64_t id_ = 0;
  };

  // The process's center, created on first use; any thread.
  static std::shared_ptr<UserNotificationCenter> current();

  // One completion, on a thread of the system's choosing, with the system's answer.
  void requestAuthorization(AuthorizationOptions options, AuthorizationCompletion completion);
  // One completion, on a thread of the system's choosing.
  void getNotificationSettings(SettingsCompletion completion);
  // The application badge (systems 17 and later). One completion, on a thread of the system's
  // choosing.
  void setBadgeCount(std::int64_t count, ErrorCompletion completion);

  objc::ObjectRef delegate() const;
  // Held weakly. Runs the observers on this thread once the value is in place.
  void setDelegate(const objc::ObjectRef& delegate);
  // Calls `observer` with the new value after every set of the delegate, until the returned
  // observation ends.
  std::shared_ptr<Observation> observeDelegate(DelegateObserver observer);

  // The system's side: tells the delegate, when it responds, and otherwise completes the call
  // itself (presenting nothing). Call on the main thread.
  void presentNotification(const std::shared_ptr<const UserNotification>& notification,
                           std::function<void(PresentationOptions)> completion);
  void deliverResponse(const std::shared_ptr<const NotificationResponse>& response,
                       std::function<void()> completion);

  UserNotificationCenter();

 private:
  struct Observer {
    std::uint64_t id;
    std::shared_ptr<const DelegateObserver> handler;
  };
  void endObservation(std::uint64_t id);

  mutable std::mutex mutex_;
  std::weak_ptr<objc::Object> delegate_;
  std::vector<Observer> observers_;
  std::uint64_t nextObserverId_ = 1;
};

// Registers "UNUserNotificationCenter", "UNNotification" and "UNNotificationResponse" with the
// object runtime (once; `current()` does it too).
void registerNotificationClasses();

}  // namespace platform::notifications
