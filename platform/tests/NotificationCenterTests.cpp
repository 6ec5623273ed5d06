/*
 * Tests a NotificationCenter whose observers are keyed by an address plus a name, and whose posts
 * call the matching blocks at once, in the order they were registered. Each test builds its own
 * center, except the last, which uses the process-wide default one. The tests cover removal by
 * observer or by observer and name, and blocks that add, remove or post while a delivery is
 * running. They also cover removal racing a posting thread, and the lifecycle name constants.
 * Observer and sender identities are addresses of local ints whose values are never read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"

namespace {

using platform::Dictionary;
using platform::Notification;
using platform::NotificationCenter;
using platform::Value;

// Two distinct names, so that an observer of one shows up in `calls` only if delivery wrongly
// crosses names.
constexpr std::string_view kName = "TessaryTestNotification";
constexpr std::string_view kOtherName = "TessaryOtherTestNotification";

TEST(NotificationCenterTest, PostCallsTheObserversOfThatNameInRegistrationOrder) {
  NotificationCenter center;
  // Separate locals give separate addresses, which is all the center compares; `first` and
  // `second` name the identities, not the order.
  const int first = 0;
  const int second = 0;
  const int sender = 0;
  std::vector<std::string> calls;
  Notification received;
  // `second` registers before `first`, so the expected {"second", "first"} shows that order
  // follows registration. The `kOtherName` observer must stay silent for a `kName` post.
  center.addObserver(&second, kName, [&](const Notification& n) {
    calls.push_back("second");
    received = n;
  });
  center.addObserver(&first, kName, [&](const Notification&) { calls.push_back("first"); });
  center.addObserver(&first, kOtherName, [&](const Notification&) { calls.push_back("other"); });

  center.post(kName, &sender, Dictionary{{"key", 7}});

  EXPECT_EQ(calls, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(received.name, kName);
  EXPECT_EQ(received.sender, &sender);
  EXPECT_EQ(received.userInfo, (Dictionary{{"key", 7}}));
}

// Removing with a name drops only that one observation, and removing without one drops every name
// for that address, so of four observations only kept/name survives.
TEST(NotificationCenterTest, RemovingAnObserverRemovesAllItsObservationsOrOneName) {
  NotificationCenter center;
  const int kept = 0;
  const int removed = 0;
  std::vector<std::string> calls;
  // `label` is captured by value because the parameter ends when `observe` returns. `calls` is
  // captured by reference so that every block appends to the test's vector.
  const auto observe = [&](const void* observer, std::string_view name, std::string label) {
    center.addObserver(observer, name,
                       [&calls, label](const Notification&) { calls.push_back(label); });
  };
  observe(&removed, kName, "removed/name");
  observe(&removed, kOtherName, "removed/other");
  observe(&kept, kName, "kept/name");
  observe(&kept, kOtherName, "kept/other");

  center.removeObserver(&kept, kOtherName);
  center.removeObserver(&removed);
  center.post(kName);
  center.post(kOtherName);

  EXPECT_EQ(calls, (std::vector<std::string>{"kept/name"}));
}

// What the first observer does from inside its block, and the calls that gives for two posts.
struct ReentrantCase {
  // Printed by PrintTo and used by the instantiation lambda as the test's suffix, so it must be a
  // valid test-name fragment.
  const char* name;
  std::function<void(NotificationCenter&, const void* first, const void* second,
                     std::vector<std::string>& calls)>
      firstBlockDoes;
  std::vector<std::string> expected;
};

void PrintTo(const ReentrantCase& c, std::ostream* os) {
  *os << c.name;
}

class ReentrantObserverTest : public ::testing::TestWithParam<ReentrantCase> {};

TEST_P(ReentrantObserverTest, ObserversMayChangeTheCenterFromTheirBlocks) {
  NotificationCenter center;
  const int first = 0;
  const int second = 0;
  std::vector<std::string> calls;
  // The first observer runs the case's action on every post it still receives, so an action that
  // removes nothing runs once per post, twice in all.
  center.addObserver(&first, kName, [&](const Notification&) {
    calls.push_back("first");
    GetParam().firstBlockDoes(center, &first, &second, calls);
  });
  center.addObserver(&second, kName, [&](const Notification&) { calls.push_back("second"); });
  center.post(kName);
  center.post(kName);
  EXPECT_EQ(calls, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReentrantObserverTest,
    ::testing::Values(
        ReentrantCase{"RemovesItself",
                      [](NotificationCenter& center, const void* first, const void*, auto&) {
                        // On the first post, the removal happens after `first` was called and
                        // `second` still runs; the second post reaches only `second`.
                        center.removeObserver(first);
                      },
                      {"first", "second", "second"}},
        ReentrantCase{"RemovesALaterObserver",
                      [](NotificationCenter& center, const void*, const void* second, auto&) {
                        // Removing `second` while the first post is under way keeps it from that
                        // same delivery, not only later ones, so the result is just "first" twice.
                        center.removeObserver(second, kName);
                      },
                      {"first", "first"}},
        ReentrantCase{"AddsAnObserver",
                      [](NotificationCenter& center, const void*, const void*, auto& calls) {
                        // Added during the first post only: it receives the second one.
                        if (calls.size() > 1) return;
                        // The guard lets the add happen only on the first post, when `calls` holds
                        // {"first"}. The new observer misses that post and, being registered last,
                        // runs after `second` on the next one.
                        center.addObserver(&calls, kName, [&calls](const Notification&) {
                          calls.push_back("added");
                        });
                      },
                      {"first", "second", "first", "second", "added"}},
        ReentrantCase{"PostsFromItsBlock",
                      [](NotificationCenter& center, const void*, const void*, auto& calls) {
                        // The nested post is delivered synchronously inside `first`'s block,
                        // before `second` runs. The observer is then removed, so each outer post
                        // registers it afresh and it fires once per post.
                        center.addObserver(&calls, kOtherName, [&calls](const Notification&) {
                          calls.push_back("nested");
                        });
                        center.post(kOtherName);
                        center.removeObserver(&calls);
                      },
                      {"first", "nested", "second", "first", "nested", "second"}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(NotificationCenterTest, AnObserverRemovedDuringDeliveryMissesTheRestOfIt) {
  NotificationCenter center;
  const int remover = 0;
  const int victim = 0;
  std::vector<std::string> calls;
  center.addObserver(&remover, kName, [&](const Notification&) {
    calls.push_back("remover");
    center.removeObserver(&victim);
  });
  center.addObserver(&victim, kName, [&](const Notification&) { calls.push_back("victim"); });
  center.post(kName);
  EXPECT_EQ(calls, (std::vector<std::string>{"remover"}));
}

// Checks that once `removeObserver` returns on one thread, no later post from another thread
// starts a call to the removed block.
TEST(NotificationCenterTest, NoCallStartsAfterRemovalReturnsOnAnotherThread) {
  NotificationCenter center;
  const int observer = 0;
  std::atomic<int> calls{0};
  std::atomic<int> posts{0};
  std::atomic<bool> stopPosting{false};
  center.addObserver(&observer, kName, [&](const Notification&) { ++calls; });
  std::thread poster([&] {
    while (!stopPosting.load()) {
      center.post(kName);
      ++posts;
    }
  });
  while (calls.load() < 100) std::this_thread::yield();
  center.removeObserver(&observer);
  // A post already delivering when removal returned may still call; the next one may not.
  const int postsAtRemoval = posts.load();
  while (posts.load() < postsAtRemoval + 2) std::this_thread::yield();
  const int callsAfterRemoval = calls.load();
  while (posts.load() < postsAtRemoval + 1000) std::this_thread::yield();
  stopPosting = true;
  poster.join();
  // A thousand further posts must add no call at all.
  EXPECT_EQ(calls.load(), callsAfterRemoval);
}

// Each constant's value must equal its own identifier spelled as a string.
TEST(NotificationCenterTest, LifecycleNamesAreThePlatformSpellings) {
  EXPECT_EQ(platform::UIApplicationDidBecomeActiveNotification,
            "UIApplicationDidBecomeActiveNotification");
  EXPECT_EQ(platform::UIApplicationWillResignActiveNotification,
            "UIApplicationWillResignActiveNotification");
  EXPECT_EQ(platform::UIApplicationDidEnterBackgroundNotification,
            "UIApplicationDidEnterBackgroundNotification");
  EXPECT_EQ(platform::UIApplicationWillEnterForegroundNotification,
            "UIApplicationWillEnterForegroundNotification");
  EXPECT_EQ(platform::UIApplicationWillTerminateNotification,
            "UIApplicationWillTerminateNotification");
}

TEST(NotificationCenterTest, DefaultCenterIsOneSharedInstance) {
  NotificationCenter& center = NotificationCenter::defaultCenter();
  EXPECT_EQ(&center, &NotificationCenter::defaultCenter());
  const int observer = 0;
  int calls = 0;
  // The block captures the test's locals by reference in a center that outlives the test, so it is
  // removed before `calls` goes out of scope.
  center.addObserver(&observer, kName, [&](const Notification& n) {
    // `find` gives a null pointer for a missing key and `asInt64` an empty optional for a
    // non-integer, and either leaves `calls` unchanged.
    const Value* count = n.userInfo.find(std::string_view("count"));
    if (count && count->asInt64()) calls += static_cast<int>(*count->asInt64());
  });
  center.post(kName, nullptr, Dictionary{{"count", 2}});
  center.removeObserver(&observer);
  // Sent after removal, so `calls` stays at 2 from the first post rather than reaching 4.
  center.post(kName, nullptr, Dictionary{{"count", 2}});
  EXPECT_EQ(calls, 2);
}

}  // namespace
