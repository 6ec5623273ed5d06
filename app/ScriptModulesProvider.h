// The list from which the script host builds the application's script environment: the native
// modules, the application-delegate subscribers, the runtime-delegate handlers and the
// entitlements. Only the system's own modules are listed: the published packages' modules that
// the full client also registers are not part of this build.
#pragma once

#include "platform/script/DependencyProvider.h"

namespace tessary::app {

class ScriptModulesProvider : public platform::script::ListDependencyProvider {
 public:
  ScriptModulesProvider();
};

}  // namespace tessary::app
