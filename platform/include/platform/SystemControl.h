// What the "operating system" answers, on the system's side of the notification services and the
// application's lifecycle: tests script it in the process, and the simulator driver steers it
// from outside through `perform`. Any thread may call it.
//
// Without instructions it answers as a fresh phone: the authorization status is "not
// determined" until the application asks, then the request is granted; a registration for remote
// notifications brings a device token of 32 bytes.
//
//   SystemControl::shared().setAuthorizationAnswer(AuthorizationAnswer::refuse());
//   SystemControl::shared().setRemoteRegistrationAnswer({}, Error("NSCocoaErrorDomain", 3010));
//   SystemControl::shared().presentNotification({{"push_id", "p1"}});  // on the main thread later
//   SystemControl::shared().becomeActive();
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/UserNotifications.h"
#include "platform/Value.h"

namespace platform {

// What the system answers to an authorization request.
struct AuthorizationAnswer {
  enum class Kind { grant, refuse, fail };
  Kind kind = Kind::grant;
  Error error;  // for `fail`

  static AuthorizationAnswer grant() { return {Kind::grant, {}}; }
  static AuthorizationAnswer refuse() { return {Kind::refuse, {}}; }
  static AuthorizationAnswer fail(Error error) { return {Kind::fail, std::move(error)}; }
};

enum class LifecycleEvent { didBecomeActive, willResignActive, didEnterBackground, willTerminate };

class SystemControl {
 public:
  static SystemControl& shared();

  // Back to a fresh phone: every instruction and record is forgotten.
  void reset();

  // --- Authorization and settings ---
  void setAuthorizationAnswer(AuthorizationAnswer answer);
  // The status the settings report; a granted request makes it "authorized", a refused one
  // "denied".
  void setAuthorizationStatus(notifications::AuthorizationStatus status);
  notifications::AuthorizationStatus authorizationStatus() const;
  // The options of every authorization request so far, in order.
  std::vector<notifications::AuthorizationOptions> authorizationRequests() const;
  // The answer to the next badge-count request: nothing succeeds.
  void setBadgeCountError(std::optional<Error> error);
  // The number on the application icon; 0 on a fresh phone. The center's badge count (systems 17
  // and later) and the application's icon badge number (earlier systems) are this one number.
  std::int64_t badgeNumber() const;
  void setBadgeNumber(std::int64_t number);

  // --- Remote-notification registration ---
  // The answer to the next registrations: token bytes, or the error when one is given.
  void setRemoteRegistrationAnswer(Data deviceToken, std::optional<Error> error = std::nullopt);
  // The token a fresh phone hands over.
  static Data defaultDeviceToken();
  int remoteRegistrationCount() const;

  // --- Notifications, each carried out on the main thread later ---
  // A notification to present while the application is in the foreground; `done` receives the
  // presentation options that the application chose.
  void presentNotification(Dictionary userInfo,
                           std::function<void(notifications::PresentationOptions)> done = {},
                           std::string identifier = {});
  // The user's response to a notification with this action identifier.
  void respondToNotification(Dictionary userInfo, std::string actionIdentifier,
                             std::function<void()> done = {}, std::string identifier = {});
  // A remote notification handed to the application delegate; `done` receives the fetch result.
  void deliverRemoteNotification(Dictionary userInfo, std::function<void(int)> done = {});

  // --- Lifecycle, each carried out on the main thread later by the application object (its
  // state, its delegate's callbacks, then the notifications on the default center) ---
  void transition(LifecycleEvent event);
  void becomeActive() { transition(LifecycleEvent::didBecomeActive); }
  void resignActive() { transition(LifecycleEvent::willResignActive); }
  void enterBackground() { transition(LifecycleEvent::didEnterBackground); }
  void terminate() { transition(LifecycleEvent::willTerminate); }

  // One instruction as data, for drivers outside the process. "do" names the instruction:
  //   {"do": "authorization", "answer": "grant" | "refuse" | "fail", "domain", "code", "message"}
  //   {"do": "settings", "status": 0...4}
  //   {"do": "registration", "token": "<hex>"} or {"do": "registration", "domain", "code", ...}
  //   {"do": "badgeCountFailure", "domain", "code", "message"}  (no "domain": succeed again)
  //   {"do": "present", "userInfo": {...}}
  //   {"do": "respond", "userInfo": {...}, "action": "<id>" | "default" | "dismiss"}
  //   {"do": "remoteNotification", "userInfo": {...}}
  //   {"do": "lifecycle", "event": "active" | "resign" | "background" | "terminate"}
  //   {"do": "state"}: answers the recorded state.
  //   {"do": "reset"}
  // Answers a dictionary ({"ok": true} or the state); throws an Error for a bad instruction.
  Dictionary perform(const Dictionary& instruction);

  // Used by the platform's own objects.
  void answerAuthorization(notifications::AuthorizationOptions options,
                           std::function<void(bool, std::optional<Error>)> completion);
  void answerRemoteRegistration();
  std::optional<Error> answerBadgeCount(std::int64_t count);

 private:
  SystemControl() = default;

  mutable std::mutex mutex_;
  AuthorizationAnswer authorizationAnswer_;
  notifications::AuthorizationStatus status_ = notifications::AuthorizationStatus::notDetermined;
  std::vector<notifications::AuthorizationOptions> authorizationRequests_;
  std::optional<Error> badgeCountError_;
  std::int64_t badgeNumber_ = 0;
  Data deviceToken_ = defaultDeviceToken();
  std::optional<Error> registrationError_;
  int registrations_ = 0;
};

}  // namespace platform
