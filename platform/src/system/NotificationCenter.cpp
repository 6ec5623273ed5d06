/*
 * Routes named notifications to blocks registered by observers, with one shared default center.
 * Each registration lives in a shared Observation, so post can copy the matching entries under the
 * mutex and then run their blocks without holding it. Removal marks entries and erases them from
 * the list. post rechecks that mark before each call, so a block removed during delivery is not
 * called after its removal is seen.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace platform {

struct NotificationCenter::Observation {
  const void* observer = nullptr;
  std::string name;
  Block block;
  // post reads this flag after taking its snapshot, so removal must set it and cannot rely only on
  // erasing the entry from the list.
  bool removed = false;  // guarded by the center's mutex
};

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may post or remove themselves while the process exits.
  static NotificationCenter& center = *new NotificationCenter;
  return center;
}

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter() = default;

// The same observer may register several blocks for one name, and post calls each of them.
void NotificationCenter::addObserver(const void* observer, std::string_view name, Block block) {
  auto observation = std::make_shared<Observation>();
  observation->observer = observer;
  observation->name = std::string(name);
  observation->block = std::move(block);
  std::lock_guard lock(mutex_);
  observations_.push_back(std::move(observation));
}

void NotificationCenter::removeObserver(const void* observer) {
  // Declared before the lock guard, so it is destroyed after the guard unlocks: the last
  // references to removed blocks, and whatever they capture, are dropped with the mutex free.
  std::vector<std::shared_ptr<Observation>> removed;  // blocks are released outside the lock
  std::lock_guard lock(mutex_);
  for (auto& observation : observations_) {
    if (observation->observer != observer) continue;
    observation->removed = true;
    removed.push_back(observation);
  }
  std::erase_if(observations_, [](const auto& observation) { return observation->removed; });
}

void NotificationCenter::removeObserver(const void* observer, std::string_view name) {
  std::vector<std::shared_ptr<Observation>> removed;
  std::lock_guard lock(mutex_);
  for (auto& observation : observations_) {
    // Only registrations matching both observer and name are dropped; the observer's other names
    // stay registered.
    if (observation->observer != observer || observation->name != name) continue;
    observation->removed = true;
    removed.push_back(observation);
  }
  std::erase_if(observations_, [](const auto& observation) { return observation->removed; });
}

void NotificationCenter::post(std::string_view name, const void* sender, Dictionary userInfo) {
  post(Notification{std::string(name), sender, std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
  // A snapshot, so that blocks may add and remove observers without deadlock.
  std::vector<std::shared_ptr<Observation>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& observation : observations_) {
      if (observation->name == notification.name) matching.push_back(observation);
    }
  }
  // Runs in registration order.
  for (const auto& observation : matching) {
    {
      std::lock_guard lock(mutex_);
      // The flag is checked per entry, so a block that removes a later observer in the same
      // snapshot prevents that observer's call.
      if (observation->removed) continue;
    }
    // An empty block is skipped.
    if (observation->block) observation->block(notification);
  }
}

}  // namespace platform
