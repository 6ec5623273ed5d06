/*
 * Runs the push SDK's main flow: configuration, the permission request, receipt of the device
 * token, server registration and the gateway connection. It also passes notification events to
 * statistics and the delegate, keeps the app badge, and registers every operation as a runtime
 * selector. Config, pending token and connection are guarded by `stateMutex_`; the single
 * in-flight token request is guarded by `tokenRequestLock_`; mode, delegate and the token-only
 * flag are atomics. Asynchronous callbacks hold the manager weakly and come back through the
 * handle methods, which take the stored completion once and then tell the delegate. Instances must
 * come from `make()`, because `self()` and the observers need the manager to be owned by a shared
 * pointer.
 */
#include "PulvaneSDK/PulvaneManager.h"

#include <algorithm>
#include <limits>

#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneNetworking.h"
#include "PulvaneSDK/PulvaneNotification.h"
#include "PulvaneSDK/PulvaneNotificationProxy.h"
#include "PulvaneSDK/PulvaneRuntimeClasses.h"
#include "PulvaneSDK/PulvaneStatistics.h"
#include "PulvaneSDK/PulvaneStorage.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"

namespace pulvane {

using platform::objc::Any;
using platform::objc::Arguments;
using platform::objc::ObjectRef;

namespace {

// Lowercase digits: bytes 0x0A and 0xFF become "0aff".
constexpr char kHexDigits[] = "0123456789abcdef";

// The statistics component is reached the same way whether its shared instance comes as a
// reference or as a shared pointer.
template <typename T>
T& deref(T& object) {
  return object;
}
template <typename T>
T& deref(const std::shared_ptr<T>& object) {
  return *object;
}

// Badge numbers below zero become 0.
std::int64_t clampToZero(std::int64_t number) {
  return std::max<std::int64_t>(number, 0);
}

// Sums that leave the 64-bit range stop at its ends.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  // Only a positive b can overflow upward, so max + 1 stays at max and min + (-1) stays at min.
  if (__builtin_add_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  // For subtraction the direction flips: max - (-1) stops at max and min - 1 stops at min.
  if (__builtin_sub_overflow(a, b, &result)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

void registerManagerClass();

}  // namespace

// Only 0 and 1 are valid; any other number gives nullopt, which the selector form turns into a
// bad-arguments error.
std::optional<PulvaneNotificationManagementMode> managementModeFromNumber(std::int64_t number) {
  if (number == 0) return PulvaneNotificationManagementMode::active;
  if (number == 1) return PulvaneNotificationManagementMode::passive;
  return std::nullopt;
}

std::string_view managementModeName(PulvaneNotificationManagementMode mode) {
  // Any value other than passive prints as "active".
  return mode == PulvaneNotificationManagementMode::passive ? "passive" : "active";
}

platform::Error toPlatformError(const AnyError& error) {
  // SDK codes are converted with `toBoundaryError`; otherwise the platform error held in the
  // variant is returned.
  if (const auto* own = std::get_if<PulvaneError>(&error)) return toBoundaryError(*own);
  return std::get<platform::Error>(error);
}

// --- Creation ---

PulvaneManager::PulvaneManager() : Object("PulvaneManager") {}

std::shared_ptr<PulvaneManager> PulvaneManager::make() {
  // The runtime class is registered before any instance exists. Observers are added after
  // construction because `setupLifecycleObservers` needs `shared_from_this`, which is unusable
  // inside the constructor.
  registerManagerClass();
  std::shared_ptr<PulvaneManager> manager(new PulvaneManager());
  manager->setupLifecycleObservers();
  return manager;
}

std::shared_ptr<PulvaneManager> PulvaneManager::shared() {
  // The heap-held pointer is never deleted, so static destruction at exit does not destroy the
  // singleton.
  static const std::shared_ptr<PulvaneManager>* instance =
      new std::shared_ptr<PulvaneManager>(make());  // never released
  return *instance;
}

PulvaneManager::~PulvaneManager() {
  // Uses the same observer key, `this`, that `setupLifecycleObservers` registered under.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  if (wsConnection_) wsConnection_->disconnect();
}

std::shared_ptr<PulvaneManager> PulvaneManager::self() {
  // The downcast holds because `make()` created the owned object as a PulvaneManager.
  return std::static_pointer_cast<PulvaneManager>(shared_from_this());
}

PulvaneNotificationManagementMode PulvaneManager::notificationManagementMode() const {
  return notificationManagementMode_.load();
}

void PulvaneManager::setNotificationManagementMode(PulvaneNotificationManagementMode mode) {
  notificationManagementMode_.store(mode);
  PULVANE_LOG_INFO("通知管理模式设置为: " + std::string(managementModeName(mode)));
}

ObjectRef PulvaneManager::delegate() const {
  return delegate_.load();
}

void PulvaneManager::setDelegate(const ObjectRef& delegate) {
  delegate_.store(delegate);
}

const std::shared_ptr<PulvaneNetworking>& PulvaneManager::networking() {
  // Each helper is built once, even when first requested from several threads; the returned
  // reference stays valid for the manager's life.
  std::call_once(networkingOnce_, [this] { networking_ = PulvaneNetworking::make(); });
  return networking_;
}

const std::shared_ptr<PulvaneStorage>& PulvaneManager::storage() {
  std::call_once(storageOnce_, [this] { storage_ = std::make_shared<PulvaneStorage>(); });
  return storage_;
}

const std::shared_ptr<const PulvaneDevice>& PulvaneManager::deviceManager() {
  std::call_once(deviceOnce_, [this] { deviceManager_ = std::make_shared<const PulvaneDevice>(); });
  return deviceManager_;
}

PulvaneStatistics& PulvaneManager::statisticsManager() {
  // `deref` accepts either form that `PulvaneStatistics::shared()` may return.
  return deref(PulvaneStatistics::shared());
}

std::shared_ptr<const PulvaneConfig> PulvaneManager::currentConfig() const {
  std::lock_guard lock(stateMutex_);
  return config_;
}

std::optional<PulvaneConfig> PulvaneManager::config() const {
  // The copy comes from the shared snapshot, so callers do not keep the mutex.
  auto config = currentConfig();
  if (!config) return std::nullopt;
  return *config;
}

std::optional<std::string> PulvaneManager::pendingDeviceToken() const {
  std::lock_guard lock(stateMutex_);
  return pendingDeviceToken_;
}

void PulvaneManager::tellDelegate(std::string_view selector, Arguments arguments, bool optional) {
  ObjectRef delegate = this->delegate();
  if (!delegate) return;
  if (optional && !delegate->respondsToSelector(selector)) return;
  // The manager is prepended as the first argument, so every delegate selector starts with the
  // sender. Optional selectors are skipped when unimplemented; required ones are sent regardless.
  arguments.insert(arguments.begin(), Any(shared_from_this()));
  try {
    platform::objc::Runtime::send(*delegate, selector, arguments);
  } catch (const platform::Error& error) {
    // A delegate that lacks a required method: the call is lost, never the process.
    PULVANE_LOG_ERROR("delegate call failed: " + error.localizedDescription());
  }
}

// --- Configuration ---

void PulvaneManager::configureWith(const std::string& appId, const std::string& appKey,
                                   const std::string& baseURL) {
  // An empty or whitespace-only baseURL falls back to `kPulvaneDefaultBaseURL`.
  std::string trimmed(platform::text::trim(baseURL, platform::text::isWhiteSpaceOrNewline));
  if (trimmed.empty()) trimmed = std::string(kPulvaneDefaultBaseURL);
  auto config = std::make_shared<const PulvaneConfig>(appId, appKey, trimmed);
  {
    // Leaving token-only mode and publishing the config happen under the same lock that
    // `configureForTokenAcquisition` uses to enter it.
    std::lock_guard lock(stateMutex_);
    tokenAcquisitionOnly_.store(false);
    config_ = config;
  }
  // Storage, networking and statistics get the config in this order before any device update runs.
  // The device update needs both a config and a stored token.
  storage()->saveConfig(*config);
  networking()->updateConfig(*config);
  statisticsManager().configure(*config, networking());
  if (notificationManagementMode() == PulvaneNotificationManagementMode::active) {
    // Dispatched by selector through the object runtime, so it reaches whatever implementation is
    // registered for `enableAutomaticNotificationTracking`.
    platform::objc::Runtime::send(*this, "enableAutomaticNotificationTracking");
  }
  updateDeviceInfoIfNeeded();
  PULVANE_LOG_INFO("Pulvane SDK 配置完成 - AppID: " + appId + ", BaseURL: " + trimmed);
}

void PulvaneManager::configure(const std::string& appId, const std::string& appKey,
                               const std::string& baseURL) {
  configureWith(appId, appKey, baseURL);
}

void PulvaneManager::configure(const std::string& appId, const std::string& appKey) {
  configureWith(appId, appKey, std::string(kPulvaneDefaultBaseURL));
}

void PulvaneManager::configureForTokenAcquisition() {
  std::shared_ptr<PulvaneWebSocketConnection> connection;
  bool configured = false;
  {
    std::lock_guard lock(stateMutex_);
    // With a config already set, nothing changes but a log line. Otherwise the method enters
    // token-only mode, drops the pending token and detaches the connection under the lock.
    // Disconnecting and clearing stored config and device id happen outside the lock.
    configured = config_ != nullptr;
    if (!configured) {
      tokenAcquisitionOnly_.store(true);
      pendingDeviceToken_.reset();
      connection = std::exchange(wsConnection_, nullptr);
    }
  }
  if (configured) {
    PULVANE_LOG_INFO("Pulvane SDK 已完整配置，保留现有配置用于本地 token 获取");
    return;
  }
  if (connection) connection->disconnect();
  storage()->clearConfig();
  storage()->clearDeviceId();
  if (notificationManagementMode() == PulvaneNotificationManagementMode::active) {
    platform::objc::Runtime::send(*this, "enableAutomaticNotificationTracking");
  }
  PULVANE_LOG_INFO("Pulvane SDK 已配置为本地 token 获取模式");
}

// --- Token requests ---

bool PulvaneManager::beginTokenRequest(bool requiresServer, TokenCompletion completion) {
  {
    std::lock_guard lock(tokenRequestLock_);
    // One token request at a time: the first caller's completion is stored; a second caller gets
    // `registrationInProgress` at once, outside the lock.
    if (!registrationCompletion_.has_value()) {
      registrationCompletion_ = std::move(completion);
      currentRegistrationRequiresServer_ = requiresServer;
      return true;
    }
  }
  if (completion) completion(std::nullopt, AnyError(PulvaneError::registrationInProgress));
  return false;
}

PulvaneManager::TokenCompletion PulvaneManager::takeRegistrationCompletion() {
  std::lock_guard lock(tokenRequestLock_);
  // Taking the completion also resets the server flag to the current mode's default. A token that
  // arrives with no request pending therefore goes to the server unless the manager is in
  // token-only mode.
  currentRegistrationRequiresServer_ = !tokenAcquisitionOnly_.load();
  auto taken = std::exchange(registrationCompletion_, std::nullopt);
  // Null when no request is pending, so each completion runs at most once even if several results
  // arrive.
  return taken.value_or(nullptr);
}

void PulvaneManager::registerForPushNotifications(TokenCompletion completion) {
  const bool tokenOnly = tokenAcquisitionOnly_.load();
  // Without a config only token-only mode may proceed, and then the token is kept locally instead
  // of going to the server.
  if (!currentConfig() && !tokenOnly) {
    if (completion) completion(std::nullopt, AnyError(PulvaneError::notConfigured));
    return;
  }
  if (!beginTokenRequest(!tokenOnly, std::move(completion))) {
    PULVANE_LOG_WARNING("另一个注册流程正在进行，拒绝重复请求");
    return;
  }
  requestPermission();
}

void PulvaneManager::acquirePushToken(TokenCompletion completion) {
  if (!currentConfig() && !tokenAcquisitionOnly_.load()) {
    if (completion) completion(std::nullopt, AnyError(PulvaneError::notConfigured));
    return;
  }
  // This path never registers with the server, in any mode.
  if (!beginTokenRequest(false, std::move(completion))) {
    PULVANE_LOG_WARNING("另一个注册流程正在进行，拒绝重复请求");
    return;
  }
  requestPermission();
}

void PulvaneManager::requestPermission() {
  // The answer may come on any thread; it is handled on the main queue. A granted permission
  // still leads to the registration when the manager is gone meanwhile.
  std::weak_ptr<PulvaneManager> weak = self();
  platform::notifications::UserNotificationCenter::current()->requestAuthorization(
      platform::notifications::kAuthorizationAlert | platform::notifications::kAuthorizationSound |
          platform::notifications::kAuthorizationBadge,
      [weak](bool granted, std::optional<platform::Error> error) {
        platform::dispatch::Queue::main().async([weak, granted, error] {
          if (auto manager = weak.lock()) {
            manager->handlePermissionResult(granted, error);
          } else if (granted && !error) {
            platform::ui::Application::shared().registerForRemoteNotifications();
          }
        });
      });
}

void PulvaneManager::handlePermissionResult(bool granted,
                                            const std::optional<platform::Error>& error) {
  if (error) {
    PULVANE_LOG_ERROR("推送权限请求失败: " + error->localizedDescription());
    if (auto completion = takeRegistrationCompletion()) completion(std::nullopt, AnyError(*error));
    return;
  }
  // On grant the completion stays pending; `didRegisterForRemoteNotifications` or
  // `didFailToRegisterForRemoteNotifications` resolves it later.
  if (granted) {
    PULVANE_LOG_INFO("推送权限获取成功");
    platform::ui::Application::shared().registerForRemoteNotifications();
    storage()->savePushPermissionGranted(true);
    return;
  }
  PULVANE_LOG_WARNING("用户拒绝了推送权限");
  if (auto completion = takeRegistrationCompletion()) {
    completion(std::nullopt, AnyError(PulvaneError::permissionDenied));
  }
  storage()->savePushPermissionGranted(false);
}

std::string PulvaneManager::deviceTokenHexString(const platform::Data& bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  // Two hex digits per byte, high nibble first: bytes {0x1F, 0xA0} give "1fa0"; an empty token
  // gives "".
  for (std::uint8_t byte : bytes) {
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0F]);
  }
  return text;
}

void PulvaneManager::didRegisterForRemoteNotifications(const platform::Data& deviceToken) {
  const std::string token = deviceTokenHexString(deviceToken);
  PULVANE_LOG_INFO("获取到设备token: " + token);
  bool requiresServer = true;
  {
    std::lock_guard lock(tokenRequestLock_);
    // Read under the request lock because `beginTokenRequest` and `takeRegistrationCompletion`
    // write the flag under it.
    requiresServer = currentRegistrationRequiresServer_;
  }
  // On the server path the completion is resolved in `handleRegistrationResult`; on the local path
  // the token is saved and the completion runs now.
  if (requiresServer) {
    registerDeviceWithServer(token);
    return;
  }
  storage()->saveDeviceToken(token);
  if (auto completion = takeRegistrationCompletion()) completion(token, std::nullopt);
}

void PulvaneManager::didFailToRegisterForRemoteNotifications(const platform::Error& error) {
  PULVANE_LOG_ERROR("设备token注册失败: " + error.localizedDescription());
  if (auto completion = takeRegistrationCompletion()) completion(std::nullopt, AnyError(error));
  // The delegate hears of the failure even when no completion was pending.
  tellDelegate(PulvaneDelegate::didFailWithError, {error}, false);
}

// --- Registration ---

void PulvaneManager::registerDeviceWithServer(const std::string& token) {
  // Checked again because retries from `applicationDidBecomeActive` also come here.
  if (!currentConfig()) {
    if (auto completion = takeRegistrationCompletion()) {
      completion(std::nullopt, AnyError(PulvaneError::notConfigured));
    }
    return;
  }
  std::weak_ptr<PulvaneManager> weak = self();
  // If the manager is gone when the response arrives, the result is dropped and the stored
  // completion is not called.
  networking()->registerDevice(token, getDeviceInfo(), [weak, token](DeviceResult result) {
    auto manager = weak.lock();
    if (!manager) return;
    if (const DeviceResponseInfo* info = result.value()) {
      // The numeric device id is passed on as decimal text.
      manager->handleRegistrationResult(std::to_string(info->id()), std::nullopt, token);
    } else {
      manager->handleRegistrationResult(std::nullopt, result.error(), token);
    }
  });
}

void PulvaneManager::handleRegistrationResult(std::optional<std::string> deviceId,
                                              std::optional<PulvaneError> error,
                                              const std::string& token) {
  if (error) {
    PULVANE_LOG_ERROR("设备注册失败: " + toString(*error));
    if (auto completion = takeRegistrationCompletion()) completion(std::nullopt, AnyError(*error));
    // Only network-related failures keep the token, for a retry on the next
    // `applicationDidBecomeActive`; other failures are final.
    if (isNetworkRelated(*error)) {
      std::lock_guard lock(stateMutex_);
      pendingDeviceToken_ = token;
    }
    tellDelegate(PulvaneDelegate::didFailWithError, {toBoundaryError(*error)}, false);
    return;
  }
  PULVANE_LOG_INFO("设备注册成功，设备ID: " + *deviceId);
  // Token and id are saved before the gateway connects and before the completion and delegate run,
  // so those can read them through the getters.
  storage()->saveDeviceToken(token);
  storage()->saveDeviceId(*deviceId);
  connectGateway(token);
  if (auto completion = takeRegistrationCompletion()) completion(token, std::nullopt);
  tellDelegate(PulvaneDelegate::didRegisterWithToken, {token}, false);
}

void PulvaneManager::registerDevice(const std::string& token,
                                    const std::optional<std::string>& vendor,
                                    DeviceIdCompletion completion) {
  // This path leaves the single-request slot untouched, so it can run alongside a permission-based
  // request.
  if (!currentConfig()) {
    if (completion) completion(std::nullopt, AnyError(PulvaneError::notConfigured));
    return;
  }
  // A missing vendor is reported as "apns"; the vendor appears only in the log line.
  const std::string vendorName = vendor.value_or("apns");
  std::weak_ptr<PulvaneManager> weak = self();
  networking()->registerDevice(
      token, getDeviceInfo(), [weak, vendorName, token, completion](DeviceResult result) {
        auto manager = weak.lock();
        if (!manager) return;
        if (const DeviceResponseInfo* info = result.value()) {
          manager->finishExternalRegistration(std::to_string(info->id()), std::nullopt, vendorName,
                                              token, completion);
        } else {
          manager->finishExternalRegistration(std::nullopt, result.error(), vendorName, token,
                                              completion);
        }
      });
}

void PulvaneManager::finishExternalRegistration(std::optional<std::string> deviceId,
                                                std::optional<PulvaneError> error,
                                                const std::string& vendor, const std::string& token,
                                                const DeviceIdCompletion& completion) {
  // Unlike `handleRegistrationResult`, this path tells the delegate before the completion and
  // keeps no token for a retry.
  if (error) {
    PULVANE_LOG_ERROR("外部 token 注册失败: " + toString(*error));
    tellDelegate(PulvaneDelegate::didFailWithError, {toBoundaryError(*error)}, false);
    if (completion) completion(std::nullopt, AnyError(*error));
    return;
  }
  PULVANE_LOG_INFO("外部 token 注册成功，vendor=" + vendor + ", deviceId=" + *deviceId);
  storage()->saveDeviceToken(token);
  storage()->saveDeviceId(*deviceId);
  connectGateway(token);
  tellDelegate(PulvaneDelegate::didRegisterWithToken, {token}, false);
  if (completion) completion(deviceId, std::nullopt);
}

// --- Device updates ---

void PulvaneManager::updateDeviceInfo() {
  // Token-only mode never reports device info to the server.
  if (tokenAcquisitionOnly_.load()) return;
  const auto token = storage()->loadDeviceToken();
  if (!currentConfig() || !token) {
    PULVANE_LOG_WARNING("无法更新设备信息：配置或设备token缺失");
    return;
  }
  std::weak_ptr<PulvaneManager> weak = self();
  networking()->updateDevice(*token, getDeviceInfo(), [weak](DeviceResult result) {
    if (auto manager = weak.lock()) manager->handleDeviceInfoUpdateResult(result.error());
  });
}

void PulvaneManager::handleDeviceInfoUpdateResult(std::optional<PulvaneError> error) {
  if (error) {
    PULVANE_LOG_ERROR("设备信息更新失败: " + toString(*error));
    tellDelegate(PulvaneDelegate::didFailWithError, {toBoundaryError(*error)}, false);
    return;
  }
  PULVANE_LOG_INFO("设备信息更新成功");
  storage()->saveLastDeviceUpdate();
  // The timestamp is saved only on success, so a failed update remains due at the next check.
  tellDelegate(PulvaneDelegate::didUpdateDeviceInfo, {}, true);
}

void PulvaneManager::updateDeviceInfoIfNeeded() {
  if (tokenAcquisitionOnly_.load()) return;
  if (!storage()->loadDeviceToken()) {
    PULVANE_LOG_DEBUG("没有设备token，跳过自动更新");
    return;
  }
  // `storage` decides from the stored last-update time and `kDeviceUpdateIntervalHours` whether
  // the interval has passed.
  if (storage()->shouldUpdateDeviceInfo(kDeviceUpdateIntervalHours)) {
    PULVANE_LOG_INFO("检测到需要更新设备信息，开始自动更新");
    updateDeviceInfo();
  } else {
    PULVANE_LOG_DEBUG("设备信息更新间隔未到，跳过更新");
  }
}

// --- Notifications ---

bool PulvaneManager::handleNotification(const platform::Dictionary& userInfo) {
  PULVANE_LOG_INFO("收到推送通知: " + platform::Value(userInfo).debugDescription());
  const PulvaneNotificationData data(userInfo);
  // Receipt uses the required delegate selector, while click and open use optional ones;
  // statistics are skipped in token-only mode.
  tellDelegate(PulvaneDelegate::didReceiveNotification, {userInfo}, false);
  if (!tokenAcquisitionOnly_.load()) statisticsManager().recordNotificationReceived(data);
  return true;
}

bool PulvaneManager::handleNotificationClick(const platform::Dictionary& userInfo) {
  PULVANE_LOG_INFO("处理推送通知点击: " + platform::Value(userInfo).debugDescription());
  const PulvaneNotificationData data(userInfo);
  if (!tokenAcquisitionOnly_.load()) statisticsManager().recordNotificationClick(data);
  tellDelegate(PulvaneDelegate::didClickNotification, {userInfo}, true);
  return true;
}

bool PulvaneManager::handleNotificationOpen(const platform::Dictionary& userInfo) {
  PULVANE_LOG_INFO("处理推送导致的应用打开: " + platform::Value(userInfo).debugDescription());
  const PulvaneNotificationData data(userInfo);
  if (!tokenAcquisitionOnly_.load()) statisticsManager().recordNotificationOpen(data);
  tellDelegate(PulvaneDelegate::didOpenNotification, {userInfo}, true);
  return true;
}

void PulvaneManager::reportStatistics() {
  if (!tokenAcquisitionOnly_.load()) statisticsManager().reportPendingEvents();
}

// --- Queries ---

DeviceInfo PulvaneManager::getDeviceInfo() {
  return deviceManager()->getDeviceInfo();
}

std::optional<std::string> PulvaneManager::getDeviceToken() {
  return storage()->loadDeviceToken();
}

std::optional<std::string> PulvaneManager::getDeviceId() {
  return storage()->loadDeviceId();
}

void PulvaneManager::checkPushPermissionStatus(PermissionCompletion completion) {
  platform::notifications::UserNotificationCenter::current()->getNotificationSettings(
      [completion = std::move(completion)](platform::notifications::NotificationSettings settings) {
        platform::dispatch::Queue::main().async([completion, settings] {
          // The settings callback may come on any thread; the completion is moved to the main
          // queue.
          if (completion) completion(settings.authorizationStatus);
        });
      });
}

// --- Badge ---

void PulvaneManager::setBadgeNumber(std::int64_t number, BadgeCompletion completion) {
  // Negative input is stored and shown as 0.
  const std::int64_t badge = clampToZero(number);
  std::weak_ptr<PulvaneManager> weak = self();
  platform::dispatch::Queue::main().async([weak, badge, completion = std::move(completion)] {
    // If the manager is gone, storage is skipped but the badge is still set and the completion
    // still runs.
    if (auto manager = weak.lock()) manager->storage()->saveBadgeCount(badge);
    // From system version 17 the notification center sets the badge and reports errors
    // asynchronously; older systems set it on the application and report success.
    if (platform::ui::Device::current()->isSystemVersionAtLeast(17)) {
      platform::notifications::UserNotificationCenter::current()->setBadgeCount(
          badge, [badge, completion](std::optional<platform::Error> error) {
            if (error) {
              PULVANE_LOG_ERROR("设置应用角标失败: " + error->localizedDescription());
            } else {
              PULVANE_LOG_INFO("设置应用角标数字: " + std::to_string(badge));
            }
            if (completion) completion(error);
          });
      return;
    }
    platform::ui::Application::shared().setApplicationIconBadgeNumber(badge);
    PULVANE_LOG_INFO("设置应用角标数字: " + std::to_string(badge));
    if (completion) completion(std::nullopt);
  });
}

void PulvaneManager::clearBadge(BadgeCompletion completion) {
  setBadgeNumber(0, std::move(completion));
  // Logged right after scheduling, before the badge changes on the main queue.
  PULVANE_LOG_INFO("清除应用角标");
}

std::int64_t PulvaneManager::getCurrentBadgeNumber() {
  // Off the main thread only the stored copy is read; on it, the system badge wins and is copied
  // into storage when they differ.
  if (!platform::dispatch::isMainThread()) return storage()->loadBadgeCount();
  const std::int64_t system = platform::ui::Application::shared().applicationIconBadgeNumber();
  if (system != storage()->loadBadgeCount()) {
    storage()->saveBadgeCount(system);
    PULVANE_LOG_DEBUG("同步系统badge到本地存储: " + std::to_string(system));
  }
  return system;
}

void PulvaneManager::incrementBadgeNumber(std::int64_t amount, BadgeCompletion completion) {
  // Example: badge 3 plus 5 gives 8; badge 3 plus -10 gives -7, clamped to 0; a sum beyond the
  // 64-bit range stops at max.
  const std::int64_t result = clampToZero(saturatingAdd(getCurrentBadgeNumber(), amount));
  setBadgeNumber(result, std::move(completion));
  PULVANE_LOG_INFO("角标数字增加 " + std::to_string(amount) + "，当前: " + std::to_string(result));
}

void PulvaneManager::decrementBadgeNumber(std::int64_t amount, BadgeCompletion completion) {
  // Example: badge 2 minus 5 gives -3, clamped to 0; subtracting the 64-bit minimum saturates to
  // max.
  const std::int64_t result = clampToZero(saturatingSubtract(getCurrentBadgeNumber(), amount));
  setBadgeNumber(result, std::move(completion));
  PULVANE_LOG_INFO("角标数字减少 " + std::to_string(amount) + "，当前: " + std::to_string(result));
}

// --- Gateway ---

std::shared_ptr<PulvaneWebSocketConnection> PulvaneManager::wsConnection() const {
  std::lock_guard lock(stateMutex_);
  return wsConnection_;
}

void PulvaneManager::connectGateway(const std::string& token) {
  // Token-only mode never opens a gateway.
  if (tokenAcquisitionOnly_.load()) return;
  auto config = currentConfig();
  if (!config) {
    PULVANE_LOG_ERROR("SDK配置缺失，无法连接Gateway");
    return;
  }
  PULVANE_LOG_INFO("准备连接 WebSocket Gateway - " + config->baseURL());
  std::shared_ptr<PulvaneWebSocketConnection> previous;
  {
    std::lock_guard lock(stateMutex_);
    // The old connection is detached under the lock and disconnected outside it, so its callbacks
    // can re-enter the manager.
    previous = std::exchange(wsConnection_, nullptr);
  }
  if (previous) previous->disconnect();
  auto connection =
      PulvaneWebSocketConnection::make(config->baseURL(), config->appId(), config->appKey(), token);
  // The connection holds its listener weakly; this manager lives in a shared pointer.
  connection->setListener(std::static_pointer_cast<PulvaneWebSocketConnection::Listener>(self()));
  std::shared_ptr<PulvaneWebSocketConnection> displaced;
  {
    std::lock_guard lock(stateMutex_);
    displaced = std::exchange(wsConnection_, connection);
  }
  // Another thread's connection made meanwhile is replaced here and must not stay open.
  if (displaced) displaced->disconnect();
  connection->connect();
}

void PulvaneManager::connectWebSocket() {
  if (auto token = storage()->loadDeviceToken()) {
    connectGateway(*token);
  } else {
    PULVANE_LOG_WARNING("无法连接 WebSocket：设备token缺失");
  }
}

void PulvaneManager::disconnectWebSocket() {
  std::shared_ptr<PulvaneWebSocketConnection> connection;
  {
    std::lock_guard lock(stateMutex_);
    // Exchanging under the lock hands each connection to exactly one caller, so it is disconnected
    // at most once here.
    connection = std::exchange(wsConnection_, nullptr);
  }
  if (connection) connection->disconnect();
}

void PulvaneManager::gatewayDidOpen() {
  PULVANE_LOG_INFO("WebSocket 连接已建立");
  tellDelegate(PulvaneDelegate::gatewayDidOpen, {}, true);
}

void PulvaneManager::gatewayDidClose(std::int64_t code, const std::optional<std::string>& reason) {
  PULVANE_LOG_INFO("WebSocket 连接关闭 code=" + std::to_string(code) +
                   " reason=" + reason.value_or("-"));
  // The code goes to the runtime as its integer form.
  tellDelegate(PulvaneDelegate::gatewayDidClose, {static_cast<long long>(code), Any(reason)}, true);
}

void PulvaneManager::gatewayDidFail(const platform::Error& error) {
  PULVANE_LOG_ERROR("WebSocket 连接错误: " + error.localizedDescription());
  tellDelegate(PulvaneDelegate::gatewayDidFail, {error}, true);
}

// --- Lifecycle ---

void PulvaneManager::setupLifecycleObservers() {
  std::weak_ptr<PulvaneManager> weak = self();
  // `observe` captures locals by reference only during setup. Each stored handler captures a weak
  // pointer, so the observers do not keep the manager alive.
  auto observe = [&](std::string_view name, void (PulvaneManager::*handler)()) {
    platform::NotificationCenter::defaultCenter().addObserver(
        this, name, [weak, handler](const platform::Notification&) {
          if (auto manager = weak.lock()) ((*manager).*handler)();
        });
  };
  observe(platform::UIApplicationDidBecomeActiveNotification,
          &PulvaneManager::applicationDidBecomeActive);
  observe(platform::UIApplicationWillResignActiveNotification,
          &PulvaneManager::applicationWillResignActive);
  observe(platform::UIApplicationWillTerminateNotification,
          &PulvaneManager::applicationWillTerminate);
}

void PulvaneManager::applicationDidBecomeActive() {
  PULVANE_LOG_INFO("应用变为活跃状态");
  if (notificationManagementMode() == PulvaneNotificationManagementMode::active) {
    enableAutomaticNotificationTracking();
  }
  std::optional<std::string> pending;
  std::shared_ptr<PulvaneWebSocketConnection> connection;
  {
    std::lock_guard lock(stateMutex_);
    // A token left over from a network failure comes first: it is cleared and re-registered, and
    // the gateway waits for that registration to succeed.
    pending = std::exchange(pendingDeviceToken_, std::nullopt);
    connection = wsConnection_;
  }
  if (pending) {
    PULVANE_LOG_INFO("检测到未完成的设备注册，尝试重新注册");
    registerDeviceWithServer(*pending);
    return;
  }
  // An active connection is only asked to reconnect if needed; otherwise a new gateway opens when
  // both a token and a config exist.
  if (connection && connection->isActive()) {
    connection->reconnectIfNeeded();
    return;
  }
  if (auto token = storage()->loadDeviceToken(); token && currentConfig()) connectGateway(*token);
}

void PulvaneManager::applicationWillResignActive() {
  PULVANE_LOG_INFO("应用即将变为非活跃状态");
  // Leaving the foreground always closes the gateway; `applicationDidBecomeActive` reopens it.
  disconnectWebSocket();
}

void PulvaneManager::applicationWillTerminate() {
  PULVANE_LOG_INFO("应用即将终止");
  disconnectWebSocket();
  // Later lifecycle notifications no longer reach this manager.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// --- Tracking ---

void PulvaneManager::enableAutomaticNotificationTracking() {
  PulvaneNotificationProxy::enableTracking(*this);
}

void PulvaneManager::disableAutomaticNotificationTracking() {
  PulvaneNotificationProxy::disableTracking();
}

// --- Selector forms ---

namespace {

PulvaneManager& manager(platform::objc::Object& self) {
  // Relies on every method below being registered on the PulvaneManager class, whose instances
  // come from `make()`.
  return static_cast<PulvaneManager&>(self);
}

// A token or device-id completion as a block: (text or nil, error object or nil).
PulvaneManager::TokenCompletion blockCompletion(const Any& argument) {
  auto block = argument.optionalBlock();
  // A nil block gives an empty completion, which callers test before calling.
  if (!block) return nullptr;
  return [block](std::optional<std::string> text, std::optional<AnyError> error) {
    (*block)({Any(std::move(text)), error ? Any(toPlatformError(*error)) : Any()});
  };
}

PulvaneManager::BadgeCompletion badgeBlock(const Any& argument) {
  auto block = argument.optionalBlock();
  if (!block) return nullptr;
  return [block](std::optional<platform::Error> error) { (*block)({Any(std::move(error))}); };
}

Any none() {
  return Any();
}

void registerManagerClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Dependent classes are registered inside the same once-only block, so repeated `make()` calls
    // register nothing twice.
    registerPulvaneRuntimeClasses();
    platform::notifications::registerNotificationClasses();
    // Wraps a member function without arguments as a method that returns nil.
    auto simple = [](void (PulvaneManager::*operation)()) {
      return [operation](platform::objc::Object& self, const Arguments&) -> Any {
        (manager(self).*operation)();
        return none();
      };
    };
    platform::objc::ClassBuilder("PulvaneManager")
        .classMethod("shared", [](const Arguments&) -> Any { return PulvaneManager::shared(); })
        .classMethod(
            "sdkVersion",
            [](const Arguments&) -> Any { return std::string(PulvaneManager::sdkVersion()); })
        .initializer("init", [](const Arguments&) -> ObjectRef { return PulvaneManager::make(); })
        .method("delegate",
                [](platform::objc::Object& self, const Arguments&) -> Any {
                  return manager(self).delegate();
                })
        .method("setDelegate:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).setDelegate(a[0].object());
                  return none();
                })
        .method("setNotificationManagementMode:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  auto mode = managementModeFromNumber(a[0].integer());
                  // Numbers other than 0 and 1 are rejected instead of clamped.
                  if (!mode) throw platform::objc::Runtime::badArguments("mode must be 0 or 1");
                  manager(self).setNotificationManagementMode(*mode);
                  return none();
                })
        .method("configureWithAppId:appKey:baseURL:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).configure(a[0].string(), a[1].string(), a[2].string());
                  return none();
                })
        .method("configureWithAppId:appKey:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).configure(a[0].string(), a[1].string());
                  return none();
                })
        .method("configureForTokenAcquisition",
                simple(&PulvaneManager::configureForTokenAcquisition))
        .method("registerForPushNotificationsWithCompletion:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).registerForPushNotifications(blockCompletion(a[0]));
                  return none();
                })
        .method("acquirePushTokenWithCompletion:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).acquirePushToken(blockCompletion(a[0]));
                  return none();
                })
        .method("didRegisterForRemoteNotificationsWith:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).didRegisterForRemoteNotifications(a[0].data());
                  return none();
                })
        .method("didFailToRegisterForRemoteNotificationsWith:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  const platform::Error* error = a[0].error();
                  // A non-error argument is rejected before it reaches the manager.
                  if (!error) throw platform::objc::Runtime::badArguments("expected an error");
                  manager(self).didFailToRegisterForRemoteNotifications(*error);
                  return none();
                })
        .method("registerDeviceWithToken:vendor:completion:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).registerDevice(a[0].string(), a[1].optionalString(),
                                               blockCompletion(a[2]));
                  return none();
                })
        .method("updateDeviceInfo", simple(&PulvaneManager::updateDeviceInfo))
        .method("handleNotification:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  return manager(self).handleNotification(a[0].dictionary());
                })
        .method("handleNotificationClick:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  return manager(self).handleNotificationClick(a[0].dictionary());
                })
        .method("handleNotificationOpen:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  return manager(self).handleNotificationOpen(a[0].dictionary());
                })
        .method("reportStatistics", simple(&PulvaneManager::reportStatistics))
        .method("getDeviceToken",
                [](platform::objc::Object& self, const Arguments&) -> Any {
                  return manager(self).getDeviceToken();
                })
        .method("getDeviceId",
                [](platform::objc::Object& self, const Arguments&) -> Any {
                  return manager(self).getDeviceId();
                })
        .method("checkPushPermissionStatusWithCompletion:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  auto block = a[0].block();
                  // Unlike the completion blocks elsewhere, this block is required; the status
                  // reaches it as an integer.
                  if (!block) throw platform::objc::Runtime::badArguments("expected a block");
                  manager(self).checkPushPermissionStatus(
                      [block](platform::notifications::AuthorizationStatus status) {
                        (*block)({Any(static_cast<long long>(status))});
                      });
                  return none();
                })
        .method("setBadgeNumber:completion:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).setBadgeNumber(a[0].integer(), badgeBlock(a[1]));
                  return none();
                })
        .method("clearBadgeWithCompletion:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).clearBadge(badgeBlock(a[0]));
                  return none();
                })
        .method("getCurrentBadgeNumber",
                [](platform::objc::Object& self, const Arguments&) -> Any {
                  return static_cast<long long>(manager(self).getCurrentBadgeNumber());
                })
        .method("incrementBadgeNumberBy:completion:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).incrementBadgeNumber(a[0].integer(), badgeBlock(a[1]));
                  return none();
                })
        .method("decrementBadgeNumberBy:completion:",
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  manager(self).decrementBadgeNumber(a[0].integer(), badgeBlock(a[1]));
                  return none();
                })
        .method("connectWebSocket", simple(&PulvaneManager::connectWebSocket))
        .method("disconnectWebSocket", simple(&PulvaneManager::disconnectWebSocket))
        .method("applicationDidBecomeActive", simple(&PulvaneManager::applicationDidBecomeActive))
        .method("applicationWillResignActive", simple(&PulvaneManager::applicationWillResignActive))
        .method("applicationWillTerminate", simple(&PulvaneManager::applicationWillTerminate))
        .method("enableAutomaticNotificationTracking",
                simple(&PulvaneManager::enableAutomaticNotificationTracking))
        .method("disableAutomaticNotificationTracking",
                simple(&PulvaneManager::disableAutomaticNotificationTracking))
        .registerClass();
  });
}

}  // namespace

}  // namespace pulvane
