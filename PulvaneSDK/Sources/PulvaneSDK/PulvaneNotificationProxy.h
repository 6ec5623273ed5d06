// Stands in as the notification center's delegate while automatic tracking is on: every
// notification about to be presented and every response reaches `PulvaneManager::shared()` as
// received, clicked and opened, and each call is passed on to the delegate it replaced (its
// `original`, held weakly) when that delegate implements it; otherwise the proxy completes the
// call itself, presenting with banner, sound and badge.
//
// While tracking is on the proxy watches the center's delegate property: when another component
// installs its own delegate (or clears it), the proxy adopts it as `original` and installs itself
// again, synchronously on the setting thread.
#pragma once

#include <memory>

#include "platform/ObjectRuntime.h"
#include "platform/UserNotifications.h"

namespace pulvane {

class PulvaneManager;

class PulvaneNotificationProxy : public platform::objc::Object {
 public:
  // Presentation with banner, sound and badge (16 | 2 | 1).
  static constexpr platform::notifications::PresentationOptions kDefaultPresentation = 19;

  // Always made with the delegate it replaces, which may be nothing.
  explicit PulvaneNotificationProxy(const platform::objc::ObjectRef& original);

  platform::objc::ObjectRef original() const { return original_.load(); }

  // The center's calls (by selector), on the thread the center calls its delegate on.
  void willPresentNotification(const platform::objc::Arguments& arguments);
  void didReceiveNotificationResponse(const platform::objc::Arguments& arguments);

  // The manager's two tracking switches, from any thread. Neither holds a lock while it sets the
  // center's delegate or logs, so a delegate observer or a log handler may switch tracking again.
  static void enableTracking(const PulvaneManager& manager);
  static void disableTracking();
  // The installed proxy, if any.
  static std::shared_ptr<PulvaneNotificationProxy> installedProxy();

 private:
  friend struct TrackingState;
  void setOriginal(const platform::objc::ObjectRef& original) { original_.store(original); }

  platform::objc::WeakReference original_;
};

}  // namespace pulvane
