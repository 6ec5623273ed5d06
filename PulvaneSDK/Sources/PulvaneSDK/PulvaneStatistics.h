// Delivery statistics: a queue of the clicks and opens of notifications, kept in the standard user
// defaults under "PulvanePendingStatistics" and sent whole to the push service when ten events
// are queued, every 30 seconds, when the application enters the background or terminates, and
// when the manager asks. Events that the service accepted, or rejected as malformed (1400), leave
// the queue; after any other failure they stay for the next report.
//
//   auto statistics = PulvaneStatistics::shared();  // the manager's statisticsManager
//   statistics->configure(config, networking);      // on every configuration
//   statistics->recordNotificationClick(data);      // on the caller's thread
//
// Threads: records run on their caller's thread; the 30-second timer fires on the run loop of the
// thread that created the instance (later on the main run loop, once the application has been in
// the background); the lifecycle handlers run on the main thread and report completions on the
// main queue. `eventLock` guards the queue and is held while it is stored, so the stored copy
// follows the order of the changes; `reportingLock` guards the one report in flight. The two are
// never held together, and neither while the REST client or the log sink is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PulvaneSDK/PulvaneConfig.h"
#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneNetworking.h"
#include "PulvaneSDK/PulvaneNotification.h"
#include "PulvaneSDK/StatisticsEvent.h"

namespace platform {
class Timer;
class UserDefaults;
}  // namespace platform

namespace pulvane {

class PulvaneStorage;

class PulvaneStatistics : public std::enable_shared_from_this<PulvaneStatistics> {
 public:
  // The user-defaults key of the stored queue.
  static constexpr std::string_view kPendingStatisticsKey = "PulvanePendingStatistics";
  // Seconds between the timer's reports.
  static constexpr double kReportInterval = 30.0;
  // A queue this long is reported at once.
  static constexpr std::size_t kReportThreshold = 10;

  // The one instance of the process, created on first use and never released. Its creation
  // schedules the first report timer on the calling thread's run loop.
  static std::shared_ptr<PulvaneStatistics> shared();
  // A separate instance, created as the shared one is: it observes the lifecycle notifications,
  // loads the stored queue from the standard user defaults and starts its timer on the calling
  // thread's run loop. For tests and tools; the SDK uses `shared()`.
  static std::shared_ptr<PulvaneStatistics> make();

  // Stops observing the lifecycle and stops the timer.
  ~PulvaneStatistics();
  PulvaneStatistics(const PulvaneStatistics&) = delete;
  PulvaneStatistics& operator=(const PulvaneStatistics&) = delete;

  // Field accessors. `storage()` creates the storage object on first use.
  std::shared_ptr<PulvaneStorage> storage();
  std::shared_ptr<PulvaneNetworking> networking() const;
  std::optional<PulvaneConfig> config() const;
  // A copy of the queue, oldest first.
  std::vector<StatisticsEvent> pendingEvents() const;
  std::shared_ptr<platform::Timer> reportTimer() const;
  bool isReporting() const;

  // Replaces the configuration and the REST client that reports use.
  void configure(PulvaneConfig config, std::shared_ptr<PulvaneNetworking> networking);

  // Logs the notification; queues nothing.
  void recordNotificationReceived(const PulvaneNotificationData& notification);
  // Queue a click or an open of the notification, stamped with the current time.
  void recordNotificationClick(const PulvaneNotificationData& notification);
  void recordNotificationOpen(const PulvaneNotificationData& notification);
  // Queues the event unless one of the same type and dedup key is queued (two absent keys are
  // equal), stores the queue, and reports once ten or more events are queued.
  void recordEvent(StatisticsEvent event);

  // Sends the whole queue, unless a report is in flight, the component is not configured, the
  // queue is empty or no device token is stored.
  void reportPendingEvents();
  // Success and 1400 remove the reported events (by id) from the queue; other failures keep them.
  void handleReportResult(const EmptyResult& result,
                          const std::vector<StatisticsEvent>& reportedEvents);

  // Schedules the repeating report timer on the calling thread's run loop unless one is held.
  void startReportTimer();
  void stopReportTimer();

  // Lifecycle handlers, run on the main thread by the default notification center.
  void applicationWillTerminate();
  void applicationDidEnterBackground();
  void applicationDidBecomeActive();

 private:
  // One queued event with its JSON text, encoded on the first save that needs it: storing the
  // whole queue on every change then only joins texts.
  struct QueuedEvent {
    StatisticsEvent event;
    std::string json;
  };
  // Log lines gathered while `eventLock` is held and written once it is released, so that no
  // log handler runs under the lock.
  using DeferredLines = std::vector<std::pair<LogLevel, std::string>>;

  PulvaneStatistics();

  void observeApplicationLifecycle();
  // Requires `eventLock` held.
  void savePendingEvents(DeferredLines& lines);
  // Runs once, during creation, before any other thread can reach the instance.
  void loadPendingEvents();
  void removeReportedEvents(const std::vector<StatisticsEvent>& reportedEvents);
  void finishReporting();
  static void writeLines(const DeferredLines& lines);

  const std::shared_ptr<platform::UserDefaults> userDefaults_;

  std::once_flag storageOnce_;
  std::shared_ptr<PulvaneStorage> storage_;

  // `config` and `networking` are replaced by the configuring thread while reports read them on
  // the timer's and the main thread.
  mutable std::mutex configurationMutex_;
  std::shared_ptr<PulvaneNetworking> networking_;  // guarded by configurationMutex_
  std::optional<PulvaneConfig> config_;            // guarded by configurationMutex_

  mutable std::mutex eventLock_;
  std::vector<QueuedEvent> pendingEvents_;  // guarded by eventLock_

  // The creating thread sets the first timer while the main thread may already run a handler.
  mutable std::mutex timerMutex_;
  std::shared_ptr<platform::Timer> reportTimer_;  // guarded by timerMutex_

  mutable std::mutex reportingLock_;
  bool isReporting_ = false;  // guarded by reportingLock_
};

}  // namespace pulvane
