// The delegate of the script runtime's factory: it says which script bundle the runtime loads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ObjectRuntime.h"
#include "platform/script/ScriptRuntimeFactory.h"

namespace tessary::app {

class ScriptRuntimeDelegate : public platform::objc::Object,
                              public platform::script::ScriptRuntimeFactoryDelegate {
 public:
  static constexpr std::string_view kRuntimeClassName = "Tessary.ScriptRuntimeDelegate";

  // `runtimeClassName` lets a registered subclass stand in (its selectors then win).
  explicit ScriptRuntimeDelegate(std::string runtimeClassName = std::string(kRuntimeClassName));

  // The runtime's own bundle when it has one; else whatever `bundleURL` answers by selector, so
  // that a subclass's override is used.
  std::optional<std::filesystem::path> sourceURL(
      const platform::script::ScriptRuntime& bridge) override;
  // The application resource "main.jsbundle"; none when it is missing.
  std::optional<std::filesystem::path> bundleURL() const;

  // Makes the class known to the object runtime; done once, at load.
  static void registerRuntimeClass();
};

}  // namespace tessary::app
