/*
 * Simulates the system side of notifications, remote registration, badge counts and app lifecycle,
 * keeping configurable answers and counters in a mutex-protected shared instance. Setters store
 * the next answer; the answer methods record the request, read that state under the lock and then
 * deliver results asynchronously, on the global queue for authorization and on the main queue for
 * delegate and notification-center calls. perform decodes dictionary instructions into those same
 * calls, reports state on request, and reset restores the defaults.
 */
#include "platform/SystemControl.h"

#include <charconv>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UUID.h"
#include "platform/ui/Application.h"

namespace platform {

using notifications::AuthorizationOptions;
using notifications::AuthorizationStatus;
using notifications::NotificationResponse;
using notifications::PresentationOptions;
using notifications::UserNotification;
using notifications::UserNotificationCenter;

SystemControl& SystemControl::shared() {
  static SystemControl& control = *new SystemControl;  // used until the process ends
  return control;
}

void SystemControl::reset() {
  std::lock_guard lock(mutex_);
  // Defaults: grant, notDetermined, no recorded requests, no errors, badge 0, the fixed default
  // token and zero registrations.
  authorizationAnswer_ = AuthorizationAnswer::grant();
  status_ = AuthorizationStatus::notDetermined;
  authorizationRequests_.clear();
  badgeCountError_.reset();
  badgeNumber_ = 0;
  deviceToken_ = defaultDeviceToken();
  registrationError_.reset();
  registrations_ = 0;
}

void SystemControl::setAuthorizationAnswer(AuthorizationAnswer answer) {
  std::lock_guard lock(mutex_);
  authorizationAnswer_ = std::move(answer);
}

void SystemControl::setAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

AuthorizationStatus SystemControl::authorizationStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::vector<AuthorizationOptions> SystemControl::authorizationRequests() const {
  std::lock_guard lock(mutex_);
  return authorizationRequests_;
}

void SystemControl::setBadgeCountError(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  badgeCountError_ = std::move(error);
}

std::int64_t SystemControl::badgeNumber() const {
  std::lock_guard lock(mutex_);
  return badgeNumber_;
}

void SystemControl::setBadgeNumber(std::int64_t number) {
  std::lock_guard lock(mutex_);
  badgeNumber_ = number;
}

void SystemControl::setRemoteRegistrationAnswer(Data deviceToken, std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  // The token is stored even alongside an error; answerRemoteRegistration then reports only the
  // error.
  deviceToken_ = std::move(deviceToken);
  registrationError_ = std::move(error);
}

Data SystemControl::defaultDeviceToken() {
  Data token(32);
  // 32 bytes counting up from 0xA0 to 0xBF.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
  return token;
}

int SystemControl::remoteRegistrationCount() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

void SystemControl::answerAuthorization(
    AuthorizationOptions options, std::function<void(bool, std::optional<Error>)> completion) {
  // Refuse leaves granted false and sets denied; fail changes neither granted nor the status and
  // passes on the stored error.
  bool granted = false;
  std::optional<Error> error;
  {
    std::lock_guard lock(mutex_);
    // Every request is recorded whatever the answer, and perform's "state" reports the list back.
    authorizationRequests_.push_back(options);
    switch (authorizationAnswer_.kind) {
      case AuthorizationAnswer::Kind::grant:
        granted = true;
        status_ = AuthorizationStatus::authorized;
        break;
      case AuthorizationAnswer::Kind::refuse:
        status_ = AuthorizationStatus::denied;
        break;
      case AuthorizationAnswer::Kind::fail:
        error = authorizationAnswer_.error;
        break;
    }
  }
  // The system answers on a thread of its own.
  dispatch::Queue::global().async([completion = std::move(completion), granted, error] {
    if (completion) completion(granted, error);
  });
}

void SystemControl::answerRemoteRegistration() {
  Data token;
  std::optional<Error> error;
  {
    std::lock_guard lock(mutex_);
    // The count rises when the answer is taken, before any delegate sees it.
    ++registrations_;
    token = deviceToken_;
    error = registrationError_;
  }
  dispatch::Queue::main().async([token = std::move(token), error] {
    auto& application = ui::Application::shared();
    auto delegate = application.delegate();
    // With no delegate the answer is dropped, though the registration was already counted.
    if (!delegate) return;
    if (error) {
      delegate->didFailToRegisterForRemoteNotifications(application, *error);
    } else {
      delegate->didRegisterForRemoteNotifications(application, token);
    }
  });
}

std::optional<Error> SystemControl::answerBadgeCount(std::int64_t count) {
  std::lock_guard lock(mutex_);
  // On a stored error the badge stays unchanged, and the error keeps failing later calls until it
  // is cleared.
  if (badgeCountError_) return badgeCountError_;
  badgeNumber_ = count;
  return std::nullopt;
}

void SystemControl::presentNotification(Dictionary userInfo,
                                        std::function<void(PresentationOptions)> done,
                                        std::string identifier) {
  // An empty identifier gets a random UUID, so calls without one produce distinct notifications.
  if (identifier.empty()) identifier = UUID::random().uuidString();
  // The date is taken when this is called, not when the main queue runs the delivery.
  auto notification = std::make_shared<const UserNotification>(std::move(identifier),
                                                               std::move(userInfo), currentDate());
  dispatch::Queue::main().async([notification, done = std::move(done)] {
    UserNotificationCenter::current()->presentNotification(notification, done);
  });
}

void SystemControl::respondToNotification(Dictionary userInfo, std::string actionIdentifier,
                                          std::function<void()> done, std::string identifier) {
  if (identifier.empty()) identifier = UUID::random().uuidString();
  auto notification = std::make_shared<const UserNotification>(std::move(identifier),
                                                               std::move(userInfo), currentDate());
  auto response =
      std::make_shared<const NotificationResponse>(notification, std::move(actionIdentifier));
  dispatch::Queue::main().async([response, done = std::move(done)] {
    UserNotificationCenter::current()->deliverResponse(response, done);
  });
}

void SystemControl::deliverRemoteNotification(Dictionary userInfo, std::function<void(int)> done) {
  dispatch::Queue::main().async([userInfo = std::move(userInfo), done = std::move(done)] {
    auto& application = ui::Application::shared();
    auto delegate = application.delegate();
    auto completion = [done](ui::BackgroundFetchResult result) {
      // The caller receives the fetch result as its integer value.
      if (done) done(static_cast<int>(result));
    };
    if (delegate) {
      delegate->didReceiveRemoteNotification(application, userInfo, completion);
    } else {
      // Without a delegate the caller still gets a completion, with noData.
      completion(ui::BackgroundFetchResult::noData);
    }
  });
}

void SystemControl::transition(LifecycleEvent event) {
  // Every event goes through the main queue, so state changes run after main-queue work posted
  // earlier.
  dispatch::Queue::main().async([event] {
    auto& application = ui::Application::shared();
    switch (event) {
      case LifecycleEvent::didBecomeActive:
        application.moveTo(ui::ApplicationState::active);
        break;
      case LifecycleEvent::willResignActive:
        application.moveTo(ui::ApplicationState::inactive);
        break;
      case LifecycleEvent::didEnterBackground:
        application.moveTo(ui::ApplicationState::background);
        break;
      case LifecycleEvent::willTerminate:
        application.terminate();
        break;
    }
  });
}

namespace {

const Value& member(const Dictionary& instruction, std::string_view key) {
  // Missing keys read as one shared null Value, so callers can chain asString or toInt64 without
  // checking presence.
  static const Value null;
  const Value* value = instruction.find(key);
  return value ? *value : null;
}

std::string text(const Dictionary& instruction, std::string_view key) {
  const std::string* value = member(instruction, key).asString();
  if (!value) {
    // Each failure in this file uses the "SystemControl" domain with code 1 and differs only in
    // its message.
    throw Error::withDescription("SystemControl", 1,
                                 "instruction lacks the text \"" + std::string(key) + "\"");
  }
  return *value;
}

Dictionary userInfoOf(const Dictionary& instruction) {
  const Dictionary* userInfo = member(instruction, "userInfo").asDictionary();
  return userInfo ? *userInfo : Dictionary{};
}

// An error described by "domain", "code" and "message"; nothing without a domain.
std::optional<Error> errorOf(const Dictionary& instruction) {
  const std::string* domain = member(instruction, "domain").asString();
  if (!domain) return std::nullopt;
  // A missing or non-integer code becomes 0; with no message the error is built without a
  // description.
  const auto code = member(instruction, "code").toInt64().value_or(0);
  const std::string* message = member(instruction, "message").asString();
  return message ? Error::withDescription(*domain, code, *message) : Error(*domain, code);
}

Data bytesFromHex(std::string_view hex) {
  // Each byte takes two digits: "a0ff" gives 0xA0 and 0xFF, while "abc" is rejected before any
  // parsing.
  if (hex.size() % 2 != 0) throw Error::withDescription("SystemControl", 1, "odd hex token");
  Data bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::uint8_t byte = 0;
    const char* first = hex.data() + i;
    auto [end, failure] = std::from_chars(first, first + 2, byte, 16);
    // A character that is not a hex digit makes from_chars fail or stop early, and both throw.
    if (failure != std::errc() || end != first + 2) {
      throw Error::withDescription("SystemControl", 1, "the token is not hexadecimal");
    }
    bytes.push_back(byte);
  }
  return bytes;
}

}  // namespace

