/*
 * Implements the delegate of the script runtime factory, which chooses the script bundle the
 * runtime loads, and registers its class with the object runtime. sourceURL prefers the runtime's
 * own bundle URL and otherwise asks the object runtime for bundleURL, so a registered subclass's
 * selector wins. The default bundleURL looks up main.jsbundle in the main bundle and logs the
 * expected path when the file is absent. Paths cross the object runtime as strings, with nil for
 * none.
 */
#include "ScriptRuntimeDelegate.h"

#include "platform/Bundle.h"
#include "platform/UnifiedLog.h"

namespace tessary::app {

namespace objc = platform::objc;

namespace {

// No path becomes nil; a path becomes its string.
objc::Any urlAnswer(const std::optional<std::filesystem::path>& url) {
  if (!url) return objc::Any();
  return objc::Any(url->string());
}

// An answer with no string gives no path.
std::optional<std::filesystem::path> urlFrom(const objc::Any& answer) {
  const auto text = answer.optionalString();
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

ScriptRuntimeDelegate& delegateOf(objc::Object& self) {
  auto* delegate = dynamic_cast<ScriptRuntimeDelegate*>(&self);
  if (!delegate) {
    throw objc::Runtime::badArguments(self.className() + " is no script runtime delegate");
  }
  return *delegate;
}

}  // namespace

ScriptRuntimeDelegate::ScriptRuntimeDelegate(std::string runtimeClassName)
    : objc::Object(std::move(runtimeClassName)) {}

std::optional<std::filesystem::path> ScriptRuntimeDelegate::sourceURL(
    const platform::script::ScriptRuntime& bridge) {
  if (bridge.bundleURL()) return bridge.bundleURL();
  // Sent by selector instead of a direct call, so a subclass registered under another class name
  // answers with its own bundleURL.
  return urlFrom(objc::Runtime::send(*this, "bundleURL"));
}

std::optional<std::filesystem::path> ScriptRuntimeDelegate::bundleURL() const {
  const auto bundle = platform::Bundle::main();
  auto script = bundle->pathForResource("main", "jsbundle");
  if (!script) {
    // The runtime only learns that there is nothing to run; the developer needs the file's path.
    static const platform::UnifiedLog log("com.tessary.app", "ScriptRuntimeDelegate");
    log.write(platform::LogType::error,
              "The script bundle is missing: " + (bundle->bundlePath() / "main.jsbundle").string());
  }
  return script;
}

void ScriptRuntimeDelegate::registerRuntimeClass() {
  objc::ClassBuilder(std::string(kRuntimeClassName))
      .initializer("init",
                   [](const objc::Arguments&) -> objc::ObjectRef {
                     return std::make_shared<ScriptRuntimeDelegate>();
                   })
      // The bridge crosses as its bundle URL (a path), or nil when it has none.
      .method("sourceURLForBridge:",
              [](objc::Object& self, const objc::Arguments& arguments) -> objc::Any {
                auto& delegate = delegateOf(self);
                // The argument is the bridge's bundle path; only when it is nil does the handler
                // fall back to bundleURL, again by selector.
                if (auto own = urlFrom(arguments.at(0))) return urlAnswer(own);
                return objc::Runtime::send(delegate, "bundleURL");
              })
      .method("bundleURL",
              [](objc::Object& self, const objc::Arguments&) -> objc::Any {
                return urlAnswer(delegateOf(self).bundleURL());
              })
      .registerClass();
}

}  // namespace tessary::app
