// The application object: its delegate, state, connected scenes and windows. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowScene.h"

namespace platform::ui {

class Application;

enum class ApplicationState { active, inactive, background };

// The answer to a remote notification delivered for background fetching.
enum class BackgroundFetchResult { newData = 0, noData = 1, failed = 2 };
using FetchCompletion = std::function<void(BackgroundFetchResult)>;

// The application's callbacks; each has a do-nothing default.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  // `launchOptions` is absent when the launch carried none. The answer says whether the
  // application can handle the launch.
  virtual bool didFinishLaunching(Application& application,
                                  const std::optional<Dictionary>& launchOptions);
  virtual void didRegisterForRemoteNotifications(Application& application, const Data& deviceToken);
  virtual void didFailToRegisterForRemoteNotifications(Application& application,
                                                       const Error& error);
  // `completion` must be called exactly once.
  virtual void didReceiveRemoteNotification(Application& application, const Dictionary& userInfo,
                                            FetchCompletion completion);
  virtual void didBecomeActive(Application& application);
  virtual void willResignActive(Application& application);
  virtual void didEnterBackground(Application& application);
  virtual void willTerminate(Application& application);
  // What a connecting or connected scene hands on. The answers say whether it was handled.
  virtual bool openURL(Application& application, const OpenURLContext& context);
  virtual bool continueUserActivity(Application& application, const UserActivity& activity);
  // `completion` must be called exactly once.
  virtual void performActionForShortcutItem(Application& application, const ShortcutItem& item,
                                            std::function<void(bool)> completion);
};

class Application {
 public:
  static Application& shared();

  std::shared_ptr<ApplicationDelegate> delegate() const;
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  ApplicationState applicationState() const;
  void setApplicationState(ApplicationState state);

  // Moves the application and its connected scenes to `state` as the system does, one step at a
  // time (active and background are never neighbours: inactive lies between), telling the
  // delegate and then posting the lifecycle notification of each step:
  //   inactive -> active: didBecomeActive, UIApplicationDidBecomeActiveNotification;
  //   active -> inactive: willResignActive, UIApplicationWillResignActiveNotification;
  //   inactive -> background: didEnterBackground, UIApplicationDidEnterBackgroundNotification;
  //   background -> inactive: UIApplicationWillEnterForegroundNotification.
  void moveTo(ApplicationState state);
  // Ends the application's life: into the background (resigning first when active), then the
  // delegate's willTerminate and UIApplicationWillTerminateNotification. Only the first call
  // does anything.
  void terminate();
  bool isTerminated() const;

  // Connects `scene`: it joins the connected scenes, gets `delegate`, and the delegate is told.
  void connectScene(const std::shared_ptr<WindowScene>& scene,
                    std::shared_ptr<SceneDelegate> delegate,
                    const SceneConnectionOptions& options = {});
  std::vector<std::shared_ptr<WindowScene>> connectedScenes() const;

  // Asks the system for a device token. The answer (SystemControl's) reaches the delegate later
  // on the main thread: didRegisterForRemoteNotifications or
  // didFailToRegisterForRemoteNotifications.
  void registerForRemoteNotifications();
  // The number on the application icon (systems before 17 set it here; later ones through the
  // notification center's badge count, which is the same number). Kept by the system
  // (`SystemControl`), so it outlives the application object's reset as it outlives a launch.
  std::int64_t applicationIconBadgeNumber() const;
  void setApplicationIconBadgeNumber(std::int64_t number);

  // Every window that still exists, in creation order.
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<Window> keyWindow() const;

  // Whether shaking the device offers to undo the last edit; true until set.
  bool applicationSupportsShakeToEdit() const;
  void setApplicationSupportsShakeToEdit(bool supports);

  // Back to a fresh application (no delegate, scenes or windows); for tests.
  void reset();

 private:
  friend class Window;
  Application() = default;

  std::shared_ptr<ApplicationDelegate> delegate_;
  ApplicationState state_ = ApplicationState::inactive;
  bool terminated_ = false;
  std::vector<std::shared_ptr<WindowScene>> scenes_;
  std::vector<std::weak_ptr<Window>> windows_;
  std::weak_ptr<Window> keyWindow_;
  bool supportsShakeToEdit_ = true;
};

}  // namespace platform::ui
