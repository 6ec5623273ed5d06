/*
 * Supplies default delegate answers (launch succeeds, URLs, activities and shortcuts are declined,
 * a remote fetch reports no data) and a process-wide Application whose fields may only be touched
 * on the main queue, which every method asserts instead of locking. moveTo walks the lifecycle one
 * step at a time through inactive, updating connected scenes and then telling the delegate and
 * posting notifications. terminate first drives the application to background. Remote registration
 * and the icon badge are handed to SystemControl, and reset restores the first-launch state for
 * reuse.
 */
#include "platform/ui/Application.h"

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemControl.h"

namespace platform::ui {

bool ApplicationDelegate::didFinishLaunching(Application&, const std::optional<Dictionary>&) {
  return true;
}
void ApplicationDelegate::didRegisterForRemoteNotifications(Application&, const Data&) {}
void ApplicationDelegate::didFailToRegisterForRemoteNotifications(Application&, const Error&) {}
void ApplicationDelegate::didReceiveRemoteNotification(Application&, const Dictionary&,
                                                       FetchCompletion completion) {
  // The completion is called with noData so a caller waiting on it is not left hanging.
  if (completion) completion(BackgroundFetchResult::noData);
}
void ApplicationDelegate::didBecomeActive(Application&) {}
void ApplicationDelegate::willResignActive(Application&) {}
void ApplicationDelegate::didEnterBackground(Application&) {}
void ApplicationDelegate::willTerminate(Application&) {}
bool ApplicationDelegate::openURL(Application&, const OpenURLContext&) {
  return false;
}
bool ApplicationDelegate::continueUserActivity(Application&, const UserActivity&) {
  return false;
}
void ApplicationDelegate::performActionForShortcutItem(Application&, const ShortcutItem&,
                                                       std::function<void(bool)> completion) {
  if (completion) completion(false);
}

Application& Application::shared() {
  // A function-local static: one instance for the process, built on first use.
  static Application application;
  return application;
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  dispatch::Queue::main().assertCurrent();
  return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  dispatch::Queue::main().assertCurrent();
  delegate_ = std::move(delegate);
}

ApplicationState Application::applicationState() const {
  dispatch::Queue::main().assertCurrent();
  return state_;
}

void Application::setApplicationState(ApplicationState state) {
  dispatch::Queue::main().assertCurrent();
  state_ = state;
}

namespace {

SceneActivationState sceneStateFor(ApplicationState state) {
  switch (state) {
    case ApplicationState::active:
      return SceneActivationState::foregroundActive;
    case ApplicationState::inactive:
      return SceneActivationState::foregroundInactive;
    case ApplicationState::background:
      return SceneActivationState::background;
  }
  // Reached only for a value outside the enumerators.
  return SceneActivationState::foregroundInactive;
}

}  // namespace

// Example: from background to active, the first pass posts WillEnterForeground and sets inactive;
// the second sets active, marks scenes foregroundActive, calls didBecomeActive and posts
// DidBecomeActive. If the current state already equals target, nothing happens.
void Application::moveTo(ApplicationState target) {
  dispatch::Queue::main().assertCurrent();
  auto& center = NotificationCenter::defaultCenter();
  while (state_ != target) {
    // The delegate and the observers may call back into the application: they run without any
    // of its state held, and each step is settled before they hear of it.
    const auto delegate = delegate_;
    // From inactive the target must be active or background, since an inactive target would have
    // ended the loop, so one step reaches it.
    if (state_ == ApplicationState::inactive) {
      state_ = target;
      for (const auto& scene : scenes_) scene->activationState_ = sceneStateFor(target);
      if (target == ApplicationState::active) {
        if (delegate) delegate->didBecomeActive(*this);
        center.post(UIApplicationDidBecomeActiveNotification, this);
      } else {
        if (delegate) delegate->didEnterBackground(*this);
        center.post(UIApplicationDidEnterBackgroundNotification, this);
      }
    } else if (state_ == ApplicationState::active) {
      // Resignation is announced while still active; becoming active is announced only after
      // state_ and the scenes change.
      if (delegate) delegate->willResignActive(*this);
      center.post(UIApplicationWillResignActiveNotification, this);
      state_ = ApplicationState::inactive;
      for (const auto& scene : scenes_) scene->activationState_ = sceneStateFor(state_);
    } else {
      // Leaving background gives no delegate call, only the notification.
      center.post(UIApplicationWillEnterForegroundNotification, this);
      state_ = ApplicationState::inactive;
      for (const auto& scene : scenes_) scene->activationState_ = sceneStateFor(state_);
    }
  }
}

void Application::terminate() {
  dispatch::Queue::main().assertCurrent();
  // A second call does nothing until reset clears terminated_.
  if (terminated_) return;
  terminated_ = true;
  // The delegate thus hears didEnterBackground, if the application was not already in background,
  // before willTerminate.
  moveTo(ApplicationState::background);
  if (const auto delegate = delegate_) delegate->willTerminate(*this);
  NotificationCenter::defaultCenter().post(UIApplicationWillTerminateNotification, this);
}

bool Application::isTerminated() const {
  dispatch::Queue::main().assertCurrent();
  return terminated_;
}

void Application::connectScene(const std::shared_ptr<WindowScene>& scene,
                               std::shared_ptr<SceneDelegate> delegate,
                               const SceneConnectionOptions& options) {
  dispatch::Queue::main().assertCurrent();
  // The scene is stored before its delegate hears, so connectedScenes already includes it during
  // sceneWillConnect.
  scenes_.push_back(scene);
  scene->delegate_ = std::move(delegate);
  // Only an unattached scene is moved to foregroundInactive; a scene that already has a state
  // keeps it.
  if (scene->activationState_ == SceneActivationState::unattached) {
    scene->activationState_ = SceneActivationState::foregroundInactive;
  }
  if (scene->delegate_) scene->delegate_->sceneWillConnect(scene, options);
}

std::vector<std::shared_ptr<WindowScene>> Application::connectedScenes() const {
  dispatch::Queue::main().assertCurrent();
  return scenes_;
}

void Application::registerForRemoteNotifications() {
  dispatch::Queue::main().assertCurrent();
  SystemControl::shared().answerRemoteRegistration();
}

std::int64_t Application::applicationIconBadgeNumber() const {
  dispatch::Queue::main().assertCurrent();
  return SystemControl::shared().badgeNumber();
}

void Application::setApplicationIconBadgeNumber(std::int64_t number) {
  dispatch::Queue::main().assertCurrent();
  SystemControl::shared().setBadgeNumber(number);
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  dispatch::Queue::main().assertCurrent();
  std::vector<std::shared_ptr<Window>> result;
  for (const auto& weak : windows_) {
    // Windows whose objects are gone are skipped; windows_ itself is not pruned here.
    if (auto window = weak.lock()) result.push_back(std::move(window));
  }
  return result;
}

std::shared_ptr<Window> Application::keyWindow() const {
  dispatch::Queue::main().assertCurrent();
  return keyWindow_.lock();
}

bool Application::applicationSupportsShakeToEdit() const {
  dispatch::Queue::main().assertCurrent();
  return supportsShakeToEdit_;
}

void Application::setApplicationSupportsShakeToEdit(bool supports) {
  dispatch::Queue::main().assertCurrent();
  supportsShakeToEdit_ = supports;
}

// Only this object's fields are reset; the badge number held by SystemControl is left as it is.
void Application::reset() {
  dispatch::Queue::main().assertCurrent();
  delegate_.reset();
  state_ = ApplicationState::inactive;
  terminated_ = false;
  scenes_.clear();
  windows_.clear();
  keyWindow_.reset();
  supportsShakeToEdit_ = true;
}

}  // namespace platform::ui
