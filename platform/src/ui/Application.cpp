#include "platform/ui/Application.h"

#include "platform/Dispatch.h"

namespace platform::ui {

bool ApplicationDelegate::didFinishLaunching(Application&, const std::optional<Dictionary>&) {
  return true;
}
void ApplicationDelegate::didRegisterForRemoteNotifications(Application&, const Data&) {}
void ApplicationDelegate::didFailToRegisterForRemoteNotifications(Application&, const Error&) {}
void ApplicationDelegate::didReceiveRemoteNotification(Application&, const Dictionary&,
                                                       FetchCompletion completion) {
  if (completion) completion(BackgroundFetchResult::noData);
}
void ApplicationDelegate::didBecomeActive(Application&) {}
void ApplicationDelegate::willResignActive(Application&) {}
void ApplicationDelegate::didEnterBackground(Application&) {}
void ApplicationDelegate::willTerminate(Application&) {}

Application& Application::shared() {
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

void Application::connectScene(const std::shared_ptr<WindowScene>& scene,
                               std::shared_ptr<SceneDelegate> delegate,
                               const SceneConnectionOptions& options) {
  dispatch::Queue::main().assertCurrent();
  scenes_.push_back(scene);
  scene->delegate_ = std::move(delegate);
  if (scene->activationState_ == SceneActivationState::unattached) {
    scene->activationState_ = SceneActivationState::foregroundInactive;
  }
  if (scene->delegate_) scene->delegate_->sceneWillConnect(scene, options);
}

std::vector<std::shared_ptr<WindowScene>> Application::connectedScenes() const {
  dispatch::Queue::main().assertCurrent();
  return scenes_;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  dispatch::Queue::main().assertCurrent();
  std::vector<std::shared_ptr<Window>> result;
  for (const auto& weak : windows_) {
    if (auto window = weak.lock()) result.push_back(std::move(window));
  }
  return result;
}

std::shared_ptr<Window> Application::keyWindow() const {
  dispatch::Queue::main().assertCurrent();
  return keyWindow_.lock();
}

void Application::reset() {
  dispatch::Queue::main().assertCurrent();
  delegate_.reset();
  state_ = ApplicationState::inactive;
  scenes_.clear();
  windows_.clear();
  keyWindow_.reset();
}

}  // namespace platform::ui
