/*
 * Implements the scene delegate and registers it with the object runtime, where its one selector
 * answers the minimal windowing control style as its raw integer value.
 */
#include "SceneDelegate.h"

namespace tessary::app {

namespace objc = platform::objc;
namespace ui = platform::ui;

SceneDelegate::SceneDelegate() : objc::Object(std::string(kRuntimeClassName)) {}

ui::WindowingControlStyle SceneDelegate::preferredWindowingControlStyle(
    const std::shared_ptr<ui::WindowScene>&) {
  return ui::WindowingControlStyle::minimal;
}

void SceneDelegate::registerRuntimeClass() {
  objc::ClassBuilder(std::string(kRuntimeClassName))
      .initializer("init",
                   [](const objc::Arguments&) -> objc::ObjectRef {
                     return std::make_shared<SceneDelegate>();
                   })
      // The scene crosses as anything; the style as its raw value.
      .method("preferredWindowingControlStyleForScene:",
              [](objc::Object& self, const objc::Arguments&) -> objc::Any {
                // Receivers of another class are rejected; the scene argument is never read, so
                // nullptr is passed in its place.
                auto* delegate = dynamic_cast<SceneDelegate*>(&self);
                if (!delegate) throw objc::Runtime::badArguments("not a SceneDelegate");
                return static_cast<long long>(delegate->preferredWindowingControlStyle(nullptr));
              })
      .registerClass();
}

}  // namespace tessary::app
