/*
 * Builds the fixed lists from which the script host sets up this application: four native modules,
 * one application-delegate subscriber and an entitlements JSON naming the application group. These
 * lists are handed to ListDependencyProvider when the provider is constructed.
 */
#include "ScriptModulesProvider.h"

#include <string>

#include "PulvaneAppDelegateSubscriber.h"
#include "PulvaneScriptSDKModule.h"
#include "TessaryLegacyStoreModule.h"
#include "TessaryShareModule.h"
#include "TessaryWebServerModule.h"

namespace tessary::app {

namespace script = platform::script;

namespace {

script::ListDependencyProvider::Lists lists() {
  script::ListDependencyProvider::Lists lists;
  // Each entry pairs a class with the name it is registered under.
  lists.modules = {
      script::ModuleClass::of<pulvane::PulvaneScriptSDKModule>("PulvaneScriptSDKModule"),
      script::ModuleClass::of<TessaryLegacyStoreModule>("TessaryLegacyStoreModule"),
      script::ModuleClass::of<TessaryShareModule>("TessaryShareModule"),
      script::ModuleClass::of<TessaryWebServerModule>("TessaryWebServerModule"),
  };
  lists.subscribers = {
      script::SubscriberClass::of<pulvane::PulvaneAppDelegateSubscriber>(
          "PulvaneAppDelegateSubscriber"),
  };
  // The share module writes into this group's container.
  lists.entitlements = R"({"appGroups":[")" + std::string(kApplicationGroupIdentifier) + R"("]})";
  return lists;
}

}  // namespace

ScriptModulesProvider::ScriptModulesProvider() : ListDependencyProvider(lists()) {}

}  // namespace tessary::app
