// The native-module host inside one runtime: creates the modules, puts them in the scripts'
// reach, runs their functions where they ask, settles promises and delivers events. JavaScript
// thread only (each entry checks it); other threads come in through RuntimeCore::post.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "JSUtilities.h"
#include "RuntimeCore.h"
#include "platform/Dispatch.h"
#include "platform/script/Module.h"

namespace platform {
class Thread;
}

namespace platform::script::detail {

class ScriptEngine;

class ModuleHost {
 public:
  // `thread` is the JavaScript thread, which every call must come from; it outlives the host.
  ModuleHost(ScriptEngine& engine, std::weak_ptr<RuntimeCore> core, const Thread& thread);
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Creates every module, binds it, installs `NativeModules` and `requireNativeModule`, then
  // runs the creation hooks in list order.
  void install(const std::vector<ModuleClass>& classes);
  // Destruction hooks in reverse order, then every module is unbound and every script reference
  // released. Pending promises stay unsettled.
  void teardown();

  std::map<std::string, std::shared_ptr<Module>, std::less<>> modules() const;

  void settle(std::uint64_t promiseId, const Settlement& settlement);
  void forget(std::uint64_t promiseId);
  void deliver(std::size_t moduleIndex, const std::string& eventName, const Dictionary& payload);

 private:
  struct Listener {
    ProtectedObject function;
    bool active = true;
  };
  struct Record {
    std::shared_ptr<Module> instance;
    std::shared_ptr<const ModuleDefinition> definition;
    dispatch::Queue queue;
    ProtectedObject object;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Listener>>> listeners;
  };
  struct PendingPromise {
    ProtectedObject resolve;
    ProtectedObject reject;
  };

  JSObjectRef makeModuleObject(Record& record);
  JSValueRef invoke(Record& record, std::size_t functionIndex, std::size_t argumentCount,
                    const JSValueRef arguments[], JSValueRef* exception);
  JSValueRef invokeAsync(Record& record, std::size_t functionIndex, Array arguments,
                         JSValueRef argumentError, JSValueRef* exception);
  JSValueRef addListener(Record& record, std::size_t argumentCount, const JSValueRef arguments[],
                         JSValueRef* exception);
  void removeListener(Record& record, const std::string& eventName,
                      const std::shared_ptr<Listener>& listener);
  JSObjectRef errorObject(const Error& error) const;
  JSValueRef requireModule(std::size_t argumentCount, const JSValueRef arguments[],
                           JSValueRef* exception);

  ScriptEngine& engine_;
  JSGlobalContextRef context_;
  const Thread& thread_;
  std::weak_ptr<RuntimeCore> core_;
  std::vector<std::unique_ptr<Record>> records_;
  std::unordered_map<std::string, std::size_t> indexByName_;
  std::unordered_map<std::uint64_t, PendingPromise> pending_;
  std::uint64_t nextPromiseId_ = 1;
  bool tornDown_ = false;
};

}  // namespace platform::script::detail
