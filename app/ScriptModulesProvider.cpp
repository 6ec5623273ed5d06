#include "ScriptModulesProvider.h"

#include <string>

#include "TessaryWebServerModule.h"

namespace tessary::app {

namespace script = platform::script;

namespace {

script::ListDependencyProvider::Lists lists() {
  script::ListDependencyProvider::Lists lists;
  lists.modules = {
      script::ModuleClass::of<TessaryWebServerModule>("TessaryWebServerModule"),
  };
  lists.entitlements = R"({"appGroups":[")" + std::string(kApplicationGroup) + R"("]})";
  return lists;
}

}  // namespace

ScriptModulesProvider::ScriptModulesProvider() : ListDependencyProvider(lists()) {}

}  // namespace tessary::app
