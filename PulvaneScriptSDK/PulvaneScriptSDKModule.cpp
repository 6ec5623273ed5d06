/*
 * Bridges PulvaneManager to scripts. definition() declares the module's events and functions: each
 * function calls PulvaneManager::shared() and either returns a value or settles its promise, and
 * onCreate makes this module the manager's delegate. The manager calls back through delegate
 * selectors, which registerModuleClass maps once onto the const member methods. Those methods turn
 * tokens, notifications, gateway changes and errors into maps and send them as events. The static
 * helpers build the maps and texts, so event payloads and promise results share one shape: vendor
 * "apns", a missing device id as empty text, and missing or non-text fields as null.
 */
#include "PulvaneScriptSDKModule.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "PulvaneSDK/PulvaneError.h"
#include "PulvaneSDK/PulvaneManager.h"
#include "platform/Json.h"
#include "platform/UnifiedLog.h"

namespace pulvane {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using platform::objc::Any;
using platform::objc::Arguments;
using platform::objc::Object;
using platform::script::Argument;
using platform::script::Promise;
using namespace std::string_view_literals;

// This is the only vendor the module reports; every token, registration and notification map
// carries it.
constexpr std::string_view kVendorAPNs = "apns";

// A map with text keys only: what the payload readers accept as a map.
const Dictionary* textKeyedMap(const Value* value) {
  const Dictionary* map = value ? value->asDictionary() : nullptr;
  if (!map) return nullptr;
  // One non-text key is enough to reject the whole map, so a map with a numeric key is treated as
  // no map at all, just like a missing value or a non-map.
  const bool textKeys = std::all_of(map->begin(), map->end(),
                                    [](const Dictionary::Entry& e) { return e.first.isString(); });
  return textKeys ? map : nullptr;
}

Value textOrNull(const Value* value) {
  // Text passes through unchanged; a missing value or any non-text value, numbers included,
  // becomes null.
  return value && value->isString() ? *value : Value();
}

// A user-information value as text: text unchanged, anything else as JSON text, so that numbers
// read as their digits and nested maps and lists can be read back whole by scripts.
std::string describedValue(const Value& value) {
  if (const auto* text = value.asString()) return *text;
  return platform::serializeJson(value);
}

std::string lowercasedASCII(std::string_view text) {
  std::string lowered(text);
  // Only A to Z are lowered, and every other byte is kept, so the result never depends on the
  // locale. The unsigned char parameter keeps bytes above 127 from arriving as negative values.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lowered;
}

// The host-relay and auto-clear switches: accepted, and nothing on this system to switch.
Value ignoreSwitch(const Array&) {
  return Value();
}

std::optional<PulvaneNotificationManagementMode> managementModeNamed(std::string_view mode) {
  // Case is ignored, so "Active" and "PASSIVE" are accepted. Any other text gives no mode, and the
  // caller then throws managementModeError.
  const std::string lowered = lowercasedASCII(mode);
  if (lowered == "active") return PulvaneNotificationManagementMode::active;
  if (lowered == "passive") return PulvaneNotificationManagementMode::passive;
  return std::nullopt;
}

Value optionalText(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

// Settles a promise from a token request's completion: "register" and "acquireToken".
PulvaneManager::TokenCompletion settleTokenRequest(Promise promise, std::string_view code,
                                                   bool withDeviceId) {
  // The code is copied into an owned string because the completion can run after the caller's view
  // of it has gone.
  return [promise, code = std::string(code), withDeviceId](std::optional<std::string> token,
                                                           std::optional<AnyError> error) {
    // An error takes precedence over a token, and a completion with neither still rejects, so no
    // branch leaves the promise unsettled.
    if (error) {
      promise.reject(code, localizedDescription(*error));
    } else if (!token) {
      promise.reject(code, "Unknown failure: no token returned");
    } else if (withDeviceId) {
      // The device id is read from the manager when the completion runs, not when the request
      // began; if there is none yet it is sent as empty text.
      promise.resolve(
          PulvaneScriptSDKModule::registrationMap(*token, PulvaneManager::shared()->getDeviceId()));
    } else {
      // acquireToken resolves with the token and vendor only, without a device id.
      promise.resolve(Dictionary{{"token", *token}, {"vendor", kVendorAPNs}});
    }
  };
}

PulvaneManager::BadgeCompletion settleBadgeChange(Promise promise) {
  // Any error rejects with E_BADGE and the error's description; success resolves with true.
  return [promise](std::optional<platform::Error> error) {
    if (error) {
      promise.reject("E_BADGE", error->localizedDescription());
    } else {
      promise.resolve(true);
    }
  };
}

const PulvaneScriptSDKModule& moduleOf(const Object& self) {
  const auto* module = dynamic_cast<const PulvaneScriptSDKModule*>(&self);
  // A receiver of another class raises the runtime's bad-arguments error instead of being used as
  // a module.
  if (!module) {
    throw platform::objc::Runtime::badArguments(self.className() +
                                                " is not a PulvaneScriptSDKModule");
  }
  return *module;
}

const platform::Error& errorArgument(const Any& argument) {
  const platform::Error* error = argument.error();
  // A missing error object raises a bad-arguments error to the runtime caller before any event is
  // sent.
  if (!error) throw platform::objc::Runtime::badArguments("expects an error object");
  return *error;
}

void registerModuleClass() {
  static std::once_flag once;
  // This runs once, on the first construction. Each entry maps a PulvaneDelegate selector onto a
  // const member method; argument 0 is the calling manager and the payload starts at argument 1.
  std::call_once(once, [] {
    platform::objc::ClassBuilder("PulvaneScriptSDKModule")
        .method(std::string(PulvaneDelegate::didRegisterWithToken),
                [](Object& self, const Arguments& arguments) -> Any {
                  // The cast yields null when argument 0 is not a PulvaneManager, and
                  // didRegisterWithToken then sends an empty device id.
                  auto manager = std::dynamic_pointer_cast<PulvaneManager>(arguments[0].object());
                  moduleOf(self).didRegisterWithToken(manager.get(), arguments[1].string());
                  return {};
                })
        .method(std::string(PulvaneDelegate::didReceiveNotification),
                [](Object& self, const Arguments& arguments) -> Any {
                  moduleOf(self).didReceiveNotification(arguments[1].dictionary());
                  return {};
                })
        .method(std::string(PulvaneDelegate::didFailWithError),
                [](Object& self, const Arguments& arguments) -> Any {
                  moduleOf(self).didFailWithError(errorArgument(arguments[1]));
                  return {};
                })
        .method(std::string(PulvaneDelegate::didClickNotification),
                [](Object& self, const Arguments& arguments) -> Any {
                  moduleOf(self).didClickNotification(arguments[1].dictionary());
                  return {};
                })
        .method(std::string(PulvaneDelegate::didOpenNotification),
                [](Object& self, const Arguments& arguments) -> Any {
                  moduleOf(self).didOpenNotification(arguments[1].dictionary());
                  return {};
                })
        .method(std::string(PulvaneDelegate::gatewayDidOpen),
                [](Object& self, const Arguments&) -> Any {
                  moduleOf(self).gatewayDidOpen();
                  return {};
                })
        .method(std::string(PulvaneDelegate::gatewayDidClose),
                [](Object& self, const Arguments& arguments) -> Any {
                  // Argument 1 is the close code and argument 2 an optional reason, which
                  // gatewayClosedMap leaves out when it is absent.
                  moduleOf(self).gatewayDidClose(arguments[1].integer(),
                                                 arguments[2].optionalString());
                  return {};
                })
        .method(std::string(PulvaneDelegate::gatewayDidFail),
                [](Object& self, const Arguments& arguments) -> Any {
                  moduleOf(self).gatewayDidFail(errorArgument(arguments[1]));
                  return {};
                })
        .registerClass();
  });
}

}  // namespace

PulvaneScriptSDKModule::PulvaneScriptSDKModule() : Object("PulvaneScriptSDKModule") {
  registerModuleClass();
}

platform::script::ModuleDefinition PulvaneScriptSDKModule::definition() {
  // The event names are copied into owned strings for the definition.
  std::vector<std::string> events(kEventNames.begin(), kEventNames.end());
  return platform::script::ModuleDefinition(std::string(kScriptName))
      .events(std::move(events))
      // The manager holds its delegate weakly: the host's release of the module ends the events.
      .onCreate([this] { PulvaneManager::shared()->setDelegate(Object::shared_from_this()); })
      .syncFunction("configure", {Argument::dictionary()},
                    [](const Array& arguments) -> Value {
                      // Argument 0 is declared as a dictionary, and this dereference assumes it is
                      // one.
                      const Dictionary& options = *arguments[0].asDictionary();
                      const Value* appId = options.find("appId"sv);
                      const Value* appKey = options.find("appKey"sv);
                      // Both keys must be present and hold text. A missing key or a number throws
                      // configureError (code -1) before the manager is touched.
                      if (!appId || !appId->isString() || !appKey || !appKey->isString()) {
                        throw configureError();
                      }
                      const Value* baseURL = options.find("baseURL"sv);
                      auto manager = PulvaneManager::shared();
                      manager->configure(
                          *appId->asString(), *appKey->asString(),
                          baseURL && baseURL->isString() ? *baseURL->asString() : std::string());
                      // Configuring always turns automatic tracking on;
                      // setNotificationManagementMode can turn it off later.
                      manager->enableAutomaticNotificationTracking();
                      return Value();
                    })
      .syncFunction("configureLocal", {},
                    [](const Array&) -> Value {
                      PulvaneManager::shared()->configureForTokenAcquisition();
                      return Value();
                    })
      .asyncFunction("register", {},
                     [](const Array&, Promise promise) {
                       PulvaneManager::shared()->registerForPushNotifications(
                           settleTokenRequest(std::move(promise), "E_REGISTER", true));
                     })
      .asyncFunction("acquireToken", {},
                     [](const Array&, Promise promise) {
                       PulvaneManager::shared()->acquirePushToken(
                           settleTokenRequest(std::move(promise), "E_ACQUIRE_TOKEN", false));
                     })
      .asyncFunction(
          "registerWithToken", {Argument::string(), Argument::string()},
          [](const Array& arguments, Promise promise) {
            // The vendor is matched after ASCII lowering and passed on lowered. An unknown vendor
            // rejects with E_INVALID_VENDOR and no request is made.
            const auto vendor = acceptedVendor(*arguments[1].asString());
            if (!vendor) {
              promise.reject("E_INVALID_VENDOR", invalidVendorMessage());
              return;
            }
            PulvaneManager::shared()->registerDevice(
                *arguments[0].asString(), vendor,
                [promise](std::optional<std::string> deviceId, std::optional<AnyError> error) {
                  if (error) {
                    promise.reject("E_REGISTER", localizedDescription(*error));
                  } else {
                    // A success without a device id resolves with empty text rather than null.
                    promise.resolve(Dictionary{{"deviceId", deviceId.value_or("")}});
                  }
                });
          })
      .asyncValueFunction("getDeviceToken", {},
                          [](const Array&) -> Value {
                            return optionalText(PulvaneManager::shared()->getDeviceToken());
                          })
      .asyncValueFunction("getDeviceId", {},
                          [](const Array&) -> Value {
                            return optionalText(PulvaneManager::shared()->getDeviceId());
                          })
      .asyncValueFunction("getDeviceInfo", {},
                          [](const Array&) -> Value {
                            return deviceInfoMap(PulvaneManager::shared()->getDeviceInfo());
                          })
      .asyncFunction("updateDeviceInfo", {},
                     [](const Array&, Promise promise) {
                       // The promise resolves as soon as the manager call returns; it neither
                       // waits for nor reports any outcome of the update.
                       PulvaneManager::shared()->updateDeviceInfo();
                       promise.resolve();
                     })
      .asyncFunction("reportStatistics", {},
                     [](const Array&, Promise promise) {
                       // As with updateDeviceInfo, resolving only means the report was requested,
                       // not that any event was delivered.
                       PulvaneManager::shared()->reportStatistics();
                       promise.resolve();
                     })
      .asyncFunction(
          "checkPermissionStatus", {},
          [](const Array&, Promise promise) {
            PulvaneManager::shared()->checkPushPermissionStatus(
                [promise](platform::notifications::AuthorizationStatus status) {
                  // The status is passed as its integer value and mapped to text by
                  // permissionStatusText.
                  promise.resolve(permissionStatusText(static_cast<std::int64_t>(status)));
                });
          })
      .asyncFunction("setBadge", {Argument::integer()},
                     [](const Array& arguments, Promise promise) {
                       const std::int64_t count = *arguments[0].asInt64();
                       // Negative counts reject here, before the manager is asked; zero is
                       // accepted.
                       if (count < 0) {
                         promise.reject("E_BADGE", "badge count must be >= 0");
                         return;
                       }
                       PulvaneManager::shared()->setBadgeNumber(count, settleBadgeChange(promise));
                     })
      .asyncFunction("clearBadge", {},
                     [](const Array&, Promise promise) {
                       PulvaneManager::shared()->clearBadge(settleBadgeChange(promise));
                     })
      .asyncValueFunction(
          "getBadge", {},
          [](const Array&) -> Value { return PulvaneManager::shared()->getCurrentBadgeNumber(); })
      .syncFunction("setNotificationManagementMode", {Argument::string()},
                    [](const Array& arguments) -> Value {
                      const auto mode = managementModeNamed(*arguments[0].asString());
                      if (!mode) throw managementModeError();
                      auto manager = PulvaneManager::shared();
                      manager->setNotificationManagementMode(*mode);
                      // Active mode turns automatic tracking on and passive mode turns it off, so
                      // this function always changes the mode and tracking together.
                      if (*mode == PulvaneNotificationManagementMode::active) {
                        manager->enableAutomaticNotificationTracking();
                      } else {
                        manager->disableAutomaticNotificationTracking();
                      }
                      return Value();
                    })
      .syncFunction("setHostNotificationRelayEnabled", {Argument::boolean()}, ignoreSwitch)
      .syncFunction("setNotificationDisplayEnabled", {Argument::boolean()},
                    [](const Array& arguments) -> Value {
                      // This only writes a console line naming the flag's value; nothing else
                      // changes.
                      platform::consoleLog(
                          "[" + std::string(kScriptName) + "] setNotificationDisplayEnabled(" +
                          (*arguments[0].asBool() ? "true" : "false") + ") is a no-op on iOS");
                      return Value();
                    })
      .syncFunction("setAutoClearBadgeEnabled", {Argument::boolean()}, ignoreSwitch)
      .asyncFunction("connectGateway", {},
                     [](const Array&, Promise promise) {
                       auto manager = PulvaneManager::shared();
                       const auto token = manager->getDeviceToken();
                       // An absent or empty token rejects with E_GATEWAY, so no connection is
                       // requested while no token is known.
                       if (!token || token->empty()) {
                         promise.reject("E_GATEWAY",
                                        "device token is required before connecting gateway");
                         return;
                       }
                       manager->connectWebSocket();
                       // The promise resolves right after the manager is asked to connect. The
                       // gateway's opening, closing or failure reach scripts only as the
                       // onGatewayOpen, onGatewayClosed and onGatewayError events.
                       promise.resolve();
                     })
      .asyncFunction("disconnectGateway", {}, [](const Array&, Promise promise) {
        PulvaneManager::shared()->disconnectWebSocket();
        promise.resolve();
      });
}

void PulvaneScriptSDKModule::didRegisterWithToken(PulvaneManager* manager,
                                                  const std::string& token) const {
  // Without a manager, the device id is sent as empty text.
  sendEvent("onRegister", registrationMap(token, manager ? manager->getDeviceId() : std::nullopt));
}

void PulvaneScriptSDKModule::didFailWithError(const platform::Error& error) const {
  sendErrorEvent(error, "E_REGISTER", "onRegisterError");
}

void PulvaneScriptSDKModule::didReceiveNotification(const Dictionary& userInfo) const {
  sendEvent("onMessage", notificationMap(userInfo));
}

void PulvaneScriptSDKModule::didClickNotification(const Dictionary& userInfo) const {
  sendEvent("onNotificationClick", notificationMap(userInfo));
}

void PulvaneScriptSDKModule::didOpenNotification(const Dictionary& userInfo) const {
  sendEvent("onNotificationOpen", notificationMap(userInfo));
}

void PulvaneScriptSDKModule::gatewayDidOpen() const {
  sendEvent("onGatewayOpen", Dictionary{{"connected", true}});
}

void PulvaneScriptSDKModule::gatewayDidClose(std::int64_t code,
                                             const std::optional<std::string>& reason) const {
  sendGatewayClosed(code, reason);
}

void PulvaneScriptSDKModule::gatewayDidFail(const platform::Error& error) const {
  sendErrorEvent(error, "E_GATEWAY", "onGatewayError");
}

Dictionary PulvaneScriptSDKModule::notificationMap(const Dictionary& userInfo) {
  Dictionary data;
  Value title;
  Value body;
  // Entries with non-text keys are skipped. An "aps" map that holds an "alert" map supplies the
  // title and body and is left out of data. Any other "aps" value, for example one whose alert is
  // plain text, is kept in data as JSON text.
  for (const auto& [key, value] : userInfo) {
    const auto* name = key.asString();
    if (!name) continue;
    if (*name == "aps") {
      const Dictionary* aps = textKeyedMap(&value);
      if (const Dictionary* alert = aps ? textKeyedMap(aps->find("alert"sv)) : nullptr) {
        // A missing or non-text title or body becomes null.
        title = textOrNull(alert->find("title"sv));
        body = textOrNull(alert->find("body"sv));
        continue;
      }
    }
    data.set(*name, describedValue(value));
  }
  // messageId comes from the raw user information, and "apns-id" stays in data as well. The push
  // log id and dedup key are read from data, where every value is already text, so a push_log_id
  // of 42 arrives as the text "42".
  const Value messageId = textOrNull(userInfo.find("apns-id"sv));
  const Value pushLogId = textOrNull(data.find("push_log_id"sv));
  const Value dedupKey = textOrNull(data.find("dedup_key"sv));
  return Dictionary{{"vendor", kVendorAPNs},   {"title", std::move(title)},
                    {"body", std::move(body)}, {"messageId", messageId},
                    {"pushLogId", pushLogId},  {"dedupKey", dedupKey},
                    {"data", std::move(data)}};
}

Dictionary PulvaneScriptSDKModule::deviceInfoMap(const DeviceInfo& info) {
  // Each DeviceInfo field is copied under its own name.
  return Dictionary{{"platform", info.platform},
                    {"channel", info.channel},
                    {"pushEnvironment", info.pushEnvironment},
                    {"bundleId", info.bundleId},
                    {"brand", info.brand},
                    {"model", info.model},
                    {"systemVersion", info.systemVersion},
                    {"appVersion", info.appVersion},
                    {"userAgent", info.userAgent}};
}

Dictionary PulvaneScriptSDKModule::registrationMap(const std::string& token,
                                                   const std::optional<std::string>& deviceId) {
  // A missing device id becomes empty text, never null, so scripts always receive a string for it.
  return Dictionary{{"token", token}, {"deviceId", deviceId.value_or("")}, {"vendor", kVendorAPNs}};
}

Dictionary PulvaneScriptSDKModule::gatewayClosedMap(std::int64_t code,
                                                    const std::optional<std::string>& reason) {
  // The code is always present; the reason key exists only when a reason was given.
  Dictionary payload{{"code", code}};
  if (reason) payload.set("reason", *reason);
  return payload;
}

Dictionary PulvaneScriptSDKModule::errorMap(const platform::Error& error, std::string_view code) {
  // The code names the failing operation, for example E_REGISTER or E_GATEWAY, and the message
  // comes from the error itself.
  return Dictionary{{"code", code}, {"message", error.localizedDescription()}};
}

std::optional<std::string> PulvaneScriptSDKModule::acceptedVendor(std::string_view vendor) {
  // The input is matched after ASCII lowering and returned in its lowered form, so the manager
  // always receives a lowered vendor.
  std::string lowered = lowercasedASCII(vendor);
  if (std::find(acceptedVendors.begin(), acceptedVendors.end(), lowered) == acceptedVendors.end()) {
    return std::nullopt;
  }
  return lowered;
}

std::string PulvaneScriptSDKModule::invalidVendorMessage() {
  std::vector<std::string_view> sorted(acceptedVendors.begin(), acceptedVendors.end());
  // The sorted copy lists the vendors alphabetically, whatever their order in acceptedVendors. For
  // example, with the entries "b" and "a" the message reads "vendor must be one of: a, b".
  std::sort(sorted.begin(), sorted.end());
  std::string message = "vendor must be one of: ";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) message += ", ";
    message += sorted[i];
  }
  return message;
}