Dictionary SystemControl::perform(const Dictionary& instruction) {
  // Every instruction needs a text "do"; without one it throws before any state changes.
  const std::string what = text(instruction, "do");
  if (what == "authorization") {
    const std::string answer = text(instruction, "answer");
    if (answer == "grant") {
      setAuthorizationAnswer(AuthorizationAnswer::grant());
    } else if (answer == "refuse") {
      setAuthorizationAnswer(AuthorizationAnswer::refuse());
    } else if (answer == "fail") {
      setAuthorizationAnswer(
          AuthorizationAnswer::fail(errorOf(instruction).value_or(Error("UNErrorDomain", 1))));
    } else {
      throw Error::withDescription("SystemControl", 1, "unknown answer \"" + answer + "\"");
    }
  } else if (what == "settings") {
    const auto status = member(instruction, "status").toInt64();
    // Only 0 through 4 reach the cast to AuthorizationStatus; a missing or non-integer status is
    // rejected too.
    if (!status || *status < 0 || *status > 4) {
      throw Error::withDescription("SystemControl", 1, "status must be 0...4");
    }
    setAuthorizationStatus(static_cast<AuthorizationStatus>(*status));
  } else if (what == "registration") {
    // A domain in the instruction means failure; otherwise "token" must be present as even-length
    // hex.
    if (auto error = errorOf(instruction)) {
      setRemoteRegistrationAnswer({}, error);
    } else {
      setRemoteRegistrationAnswer(bytesFromHex(text(instruction, "token")));
    }
  } else if (what == "badgeCountFailure") {
    // Without a domain this clears the badge error, since errorOf then returns none.
    setBadgeCountError(errorOf(instruction));
  } else if (what == "present") {
    presentNotification(userInfoOf(instruction));
  } else if (what == "respond") {
    std::string action = text(instruction, "action");
    // "default" and "dismiss" map to the framework identifiers; any other text passes through as a
    // custom action.
    if (action == "default")
      action = std::string(notifications::UNNotificationDefaultActionIdentifier);
    if (action == "dismiss")
      action = std::string(notifications::UNNotificationDismissActionIdentifier);
    respondToNotification(userInfoOf(instruction), std::move(action));
  } else if (what == "remoteNotification") {
    deliverRemoteNotification(userInfoOf(instruction));
  } else if (what == "lifecycle") {
    const std::string event = text(instruction, "event");
    if (event == "active") {
      becomeActive();
    } else if (event == "resign") {
      resignActive();
    } else if (event == "background") {
      enterBackground();
    } else if (event == "terminate") {
      terminate();
    } else {
      throw Error::withDescription("SystemControl", 1, "unknown event \"" + event + "\"");
    }
  } else if (what == "state") {
    // Fields are read directly under the lock rather than through the getters, which lock the same
    // non-recursive mutex and would deadlock here.
    std::lock_guard lock(mutex_);
    Array requests;
    requests.reserve(authorizationRequests_.size());
    for (auto options : authorizationRequests_) {
      requests.emplace_back(static_cast<std::int64_t>(options));
    }
    Dictionary state;
    state.set("authorizationStatus", static_cast<std::int64_t>(status_));
    state.set("authorizationRequests", std::move(requests));
    state.set("remoteRegistrations", registrations_);
    state.set("badgeCount", badgeNumber_);
    return state;
  } else if (what == "reset") {
    reset();
  } else {
    throw Error::withDescription("SystemControl", 1, "unknown instruction \"" + what + "\"");
  }
  // Every instruction except "state" answers {"ok": true}; failures throw instead of returning.
  return {{"ok", true}};
}

}  // namespace platform
