/*
 * Implements the application delegate and registers it with the object runtime under
 * kRuntimeClassName, so the platform can create it by name and send it selectors. Each selector
 * handler first checks that the receiver is an AppDelegate. It then converts the object-runtime
 * arguments (a WindowReference for a window, a map or nil for launch options) and forwards them to
 * the C++ method. didFinishLaunching builds the runtime factory's delegate, the factory and the
 * module provider, stores the delegate and the factory, and then passes the launch to the
 * subscriber registry.
 */
#include "AppDelegate.h"

#include "ScriptModulesProvider.h"
#include "platform/Dispatch.h"

namespace tessary::app {

namespace objc = platform::objc;
namespace script = platform::script;
namespace ui = platform::ui;

namespace {

// A window as it crosses selector calls.
class WindowReference : public objc::Object {
 public:
  // Wraps a window so it can cross as an object-runtime value; setWindow: accepts only this
  // wrapper or nil.
  explicit WindowReference(std::shared_ptr<ui::Window> referenced)
      : objc::Object("UIWindow"), window(std::move(referenced)) {}
  const std::shared_ptr<ui::Window> window;
};

// Handlers receive their receiver as a plain Object; a receiver of any other class is reported as
// bad arguments.
AppDelegate& appDelegateOf(objc::Object& self) {
  auto* delegate = dynamic_cast<AppDelegate*>(&self);
  if (!delegate) throw objc::Runtime::badArguments(self.className() + " is no AppDelegate");
  return *delegate;
}

// Launch options cross as a map or nil; their keys are the launch-option keys.
std::optional<platform::Dictionary> launchOptionsFrom(const objc::Any& argument) {
  // nil gives no options; any other argument is read as a dictionary.
  if (argument.isNil()) return std::nullopt;
  return argument.dictionary();
}

}  // namespace

AppDelegate::AppDelegate() : objc::Object(std::string(kRuntimeClassName)) {}

void AppDelegate::setWindow(std::shared_ptr<ui::Window> window) {
  window_ = std::move(window);
}

void AppDelegate::setScriptRuntimeDelegate(
    std::shared_ptr<script::ScriptRuntimeFactoryDelegate> delegate) {
  scriptRuntimeDelegate_ = std::move(delegate);
}

void AppDelegate::setScriptRuntimeFactory(std::shared_ptr<script::ScriptRuntimeFactory> factory) {
  scriptRuntimeFactory_ = std::move(factory);
}

bool AppDelegate::didFinishLaunching(ui::Application& application,
                                     const std::optional<platform::Dictionary>& launchOptions) {
  auto delegate = std::make_shared<ScriptRuntimeDelegate>();
  auto factory = std::make_shared<script::ScriptRuntimeFactory>(delegate);
  // The provider is set on the delegate after the factory has taken it, which works because the
  // factory holds the same shared object.
  delegate->setDependencyProvider(std::make_shared<ScriptModulesProvider>());
  setScriptRuntimeDelegate(std::move(delegate));
  setScriptRuntimeFactory(std::move(factory));
  // The launch result is the subscribers' answer; the delegate and the factory are stored before
  // the subscribers run.
  return subscriberRegistry().didFinishLaunching(application, launchOptions);
}

void AppDelegate::registerRuntimeClass() {
  objc::ClassBuilder(std::string(kRuntimeClassName))
      .initializer(
          "init",
          [](const objc::Arguments&) -> objc::ObjectRef { return std::make_shared<AppDelegate>(); })
      .method("window",
              [](objc::Object& self, const objc::Arguments&) -> objc::Any {
                auto window = appDelegateOf(self).window();
                // A missing window crosses as nil.
                if (!window) return objc::Any();
                return objc::Any(std::make_shared<WindowReference>(std::move(window)));
              })
      .method("setWindow:",
              [](objc::Object& self, const objc::Arguments& arguments) -> objc::Any {
                const auto object = arguments.at(0).object();
                const auto* reference = dynamic_cast<const WindowReference*>(object.get());
                // A non-nil argument that is not a WindowReference is rejected, and nil clears the
                // window.
                if (!arguments.at(0).isNil() && !reference) {
                  throw objc::Runtime::badArguments("setWindow: takes a UIWindow or nil");
                }
                appDelegateOf(self).setWindow(reference ? reference->window : nullptr);
                return objc::Any();
              })
      // The application crosses as anything (there is one); the options as a map or nil.
      .method("application:didFinishLaunchingWithOptions:",
              [](objc::Object& self, const objc::Arguments& arguments) -> objc::Any {
                const auto options = launchOptionsFrom(arguments.at(1));
                // Only the options argument is read; the application passed on is always the
                // shared one.
                return appDelegateOf(self).didFinishLaunching(ui::Application::shared(), options);
              })
      .registerClass();
}

}  // namespace tessary::app
