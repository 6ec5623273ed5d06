// The application's classes join the object runtime when the program loads, before its entry
// runs, as the platform's loader does for compiled classes.
#include "AppDelegate.h"
#include "SceneDelegate.h"
#include "ScriptRuntimeDelegate.h"

namespace tessary::app {
namespace {

const bool registered = [] {
  AppDelegate::registerRuntimeClass();
  SceneDelegate::registerRuntimeClass();
  ScriptRuntimeDelegate::registerRuntimeClass();
  return true;
}();

}  // namespace
}  // namespace tessary::app
