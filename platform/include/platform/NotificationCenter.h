// Foundation-style notification center: components post named notifications, observers
// registered for a name receive them synchronously on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace platform {

struct Notification {
  std::string name;
  const void* sender = nullptr;
  Dictionary userInfo;
};

// The application lifecycle notifications, posted on the main thread.
inline constexpr std::string_view UIApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";
inline constexpr std::string_view UIApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr std::string_view UIApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr std::string_view UIApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr std::string_view UIApplicationWillTerminateNotification =
    "UIApplicationWillTerminateNotification";

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  // The process-wide center.
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Calls `block` for every notification named `name`, from any sender. `observer` only
  // identifies the observation for removal; the center never dereferences it.
  void addObserver(const void* observer, std::string_view name, Block block);
  // Removes every observation of `observer`; of one name only with the second form. A call
  // already under way on another thread finishes; no new call starts after this returns.
  void removeObserver(const void* observer);
  void removeObserver(const void* observer, std::string_view name);

  // Calls the matching observers on this thread, in the order they were added. Observers added
  // while the notification is being delivered do not receive it.
  void post(std::string_view name, const void* sender = nullptr, Dictionary userInfo = {});
  void post(const Notification& notification);

 private:
  struct Observation;

  std::mutex mutex_;
  std::vector<std::shared_ptr<Observation>> observations_;
};

}  // namespace platform