std::string_view PulvaneScriptSDKModule::permissionStatusText(std::int64_t status) {
  static constexpr std::array<std::string_view, 5> kTexts = {
      "notDetermined", "denied", "authorized", "provisional", "ephemeral"};
  // The index is the authorization status's integer value, from 0 (notDetermined) to 4
  // (ephemeral). A negative value or one of 5 or more, such as 7, gives "unknown".
  if (status < 0 || status >= static_cast<std::int64_t>(kTexts.size())) return "unknown";
  return kTexts[static_cast<std::size_t>(status)];
}

platform::Error PulvaneScriptSDKModule::configureError() {
  // The domain is the script module's name, and the codes -1 and -2 tell a configure failure apart
  // from a management-mode failure.
  return platform::Error::withDescription(std::string(kScriptName), -1,
                                          "configure requires appId + appKey");
}

platform::Error PulvaneScriptSDKModule::managementModeError() {
  return platform::Error::withDescription(std::string(kScriptName), -2,
                                          "mode must be 'active' or 'passive'");
}

void PulvaneScriptSDKModule::sendGatewayClosed(std::int64_t code,
                                               const std::optional<std::string>& reason) const {
  sendEvent("onGatewayClosed", gatewayClosedMap(code, reason));
}

void PulvaneScriptSDKModule::sendErrorEvent(const platform::Error& error, std::string_view code,
                                            std::string_view event) const {
  // The event name and the error code are chosen separately: registration failures send
  // onRegisterError with E_REGISTER, and gateway failures send onGatewayError with E_GATEWAY.
  sendEvent(event, errorMap(error, code));
}

}  // namespace pulvane
