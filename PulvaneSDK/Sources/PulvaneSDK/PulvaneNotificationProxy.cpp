#include "PulvaneSDK/PulvaneNotificationProxy.h"

#include <cstdint>
#include <mutex>
#include <utility>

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

// The process's tracking state. The mutex guards these fields only and is never held while
// calling out: setting the center's delegate runs every delegate observer, and a log line runs the
// log handler, and either may switch tracking on or off again from inside the call.
struct TrackingState {
  std::mutex mutex;
  std::shared_ptr<PulvaneNotificationProxy> installedProxy;
  std::shared_ptr<UserNotificationCenter::Observation> delegateObservation;
  // Advances on every switch on or off. The center may still run an observer it copied before
  // its observation ended; the observer finds its generation gone and does nothing.
  std::uint64_t generation = 0;

  static TrackingState& shared() {
    static TrackingState& state = *new TrackingState;  // used until the process ends
    return state;
  }

  std::shared_ptr<PulvaneNotificationProxy> installed() {
    std::lock_guard lock(mutex);
    return installedProxy;
  }

  bool isCurrent(const std::shared_ptr<PulvaneNotificationProxy>& proxy, std::uint64_t of) {
    std::lock_guard lock(mutex);
    return installedProxy == proxy && generation == of;
  }

  // Called after `proxy` was made the center's delegate without the lock: when tracking was
  // switched meanwhile, nothing keeps `proxy` alive any more and the center (which holds its
  // delegate weakly) would soon have none, so the delegate tracking now wants goes in instead.
  static void settle(const std::shared_ptr<PulvaneNotificationProxy>& proxy) {
    auto installed = shared().installed();
    if (installed == proxy) return;
    auto center = UserNotificationCenter::current();
    if (center->delegate() != proxy) return;
    center->setDelegate(installed ? ObjectRef(installed) : proxy->original());
  }

  static void delegateChanged(const std::weak_ptr<PulvaneNotificationProxy>& weakProxy,
                              std::uint64_t observedGeneration) {
    auto proxy = weakProxy.lock();
    if (!proxy || !shared().isCurrent(proxy, observedGeneration)) return;
    auto center = UserNotificationCenter::current();
    ObjectRef current = center->delegate();
    if (current.get() == proxy.get()) return;
    PULVANE_LOG_INFO("检测到通知 delegate 被替换，重新装回 Pulvane 代理");
    proxy->setOriginal(current);
    center->setDelegate(proxy);
    settle(proxy);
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
  if (manager.notificationManagementMode() == PulvaneNotificationManagementMode::passive) {
    PULVANE_LOG_DEBUG("passive 模式下跳过自动通知事件采集");
    return;
  }
  auto& state = TrackingState::shared();
  auto center = UserNotificationCenter::current();
  std::shared_ptr<PulvaneNotificationProxy> proxy;
  std::shared_ptr<UserNotificationCenter::Observation> replacedObservation;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    ObjectRef current = center->delegate();
    // A proxy installed by a call still on its way counts as enabled, so two callers never
    // install two proxies.
    if (!state.installedProxy && !dynamic_cast<PulvaneNotificationProxy*>(current.get())) {
      proxy = std::make_shared<PulvaneNotificationProxy>(current);
      state.installedProxy = proxy;
      generation = ++state.generation;
      replacedObservation = std::move(state.delegateObservation);
    }
  }
  if (!proxy) {
    PULVANE_LOG_DEBUG("自动通知事件采集已启用，跳过重复设置");
    return;
  }
  if (replacedObservation) replacedObservation->invalidate();
  // Watched before it is installed, so that a delegate another component sets in between is
  // adopted rather than overwritten.
  std::weak_ptr<PulvaneNotificationProxy> weakProxy = proxy;
  auto observation = center->observeDelegate([weakProxy, generation](const ObjectRef&) {
    TrackingState::delegateChanged(weakProxy, generation);
  });
  {
    std::lock_guard lock(state.mutex);
    if (state.generation == generation) state.delegateObservation = std::exchange(observation, {});
  }
  if (observation) observation->invalidate();  // switched off meanwhile
  center->setDelegate(proxy);
  TrackingState::settle(proxy);
  PULVANE_LOG_INFO("已启用自动通知事件采集，并代理原始通知回调");
}

void PulvaneNotificationProxy::disableTracking() {
  auto& state = TrackingState::shared();
  std::shared_ptr<PulvaneNotificationProxy> proxy;
  std::shared_ptr<UserNotificationCenter::Observation> observation;
  {
    std::lock_guard lock(state.mutex);
    proxy = std::move(state.installedProxy);
    observation = std::move(state.delegateObservation);
    ++state.generation;
  }
  if (observation) observation->invalidate();
  // An observer that the center runs after this point finds tracking off and does nothing; one
  // that got past that check before settles the center itself once it has set it.
  if (proxy) UserNotificationCenter::current()->setDelegate(proxy->original());
  PULVANE_LOG_INFO("已关闭自动通知事件采集，并还原通知代理");
}

std::shared_ptr<PulvaneNotificationProxy> PulvaneNotificationProxy::installedProxy() {
  auto& state = TrackingState::shared();
  std::lock_guard lock(state.mutex);
  return state.installedProxy;
}

}  // namespace pulvane
