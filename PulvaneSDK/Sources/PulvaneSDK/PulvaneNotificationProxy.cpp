#include "PulvaneSDK/PulvaneNotificationProxy.h"

#include <mutex>

#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneManager.h"

namespace pulvane {

using platform::notifications::kDidReceiveResponseSelector;
using platform::notifications::kWillPresentSelector;
using platform::notifications::UserNotificationCenter;
using platform::objc::Any;
using platform::objc::Arguments;
using platform::objc::Block;
using platform::objc::ObjectRef;

namespace {

void registerProxyClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No plain initializer: a proxy is always made with the delegate it replaces.
    platform::objc::ClassBuilder("PulvaneNotificationProxy")
        .method(std::string(kWillPresentSelector),
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  static_cast<PulvaneNotificationProxy&>(self).willPresentNotification(a);
                  return Any();
                })
        .method(std::string(kDidReceiveResponseSelector),
                [](platform::objc::Object& self, const Arguments& a) -> Any {
                  static_cast<PulvaneNotificationProxy&>(self).didReceiveNotificationResponse(a);
                  return Any();
                })
        .registerClass();
  });
}

// The system's completion handed on to the replaced delegate: whatever it answers reaches the
// system unchanged.
std::shared_ptr<Block> passOn(const std::shared_ptr<Block>& systemCompletion) {
  return Block::make([systemCompletion](const Arguments& arguments) {
    if (systemCompletion) (*systemCompletion)(arguments);
  });
}

}  // namespace

// The process's tracking state. The mutex makes enable and disable atomic against each other
// from any threads; nothing they call takes it (the delegate observer does not), so holding it
// across the center's calls cannot deadlock.
struct TrackingState {
  std::mutex mutex;
  std::shared_ptr<PulvaneNotificationProxy> installedProxy;
  std::shared_ptr<UserNotificationCenter::Observation> delegateObservation;

  static TrackingState& shared() {
    static TrackingState& state = *new TrackingState;  // used until the process ends
    return state;
  }

  static void delegateChanged(const std::weak_ptr<PulvaneNotificationProxy>& weakProxy) {
    auto proxy = weakProxy.lock();
    if (!proxy) return;
    auto center = UserNotificationCenter::current();
    ObjectRef current = center->delegate();
    if (current.get() == proxy.get()) return;
    PULVANE_LOG_INFO("检测到通知 delegate 被替换，重新装回 Pulvane 代理");
    proxy->setOriginal(current);
    center->setDelegate(proxy);
  }
};

PulvaneNotificationProxy::PulvaneNotificationProxy(const ObjectRef& original)
    : Object("PulvaneNotificationProxy"), original_(original) {
  registerProxyClass();
}

void PulvaneNotificationProxy::willPresentNotification(const Arguments& arguments) {
  const auto* notification = platform::notifications::userNotificationFrom(arguments.at(1));
  const auto systemCompletion = arguments.at(2).optionalBlock();
  if (notification) PulvaneManager::shared()->handleNotification(notification->userInfo);
  ObjectRef original = this->original();
  if (original && original->respondsToSelector(kWillPresentSelector)) {
    platform::objc::Runtime::send(*original, kWillPresentSelector,
                                  {arguments[0], arguments[1], passOn(systemCompletion)});
    return;
  }
  if (systemCompletion) (*systemCompletion)({Any(static_cast<long long>(kDefaultPresentation))});
}

void PulvaneNotificationProxy::didReceiveNotificationResponse(const Arguments& arguments) {
  const auto* response = platform::notifications::notificationResponseFrom(arguments.at(1));
  const auto systemCompletion = arguments.at(2).optionalBlock();
  if (response && response->notification) {
    const platform::Dictionary& userInfo = response->notification->userInfo;
    auto manager = PulvaneManager::shared();
    manager->handleNotification(userInfo);
    manager->handleNotificationClick(userInfo);
    if (response->actionIdentifier ==
        platform::notifications::UNNotificationDefaultActionIdentifier) {
      manager->handleNotificationOpen(userInfo);
    }
  }
  ObjectRef original = this->original();
  if (original && original->respondsToSelector(kDidReceiveResponseSelector)) {
    platform::objc::Runtime::send(*original, kDidReceiveResponseSelector,
                                  {arguments[0], arguments[1], passOn(systemCompletion)});
    return;
  }
  if (systemCompletion) (*systemCompletion)({});
}

void PulvaneNotificationProxy::enableTracking(const PulvaneManager& manager) {
  auto& state = TrackingState::shared();
  std::lock_guard lock(state.mutex);
  if (manager.notificationManagementMode() == PulvaneNotificationManagementMode::passive) {
    PULVANE_LOG_DEBUG("passive 模式下跳过自动通知事件采集");
    return;
  }
  auto center = UserNotificationCenter::current();
  ObjectRef current = center->delegate();
  if (dynamic_cast<PulvaneNotificationProxy*>(current.get())) {
    PULVANE_LOG_DEBUG("自动通知事件采集已启用，跳过重复设置");
    return;
  }
  auto proxy = std::make_shared<PulvaneNotificationProxy>(current);
  state.installedProxy = proxy;
  center->setDelegate(proxy);
  std::weak_ptr<PulvaneNotificationProxy> weakProxy = proxy;
  state.delegateObservation = center->observeDelegate(
      [weakProxy](const ObjectRef&) { TrackingState::delegateChanged(weakProxy); });
  PULVANE_LOG_INFO("已启用自动通知事件采集，并代理原始通知回调");
}

void PulvaneNotificationProxy::disableTracking() {
  auto& state = TrackingState::shared();
  std::lock_guard lock(state.mutex);
  if (state.delegateObservation) {
    state.delegateObservation->invalidate();
    state.delegateObservation.reset();
  }
  if (state.installedProxy) {
    UserNotificationCenter::current()->setDelegate(state.installedProxy->original());
    state.installedProxy.reset();
  }
  PULVANE_LOG_INFO("已关闭自动通知事件采集，并还原通知代理");
}

std::shared_ptr<PulvaneNotificationProxy> PulvaneNotificationProxy::installedProxy() {
  auto& state = TrackingState::shared();
  std::lock_guard lock(state.mutex);
  return state.installedProxy;
}

}  // namespace pulvane
