// Shared pieces of the script runtime tests: a module that records what scripts hand it, a
// bundle file in a temporary folder, and waits bounded in real time that keep the main run loop
// turning (main-queue functions need it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"
#include "platform/script/Module.h"
#include "platform/script/ScriptRuntime.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/ValuePrinting.h"

namespace platform::script::testing {

inline constexpr double kWaitSeconds = 10;

// `TestRecorder.record(value)` keeps every value a script hands it.
class TestRecorder : public Module {
 public:
  ModuleDefinition definition() override {
    return ModuleDefinition("TestRecorder")
        .syncFunction("record", {Argument::any()}, [this](const Array& arguments) {
          add(arguments[0]);
          return Value();
        });
  }

  void add(Value value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  std::vector<Value> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }
  // The first recorded dictionary whose "step" is `name`.
  std::optional<Value> step(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& value : values_) {
      const Value* recorded = value["step"];
      if (recorded && recorded->asString() && *recorded->asString() == name) return value;
    }
    return std::nullopt;
  }
  // The recorded strings, in order (other values are skipped).
  std::vector<std::string> strings() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& value : values_) {
      if (const auto* text = value.asString()) result.push_back(*text);
    }
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Value> values_;
};

// Runs the main run loop until `predicate` holds, at most kWaitSeconds of real time.
inline bool waitUntil(const std::function<bool()>& predicate) {
  return platform::testing::runMainUntil(predicate, kWaitSeconds);
}

// Evaluates on the JavaScript thread and waits for the result.
inline EvaluationResult evaluate(ScriptRuntime& runtime, std::string source) {
  auto promise = std::make_shared<std::promise<EvaluationResult>>();
  auto future = promise->get_future();
  runtime.evaluate(std::move(source), "test.js",
                   [promise](EvaluationResult result) { promise->set_value(std::move(result)); });
  const bool ready = waitUntil(
      [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  if (!ready) {
    ADD_FAILURE() << "the script did not finish in time";
    return {};
  }
  return future.get();
}

// Evaluates `call('<step>', <invocation>)` (a helper of the test's own script) and waits until
// the script has recorded that step with the recorder; answers what it recorded.
inline Value callAndWaitForStep(ScriptRuntime& runtime, const TestRecorder& recorder,
                                const std::string& step, const std::string& invocation) {
  const auto result = evaluate(runtime, "call('" + step + "', " + invocation + ")");
  EXPECT_FALSE(result.exception) << result.exception->message;
  EXPECT_TRUE(waitUntil([&] { return recorder.step(step).has_value(); })) << step;
  return recorder.step(step).value_or(Value());
}

// A member of what a script recorded; a missing one reads as a marker that fails comparisons.
inline Value recordedField(const Value& recorded, std::string_view key) {
  const Value* member = recorded[key];
  return member ? *member : Value("<missing " + std::string(key) + ">");
}

// A bundle file that lives as long as the object.
class TemporaryBundle {
 public:
  explicit TemporaryBundle(const std::string& source) {
    std::string pattern = (std::filesystem::temp_directory_path() / "script-test-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    path_ = folder_ / "main.jsbundle";
    std::ofstream(path_, std::ios::binary) << source;
  }
  ~TemporaryBundle() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TemporaryBundle(const TemporaryBundle&) = delete;
  TemporaryBundle& operator=(const TemporaryBundle&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Collects the issues a runtime reports, from the JavaScript thread.
class IssueLog {
 public:
  ScriptRuntime::IssueHandler handler() {
    return [this](const ScriptIssue& issue) {
      std::lock_guard lock(mutex_);
      issues_.push_back(issue);
    };
  }
  std::vector<ScriptIssue> issues() const {
    std::lock_guard lock(mutex_);
    return issues_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return issues_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ScriptIssue> issues_;
};

template <typename T>
std::shared_ptr<T> moduleOf(const ScriptRuntime& runtime, std::string_view name) {
  return std::dynamic_pointer_cast<T>(runtime.module(name));
}

}  // namespace platform::script::testing
