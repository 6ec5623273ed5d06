/*
 * Keeps a queue of notification click and open events, stores it in the user defaults as a JSON
 * array of per-event texts, and sends the whole queue through the configured REST client.
 * Recording adds an event unless an equal one is queued, rewrites the stored copy and may start a
 * report. Reports are started by the threshold, the repeating timer or the lifecycle handlers, and
 * only one can be in flight at a time. A finished report removes the sent events by id. The queue,
 * configuration, timer and reporting flag each have their own mutex, and log lines produced under
 * the queue lock are written after it is released.
 */
#include "PulvaneSDK/PulvaneStatistics.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "PulvaneSDK/PulvaneStorage.h"
#include "platform/Clock.h"
#include "platform/JsonDecoding.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace pulvane {
namespace {

// The text with every malformed UTF-8 sequence replaced by U+FFFD, as the platform's text type
// would hold it. A key that is not UTF-8 could be neither stored nor sent, and would keep the
// whole queue from being saved or reported for good.
std::string validUTF8(std::string_view text) {
  if (platform::text::isValidUTF8(text)) return std::string(text);
  std::string result;
  result.reserve(text.size() + 8);
  std::size_t at = 0;
  // Valid sequences are copied unchanged and each bad byte becomes one replacement. For example,
  // "a\xFFb" gives "a", then U+FFFD, then "b".
  while (at < text.size()) {
    const auto length = platform::text::decodeUTF8(text, at, nullptr);
    // A zero length marks a malformed sequence at `at`. Skipping only one byte lets the next byte
    // start a fresh sequence.
    if (length == 0) {
      result += "\xEF\xBF\xBD";
      ++at;
    } else {
      result.append(text.substr(at, length));
      at += length;
    }
  }
  return result;
}

StatisticsEvent eventFor(const PulvaneNotificationData& notification, StatisticsEventType type) {
  std::optional<std::string> dedupKey;
  if (notification.dedupKey) dedupKey = validUTF8(*notification.dedupKey);
  // Whole seconds, the fraction dropped.
  const auto now = static_cast<std::int64_t>(platform::currentDate().secondsSince1970);
  return StatisticsEvent(notification.pushLogID, std::move(dedupKey), type, now);
}

// Both absent, or both present and equal.
bool sameDedupKey(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // An absent key and "x" differ because presence differs. "x" and "x" match. Two absent keys
  // match, so only one keyless event of each type can be queued at a time.
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

// MARK: - Creation

std::shared_ptr<PulvaneStatistics> PulvaneStatistics::shared() {
  // Never released: timers, observers and completions may still reach it at exit.
  static const auto& instance = *new std::shared_ptr<PulvaneStatistics>(make());
  return instance;
}

std::shared_ptr<PulvaneStatistics> PulvaneStatistics::make() {
  // This uses plain `new` because the constructor is private. The steps below need
  // `weak_from_this`, which works only once a shared_ptr owns the object, so they cannot run in
  // the constructor.
  std::shared_ptr<PulvaneStatistics> statistics(new PulvaneStatistics());
  statistics->observeApplicationLifecycle();
  // The stored queue is loaded before the timer exists, so the first timer report already sees it.
  // No lock is needed because no other thread has the instance yet.
  statistics->loadPendingEvents();
  statistics->startReportTimer();
  return statistics;
}

PulvaneStatistics::PulvaneStatistics() : userDefaults_(platform::UserDefaults::standard()) {}

PulvaneStatistics::~PulvaneStatistics() {
  // Observers were added with `this` as their token, so this removes all three.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  stopReportTimer();
}

void PulvaneStatistics::observeApplicationLifecycle() {
  auto& center = platform::NotificationCenter::defaultCenter();
  const std::weak_ptr<PulvaneStatistics> weakSelf = weak_from_this();
  // Each handler holds only a weak pointer, so the notification center never keeps the instance
  // alive. A notification arriving after destruction finds nothing to lock and does nothing.
  const auto observe = [&](std::string_view name, void (PulvaneStatistics::*handler)()) {
    center.addObserver(this, name, [weakSelf, handler](const platform::Notification&) {
      if (const auto self = weakSelf.lock()) ((*self).*handler)();
    });
  };
  observe(platform::UIApplicationWillTerminateNotification,
          &PulvaneStatistics::applicationWillTerminate);
  observe(platform::UIApplicationDidEnterBackgroundNotification,
          &PulvaneStatistics::applicationDidEnterBackground);
  observe(platform::UIApplicationDidBecomeActiveNotification,
          &PulvaneStatistics::applicationDidBecomeActive);
}

// MARK: - Fields

std::shared_ptr<PulvaneStorage> PulvaneStatistics::storage() {
  // `call_once` creates the storage exactly once across threads. That creation also runs the
  // storage's SDK version check.
  std::call_once(storageOnce_, [this] { storage_ = std::make_shared<PulvaneStorage>(); });
  return storage_;
}

std::shared_ptr<PulvaneNetworking> PulvaneStatistics::networking() const {
  std::lock_guard lock(configurationMutex_);
  return networking_;
}

std::optional<PulvaneConfig> PulvaneStatistics::config() const {
  std::lock_guard lock(configurationMutex_);
  return config_;
}

std::vector<StatisticsEvent> PulvaneStatistics::pendingEvents() const {
  std::lock_guard lock(eventLock_);
  std::vector<StatisticsEvent> events;
  events.reserve(pendingEvents_.size());
  // Only the events are copied; the cached JSON texts stay behind.
  for (const auto& queued : pendingEvents_) events.push_back(queued.event);
  return events;
}

std::shared_ptr<platform::Timer> PulvaneStatistics::reportTimer() const {
  std::lock_guard lock(timerMutex_);
  return reportTimer_;
}

bool PulvaneStatistics::isReporting() const {
  std::lock_guard lock(reportingLock_);
  return isReporting_;
}

void PulvaneStatistics::configure(PulvaneConfig config,
                                  std::shared_ptr<PulvaneNetworking> networking) {
  std::lock_guard lock(configurationMutex_);
  config_ = std::move(config);
  networking_ = std::move(networking);
}

// MARK: - Recording

void PulvaneStatistics::recordNotificationReceived(const PulvaneNotificationData& notification) {
  PULVANE_LOG_INFO("推送接收统计记录: " + notification.description());
}

void PulvaneStatistics::recordNotificationClick(const PulvaneNotificationData& notification) {
  PULVANE_LOG_INFO("推送点击统计记录: " + notification.description());
  recordEvent(eventFor(notification, StatisticsEventType::click));
}

void PulvaneStatistics::recordNotificationOpen(const PulvaneNotificationData& notification) {
  PULVANE_LOG_INFO("推送打开统计记录: " + notification.description());
  recordEvent(eventFor(notification, StatisticsEventType::open));
}

void PulvaneStatistics::recordEvent(StatisticsEvent event) {
  DeferredLines lines;
  bool reachedThreshold = false;
  {
    std::lock_guard lock(eventLock_);
    // Equality ignores the push log id and the timestamp, so a second click with the same dedup
    // key is dropped even if it came from a later delivery.
    const bool duplicate =
        std::any_of(pendingEvents_.begin(), pendingEvents_.end(), [&](const QueuedEvent& queued) {
          return queued.event.event == event.event &&
                 sameDedupKey(queued.event.dedupKey, event.dedupKey);
        });
    if (duplicate) {
      lines.emplace_back(LogLevel::debug, "重复统计事件，跳过: " + event.description());
    } else {
      // The description is taken now because `event` is moved into the queue on the next line.
      const auto description = event.description();
      pendingEvents_.push_back(QueuedEvent{std::move(event), {}});
      savePendingEvents(lines);
      lines.emplace_back(LogLevel::debug, "统计事件已添加到队列: " + description);
      // The threshold is checked under the lock, but the report starts only after the lock is
      // released, since reporting takes other mutexes and calls the client.
      reachedThreshold = pendingEvents_.size() >= kReportThreshold;
    }
  }
  writeLines(lines);
  if (reachedThreshold) reportPendingEvents();
}

// MARK: - Reporting

void PulvaneStatistics::reportPendingEvents() {
  {
    std::lock_guard lock(reportingLock_);
    // A second caller returns at once while a report is in flight. Every path that sets the flag
    // must reach `finishReporting`, or no later report could ever start.
    if (isReporting_) return;
    isReporting_ = true;
  }
  std::shared_ptr<PulvaneNetworking> client;
  bool configured = false;
  {
    std::lock_guard lock(configurationMutex_);
    client = networking_;
    configured = config_.has_value() && client != nullptr;
  }
  if (!configured) {
    PULVANE_LOG_DEBUG("配置缺失，无法上报统计数据");
    finishReporting();
    return;
  }
  // The batch is a snapshot. Events recorded while it is in flight stay queued, because removal
  // later matches only the ids sent here.
  const auto batch = pendingEvents();
  if (batch.empty()) {
    finishReporting();
    return;
  }
  PULVANE_LOG_INFO("开始上报 " + std::to_string(batch.size()) + " 个统计事件");
  const auto deviceToken = storage()->loadDeviceToken();
  if (!deviceToken) {
    PULVANE_LOG_WARNING("设备token缺失，无法上报统计数据");
    finishReporting();
    return;
  }
  const std::weak_ptr<PulvaneStatistics> weakSelf = weak_from_this();
  // The batch is captured by value, so the completion removes exactly the events that were sent.
  client->reportStatistics(batch, *deviceToken, [weakSelf, batch](EmptyResult result) {
    const auto self = weakSelf.lock();
    if (!self) return;
    self->handleReportResult(result, batch);
    // The flag is cleared only after removal. A report started in between would otherwise resend
    // events that are about to be dropped.
    self->finishReporting();
  });
}

void PulvaneStatistics::handleReportResult(const EmptyResult& result,
                                           const std::vector<StatisticsEvent>& reportedEvents) {
  if (result.isSuccess()) {
    PULVANE_LOG_INFO("统计数据上报成功，移除 " + std::to_string(reportedEvents.size()) + " 个事件");
    removeReportedEvents(reportedEvents);
    return;
  }
  const auto error = *result.error();
  PULVANE_LOG_ERROR("统计数据上报失败: " + toString(error));
  // A rejected batch would be refused again if resent unchanged, so it is dropped rather than
  // blocking the queue.
  if (error == PulvaneError::badRequest) {
    PULVANE_LOG_WARNING("统计数据格式错误，丢弃这批事件");
    removeReportedEvents(reportedEvents);
  }
  // Any other failure keeps the queue: the next report sends it again with any newer events.
}

void PulvaneStatistics::removeReportedEvents(const std::vector<StatisticsEvent>& reportedEvents) {
  // The views point into `reportedEvents`' ids, which outlive this set.
  std::unordered_set<std::string_view> reportedIds;
  for (const auto& event : reportedEvents) reportedIds.insert(event.id);
  DeferredLines lines;
  {
    std::lock_guard lock(eventLock_);
    std::erase_if(pendingEvents_,
                  [&](const QueuedEvent& queued) { return reportedIds.contains(queued.event.id); });
    // The queue is saved under the same lock as the removal, so the stored copy matches this
    // change and not a later one.
    savePendingEvents(lines);
  }
  writeLines(lines);
}

void PulvaneStatistics::finishReporting() {
  std::lock_guard lock(reportingLock_);
  isReporting_ = false;
}

// MARK: - Persistence

void PulvaneStatistics::savePendingEvents(DeferredLines& lines) {
  // The count starts at 2 for the brackets, and each text adds its length plus one for a comma.
  // Texts of 5 and 7 bytes give 2 + 6 + 8 = 16, and one comma fewer gives 15, which is '[' + 5 +
  // ',' + 7 + ']'.
  std::size_t size = 2;
  for (auto& queued : pendingEvents_) {
    // Only events not yet encoded are encoded here, so an unchanged queue is just joined again.
    if (queued.json.empty()) {
      try {
        queued.json = queued.event.toJSON().dump();
      } catch (const nlohmann::json::exception& failure) {
        lines.emplace_back(LogLevel::error,
                           "保存待上报统计事件失败: " + std::string(failure.what()));
        // Returning before the write leaves the previously stored queue in place. Texts cached
        // earlier in this loop are kept for the next save.
        return;
      }
    }
    size += queued.json.size() + 1;
  }
  // The JSON array of the texts, copied in whole blocks.
  platform::Data bytes(pendingEvents_.empty() ? 2 : size - 1);
  auto* out = bytes.data();
  *out++ = '[';
  for (const auto& queued : pendingEvents_) {
    // `out` sits just past '[' only before the first text, so every later text gets a comma in
    // front of it.
    if (out != bytes.data() + 1) *out++ = ',';
    out = std::copy_n(reinterpret_cast<const std::uint8_t*>(queued.json.data()), queued.json.size(),
                      out);
  }
  *out = ']';
  // Every click rewrites the whole queue: the file is written in the background, so the caller
  // never waits for the disk while it holds the queue lock.
  userDefaults_->setDeferringWrite(kPendingStatisticsKey, platform::Value(std::move(bytes)));
  lines.emplace_back(LogLevel::debug,
                     "已保存 " + std::to_string(pendingEvents_.size()) + " 个待上报统计事件");
}

void PulvaneStatistics::loadPendingEvents() {
  // Nothing is stored on first use, or after the key has been removed.
  const auto bytes = userDefaults_->data(kPendingStatisticsKey);
  if (!bytes) {
    PULVANE_LOG_DEBUG("没有本地缓存的统计事件");
    return;
  }
  const auto fail = [](const platform::Error& error) {
    PULVANE_LOG_ERROR("加载本地统计事件失败: " + error.localizedDescription());
  };
  platform::Error error;
  const auto json = platform::json_decoding::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &error);
  // `fail` returns void, so returning its call ends the load with the queue left empty.
  if (!json) return fail(error);
  if (!json->is_array()) {
    return fail(platform::json_decoding::decodingError(
        platform::json_decoding::kCoderReadCorrupt,
        "Expected to decode Array<StatisticsEvent> but found another value instead."));
  }
  std::vector<QueuedEvent> loaded;
  loaded.reserve(json->size());
  // One undecodable element abandons the whole load. The queue stays empty, and the next save
  // overwrites the stored bytes.
  for (const auto& element : *json) {
    auto event = StatisticsEvent::fromJSON(element, &error);
    if (!event) return fail(error);
    loaded.push_back(QueuedEvent{std::move(*event), {}});
  }
  // The JSON texts start empty, so the first save encodes every loaded event again.
  pendingEvents_ = std::move(loaded);
  PULVANE_LOG_INFO("加载了 " + std::to_string(pendingEvents_.size()) + " 个本地缓存的统计事件");
}

void PulvaneStatistics::writeLines(const DeferredLines& lines) {
  // This is called only after the queue lock has been released.
  for (const auto& [level, message] : lines) PULVANE_LOG(level, message);
}

// MARK: - Timer and lifecycle

void PulvaneStatistics::startReportTimer() {
  std::lock_guard lock(timerMutex_);
  // An existing timer is kept, so repeated activation never schedules a second one. A new timer
  // goes on the calling thread's run loop.
  if (reportTimer_) return;
  const std::weak_ptr<PulvaneStatistics> weakSelf = weak_from_this();
  reportTimer_ = platform::Timer::scheduled(kReportInterval, true, [weakSelf](platform::Timer&) {
    if (const auto self = weakSelf.lock()) self->reportPendingEvents();
  });
}

void PulvaneStatistics::stopReportTimer() {
  std::shared_ptr<platform::Timer> timer;
  {
    std::lock_guard lock(timerMutex_);
    timer = std::move(reportTimer_);
    reportTimer_.reset();
  }
  // The timer is invalidated outside the mutex; the mutex only guards the pointer.
  if (timer) timer->invalidate();
}

void PulvaneStatistics::applicationWillTerminate() {
  PULVANE_LOG_INFO("应用即将终止，上报统计数据");
  // On terminate, the report starts before the timer stops. On entering the background, the timer
  // stops first; it is recreated on becoming active.
  reportPendingEvents();
  stopReportTimer();
}

void PulvaneStatistics::applicationDidEnterBackground() {
  PULVANE_LOG_INFO("应用进入后台，上报统计数据");
  stopReportTimer();
  reportPendingEvents();
}

void PulvaneStatistics::applicationDidBecomeActive() {
  PULVANE_LOG_INFO("应用变为活跃，恢复统计上报");
  startReportTimer();
}

}  // namespace pulvane
