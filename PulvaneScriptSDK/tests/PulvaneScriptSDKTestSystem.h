// What the push module's tests run against: fresh application folders, the manual clock, the
// push-service double, the system-side control object, an application delegate that hands the
// system's callbacks to the subscriber registry (with the push bridge's subscriber registered),
// and a script runtime with the push module, a recorder and `PulvaneTestSystem`, through which
// scenarios steer all of that.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PulvaneSDKTestSupport/LogRecorder.h"
#include "PulvaneSDKTestSupport/PushServiceDouble.h"
#include "platform/UnifiedLog.h"
#include "platform/Value.h"
#include "platform/script/AppDelegateBase.h"
#include "platform/script/ScriptRuntime.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/TemporaryApplicationFolders.h"
#include "script/ScriptTestSupport.h"

namespace pulvane::testing {

// The application delegate of the tests: the host's base, which can hold the system's device
// tokens back until released, so that a token request stays pending for as long as a test needs.
class HoldingAppDelegate : public platform::script::AppDelegateBase {
 public:
  void didRegisterForRemoteNotifications(platform::ui::Application& application,
                                         const platform::Data& deviceToken) override;
  // Main thread.
  void setHolding(bool holding);
  std::size_t heldCount() const;

 private:
  mutable std::mutex mutex_;
  bool holding_ = false;
  std::vector<platform::Data> held_;
};

// A 2xx body of the device endpoint: the service's envelope around a device record with `id`.
std::string deviceRecordBody(std::int64_t id);

class PulvaneScriptSDKTestSystem {
 public:
  // Main thread.
  PulvaneScriptSDKTestSystem();
  ~PulvaneScriptSDKTestSystem();

  // A started runtime with "PulvaneScriptSDK", "TestRecorder" and "PulvaneTestSystem".
  std::shared_ptr<platform::script::ScriptRuntime> startRuntime();

  const platform::script::testing::TestRecorder& recorder() const { return *recorder_; }
  std::vector<platform::script::ScriptIssue> issues() const { return issues_.issues(); }
  PushServiceDouble& service() { return service_; }
  HoldingAppDelegate& appDelegate() { return *appDelegate_; }
  // The console lines written so far.
  std::vector<std::string> consoleLines() const;
  // The push SDK's INFO messages so far.
  std::vector<std::string> sdkInfoMessages() const { return logs_.messages(LogLevel::info); }

 private:
  platform::testing::TemporaryApplicationFolders folders_;
  platform::testing::ManualClock clock_;
  LogRecorder logs_;
  platform::UnifiedLogCapture unifiedLog_;
  PushServiceDouble service_;
  std::shared_ptr<HoldingAppDelegate> appDelegate_ = std::make_shared<HoldingAppDelegate>();
  std::shared_ptr<platform::script::testing::TestRecorder> recorder_ =
      std::make_shared<platform::script::testing::TestRecorder>();
  platform::script::testing::IssueLog issues_;
};

}  // namespace pulvane::testing
