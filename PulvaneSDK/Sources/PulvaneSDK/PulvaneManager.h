// The push SDK's single orchestrator, reached through `PulvaneManager::shared()`: configuration,
// the notification permission and device token, registration with the push service, device
// updates, delivered/clicked/opened notifications, queries, the badge, the gateway connection and
// the application's lifecycle.
//
//   auto manager = PulvaneManager::shared();
//   manager->setDelegate(myDelegate);  // a runtime object answering PulvaneDelegate selectors
//   manager->configure("app-id", "app-key", "");
//   manager->registerForPushNotifications([](auto token, auto error) { ... });
//
// Threads: any thread may call any operation. Failures found before work starts (not configured,
// a token request already pending, the REST client's early failures) complete at once on the
// calling thread; every other completion and delegate call runs on the main thread, except the
// badge-count completion on systems 17 and later, which runs where the notification center
// answers. The notification handlers run on their caller's thread.
//
// Every operation is also reachable by selector through the object runtime (class
// "PulvaneManager"), with platform objects in place of the direct types; errors cross selector
// boundaries as error objects ("PulvaneSDK.PulvaneError" for the SDK's own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "PulvaneSDK/PulvaneConfig.h"
#include "PulvaneSDK/PulvaneDevice.h"
#include "PulvaneSDK/PulvaneError.h"
#include "PulvaneSDK/PulvaneWebSocketConnection.h"
#include "platform/ObjectRuntime.h"
#include "platform/UserNotifications.h"
#include "platform/Value.h"

namespace pulvane {

class PulvaneNetworking;
class PulvaneStorage;
class PulvaneStatistics;

// Whether the SDK installs its notification-center proxy and records delivery events itself.
enum class PulvaneNotificationManagementMode : std::int64_t { active = 0, passive = 1 };
// 0 and 1 only.
std::optional<PulvaneNotificationManagementMode> managementModeFromNumber(std::int64_t number);
// "active" or "passive".
std::string_view managementModeName(PulvaneNotificationManagementMode mode);

// The delegate interface: selectors of a runtime object, each taking the manager first. The
// required ones are sent without asking; the optional ones only when the delegate responds.
namespace PulvaneDelegate {
inline constexpr std::string_view didRegisterWithToken = "pulvane:didRegisterWithToken:";
inline constexpr std::string_view didReceiveNotification = "pulvane:didReceiveNotification:";
inline constexpr std::string_view didFailWithError = "pulvane:didFailWithError:";
// Optional:
inline constexpr std::string_view didUpdateDeviceInfo = "pulvaneDidUpdateDeviceInfo:";
inline constexpr std::string_view didChangePermissionStatus = "pulvane:didChangePermissionStatus:";
inline constexpr std::string_view didClickNotification = "pulvane:didClickNotification:";
inline constexpr std::string_view didOpenNotification = "pulvane:didOpenNotification:";
inline constexpr std::string_view gatewayDidOpen = "pulvaneGatewayDidOpen:";
inline constexpr std::string_view gatewayDidClose = "pulvane:gatewayDidCloseWithCode:reason:";
inline constexpr std::string_view gatewayDidFail = "pulvane:gatewayDidFailWithError:";
}  // namespace PulvaneDelegate

// The error form of selector callers and delegates: a PulvaneError as its boundary error object,
// a system error unchanged.
platform::Error toPlatformError(const AnyError& error);

class PulvaneManager : public platform::objc::Object, public PulvaneWebSocketConnection::Listener {
 public:
  using TokenCompletion =
      std::function<void(std::optional<std::string> token, std::optional<AnyError> error)>;
  using DeviceIdCompletion =
      std::function<void(std::optional<std::string> deviceId, std::optional<AnyError> error)>;
  using BadgeCompletion = std::function<void(std::optional<platform::Error> error)>;
  using PermissionCompletion =
      std::function<void(platform::notifications::AuthorizationStatus status)>;

  // Hours between automatic device-information updates.
  static constexpr double kDeviceUpdateIntervalHours = 24;

  // The one manager of the process, created on first use from any thread and never released.
  static std::shared_ptr<PulvaneManager> shared();
  // A separate manager with the initial values (the system uses only `shared()`); it observes the
  // lifecycle notifications until it is destroyed or told of termination.
  static std::shared_ptr<PulvaneManager> make();
  static std::string_view sdkVersion() { return kPulvaneSDKVersion; }

  ~PulvaneManager() override;

  // --- Class: mode, delegate, components ---
  PulvaneNotificationManagementMode notificationManagementMode() const;
  // Stores the mode and logs it; installs and removes nothing.
  void setNotificationManagementMode(PulvaneNotificationManagementMode mode);
  // Held weakly.
  platform::objc::ObjectRef delegate() const;
  void setDelegate(const platform::objc::ObjectRef& delegate);
  // Created once, on first use, from any thread.
  const std::shared_ptr<PulvaneNetworking>& networking();
  const std::shared_ptr<PulvaneStorage>& storage();
  const std::shared_ptr<const PulvaneDevice>& deviceManager();
  PulvaneStatistics& statisticsManager();

  std::optional<PulvaneConfig> config() const;
  bool tokenAcquisitionOnly() const { return tokenAcquisitionOnly_.load(); }
  std::optional<std::string> pendingDeviceToken() const;

