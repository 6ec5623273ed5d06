// The window-scene delegate: the host's base creates the window and starts the script runtime in
// it; this class only chooses the windowing control style.
#pragma once

#include <string_view>

#include "platform/ObjectRuntime.h"
#include "platform/script/SceneDelegateBase.h"

namespace tessary::app {

class SceneDelegate : public platform::objc::Object, public platform::script::SceneDelegateBase {
 public:
  // Registered under the plain name, which the Info.plist's scene manifest names.
  static constexpr std::string_view kRuntimeClassName = "SceneDelegate";

  SceneDelegate();

  // The minimal style, for every scene.
  platform::ui::WindowingControlStyle preferredWindowingControlStyle(
      const std::shared_ptr<platform::ui::WindowScene>& scene) override;

  static void registerRuntimeClass();
};

}  // namespace tessary::app
