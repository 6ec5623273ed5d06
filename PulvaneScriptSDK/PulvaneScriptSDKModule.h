// The "PulvaneScriptSDK" script module: the scripts' only way into the push SDK.
//
// It keeps no state: every function asks `PulvaneManager::shared()` and turns the answer into a
// promise result, a rejection with a string code, or a thrown error (domain "PulvaneScriptSDK",
// codes -1 and -2). Its creation hook makes it the manager's delegate, so the manager's reports
// reach scripts as the module's eight events, sent from whatever thread the manager reports on.
//
//   const Push = requireNativeModule('PulvaneScriptSDK');
//   Push.addListener('onMessage', (n) => console.log(n.title, n.data));
//   Push.configure({ appId: 'app', appKey: 'key' });
//   const { token, deviceId } = await Push.register();
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PulvaneSDK/PulvaneDevice.h"
#include "platform/Error.h"
#include "platform/ObjectRuntime.h"
#include "platform/Value.h"
#include "platform/script/Module.h"

namespace pulvane {

class PulvaneManager;

// A runtime object of the class "PulvaneScriptSDKModule", so that the manager can reach its
// delegate methods by selector.
class PulvaneScriptSDKModule : public platform::script::Module, public platform::objc::Object {
 public:
  static constexpr std::string_view kScriptName = "PulvaneScriptSDK";
  // In the order the definition declares them.
  static constexpr std::array<std::string_view, 8> kEventNames = {
      "onRegister",         "onRegisterError", "onMessage",       "onNotificationClick",
      "onNotificationOpen", "onGatewayOpen",   "onGatewayClosed", "onGatewayError"};
  static constexpr std::array<std::string_view, 8> acceptedVendors = {
      "apns", "fcm", "hms", "honor", "xiaomi", "oppo", "vivo", "meizu"};

  PulvaneScriptSDKModule();

  platform::script::ModuleDefinition definition() override;

  // The delegate methods, each also reachable by its PulvaneDelegate selector; each sends one
  // event on the calling thread. The optional device-update and permission-change methods are
  // left out, so the manager sends neither.
  void didRegisterWithToken(PulvaneManager* manager, const std::string& token) const;
  void didFailWithError(const platform::Error& error) const;
  void didReceiveNotification(const platform::Dictionary& userInfo) const;
  void didClickNotification(const platform::Dictionary& userInfo) const;
  void didOpenNotification(const platform::Dictionary& userInfo) const;
  void gatewayDidOpen() const;
  void gatewayDidClose(std::int64_t code, const std::optional<std::string>& reason) const;
  void gatewayDidFail(const platform::Error& error) const;

  // Payload maps. The builders never fail: keys that are not text are skipped, values that are
  // not text are described, missing entries become null.

  // "vendor", "title", "body", "messageId", "pushLogId", "dedupKey" and "data" (text to text).
  static platform::Dictionary notificationMap(const platform::Dictionary& userInfo);
  // The nine DeviceInfo strings under their field names.
  static platform::Dictionary deviceInfoMap(const DeviceInfo& info);
  // "token", "deviceId" (empty text when none is stored) and "vendor" = "apns".
  static platform::Dictionary registrationMap(const std::string& token,
                                              const std::optional<std::string>& deviceId);
  // "code" and, when given, "reason".
  static platform::Dictionary gatewayClosedMap(std::int64_t code,
                                               const std::optional<std::string>& reason);
  // "code" and the error's localized description as "message".
  static platform::Dictionary errorMap(const platform::Error& error, std::string_view code);

  // Function helpers.

  // The vendor in lower case when it is one of `acceptedVendors`.
  static std::optional<std::string> acceptedVendor(std::string_view vendor);
  // "vendor must be one of: " and the accepted vendors in ascending order.
  static std::string invalidVendorMessage();
  // The text of a notification authorization status; "unknown" for values without one.
  static std::string_view permissionStatusText(std::int64_t status);
  // The thrown errors of "configure" (-1) and "setNotificationManagementMode" (-2).
  static platform::Error configureError();
  static platform::Error managementModeError();

  // Sends an event payload; dropped while no runtime runs the module.
  void sendGatewayClosed(std::int64_t code, const std::optional<std::string>& reason) const;
  void sendErrorEvent(const platform::Error& error, std::string_view code,
                      std::string_view event) const;
};

}  // namespace pulvane