  // --- Configuration, token and registration flows ---
  void configure(const std::string& appId, const std::string& appKey, const std::string& baseURL);
  void configureForTokenAcquisition();
  void configure(const std::string& appId, const std::string& appKey);
  void registerForPushNotifications(TokenCompletion completion);
  void acquirePushToken(TokenCompletion completion);
  // The system's answers to the registration for remote notifications (main thread).
  void didRegisterForRemoteNotifications(const platform::Data& deviceToken);
  void didFailToRegisterForRemoteNotifications(const platform::Error& error);
  // False (the completion already told with 7001) when another token request is pending.
  bool beginTokenRequest(bool requiresServer, TokenCompletion completion);
  TokenCompletion takeRegistrationCompletion();
  // Registers a token obtained elsewhere; the vendor defaults to "apns" and is only logged.
  void registerDevice(const std::string& token, const std::optional<std::string>& vendor,
                      DeviceIdCompletion completion);
  void registerDeviceWithServer(const std::string& token);
  void updateDeviceInfo();
  void updateDeviceInfoIfNeeded();
  // Every byte as two lowercase hexadecimal digits.
  static std::string deviceTokenHexString(const platform::Data& bytes);

  // --- Notifications (always true) ---
  bool handleNotification(const platform::Dictionary& userInfo);
  bool handleNotificationClick(const platform::Dictionary& userInfo);
  bool handleNotificationOpen(const platform::Dictionary& userInfo);
  void reportStatistics();

  // --- Queries, permission, badge ---
  DeviceInfo getDeviceInfo();
  std::optional<std::string> getDeviceToken();
  std::optional<std::string> getDeviceId();
  void checkPushPermissionStatus(PermissionCompletion completion);
  void setBadgeNumber(std::int64_t number, BadgeCompletion completion = {});
  void clearBadge(BadgeCompletion completion = {});
  std::int64_t getCurrentBadgeNumber();
  void incrementBadgeNumber(std::int64_t amount, BadgeCompletion completion = {});
  void decrementBadgeNumber(std::int64_t amount, BadgeCompletion completion = {});

  // --- Gateway and lifecycle ---
  void connectGateway(const std::string& token);
  void connectWebSocket();
  void disconnectWebSocket();
  // The current gateway connection, if any.
  std::shared_ptr<PulvaneWebSocketConnection> wsConnection() const;
  void applicationDidBecomeActive();
  void applicationWillResignActive();
  void applicationWillTerminate();

  // --- Automatic notification tracking (the notification-center proxy) ---
  void enableAutomaticNotificationTracking();
  void disableAutomaticNotificationTracking();

  // The gateway connection's listener operations, on the main queue.
  void gatewayDidOpen() override;
  void gatewayDidClose(std::int64_t code, const std::optional<std::string>& reason) override;
  void gatewayDidFail(const platform::Error& error) override;

 private:
  PulvaneManager();
  std::shared_ptr<PulvaneManager> self();
  void setupLifecycleObservers();
  // Asks for alert, sound and badge; the answer goes to handlePermissionResult on the main queue.
  void requestPermission();
  void handlePermissionResult(bool granted, const std::optional<platform::Error>& error);
  void handleRegistrationResult(std::optional<std::string> deviceId,
                                std::optional<PulvaneError> error, const std::string& token);
  void finishExternalRegistration(std::optional<std::string> deviceId,
                                  std::optional<PulvaneError> error, const std::string& vendor,
                                  const std::string& token, const DeviceIdCompletion& completion);
  void handleDeviceInfoUpdateResult(std::optional<PulvaneError> error);
  void configureWith(const std::string& appId, const std::string& appKey,
                     const std::string& baseURL);
  // Delegate calls: required ones always, optional ones when the delegate responds.
  void tellDelegate(std::string_view selector, platform::objc::Arguments arguments, bool optional);
  std::shared_ptr<const PulvaneConfig> currentConfig() const;

  std::atomic<bool> tokenAcquisitionOnly_{false};
  std::atomic<PulvaneNotificationManagementMode> notificationManagementMode_{
      PulvaneNotificationManagementMode::active};
  platform::objc::WeakReference delegate_;

  std::once_flag networkingOnce_, storageOnce_, deviceOnce_;
  std::shared_ptr<PulvaneNetworking> networking_;
  std::shared_ptr<PulvaneStorage> storage_;
  std::shared_ptr<const PulvaneDevice> deviceManager_;

  // Read by several threads: the configuration, the pending token and the gateway connection.
  // `tokenAcquisitionOnly_` is written only under it too, together with the configuration, so
  // that no reader finds a manager configured and token-only at once. Held for no call out.
  mutable std::mutex stateMutex_;
  std::shared_ptr<const PulvaneConfig> config_;
  std::optional<std::string> pendingDeviceToken_;
  std::shared_ptr<PulvaneWebSocketConnection> wsConnection_;

  // Guards exactly the pending token request and the server flag; held for no call out.
  std::mutex tokenRequestLock_;
  // Set while a token request is pending, also one without a completion: it holds the slot.
  std::optional<TokenCompletion> registrationCompletion_;
  bool currentRegistrationRequiresServer_ = true;

  bool observesLifecycle_ = false;
};

}  // namespace pulvane
