/*
 * Registers runtime classes so that callers reaching objects by selector can use the SDK's error
 * handler, logger, configuration, storage, device, notification parser, networking, WebSocket
 * connection and statistics. Each register function describes one class with a ClassBuilder,
 * pairing each selector with a lambda that takes positional Arguments, calls the C++ object, and
 * turns the result into an Any. Instances wrap a shared_ptr to the C++ object, and instance
 * methods reach it through unwrap. The single public entry point runs all the registrations once
 * per process.
 */
#include "PulvaneSDK/PulvaneRuntimeClasses.h"

#include <mutex>

#include "PulvaneSDK/PulvaneDevice.h"
#include "PulvaneSDK/PulvaneErrorHandler.h"
#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneNetworking.h"
#include "PulvaneSDK/PulvaneNotification.h"
#include "PulvaneSDK/PulvaneStatistics.h"
#include "PulvaneSDK/PulvaneStorage.h"
#include "PulvaneSDK/PulvaneWebSocketConnection.h"

namespace pulvane {

using platform::objc::Any;
using platform::objc::Arguments;
using platform::objc::ClassBuilder;
using platform::objc::Object;
using platform::objc::Wrapper;

namespace {

// When the argument holds no error, a bad-arguments exception is thrown, so each error-handler
// selector fails loudly instead of inventing a value.
const platform::Error& requiredError(const Any& argument) {
  if (const platform::Error* error = argument.error()) return *error;
  throw platform::objc::Runtime::badArguments("expected an error, got " + argument.description());
}

void registerErrorHandler() {
  ClassBuilder("PulvaneErrorHandler")
      .classMethod("mapError:",
                   [](const Arguments& a) -> Any {
                     // The mapped error crosses the boundary as the code that errorCode gives, not
                     // as the error itself.
                     return errorCode(PulvaneErrorHandler::mapError(requiredError(a[0])));
                   })
      .classMethod("userMessageFor:",
                   [](const Arguments& a) -> Any {
                     // Each of these three class methods takes its error as the only argument,
                     // a[0].
                     return PulvaneErrorHandler::userMessage(requiredError(a[0]));
                   })
      .classMethod("isRetryable:",
                   [](const Arguments& a) -> Any {
                     return PulvaneErrorHandler::isRetryable(requiredError(a[0]));
                   })
      .classMethod("retryDelayFor:",
                   [](const Arguments& a) -> Any {
                     return PulvaneErrorHandler::retryDelay(requiredError(a[0]));
                   })
      .registerClass();
}

// The logger's selector forms. Callers pass their own file and line.
void registerLogger() {
  using L = PulvaneLogger;
  using Plain = void (*)(std::string_view, std::string_view, std::string_view, int);
  // Adapts any of the five level functions, since they share one signature; the arguments are
  // message, file, function and line, with the line narrowed to int.
  auto plain = [](Plain log) {
    return [log](const Arguments& a) -> Any {
      log(a[0].string(), a[1].string(), a[2].string(), static_cast<int>(a[3].integer()));
      return Any();
    };
  };
  // The five plain levels share the same four-part selector shape, so the adapter serves them all.
  ClassBuilder("PulvaneLogger")
      .classMethod("verbose:file:function:line:", plain(&L::verbose))
      .classMethod("debug:file:function:line:", plain(&L::debug))
      .classMethod("info:file:function:line:", plain(&L::info))
      .classMethod("warning:file:function:line:", plain(&L::warning))
      .classMethod("error:file:function:line:", plain(&L::error))
      .classMethod("error:message:file:function:line:",
                   [](const Arguments& a) -> Any {
                     // A nil message turns into nullopt, so the error can be logged without any
                     // text.
                     const auto message = a[1].optionalString();
                     // The error comes first here, and file, function and line move one position
                     // later, to a[2] to a[4].
                     L::error(AnyError(requiredError(a[0])),
                              message ? std::optional<std::string_view>(*message) : std::nullopt,
                              a[2].string(), a[3].string(), static_cast<int>(a[4].integer()));
                     return Any();
                   })
      .classMethod("logLevel",
                   [](const Arguments&) -> Any { return static_cast<int>(L::logLevel()); })
      .classMethod("setLogLevel:",
                   [](const Arguments& a) -> Any {
                     L::setLogLevel(a[0].integer());
                     return Any();
                   })
      .classMethod("isConsoleEnabled",
                   [](const Arguments&) -> Any { return L::isConsoleEnabled(); })
      .classMethod("setIsConsoleEnabled:",
                   [](const Arguments& a) -> Any {
                     // The two console selectors call two separate logger functions,
                     // "setIsConsoleEnabled:" and "setConsoleEnabled:"; the same pairing holds for
                     // the system log.
                     L::setIsConsoleEnabled(a[0].boolean());
                     return Any();
                   })
      .classMethod("setConsoleEnabled:",
                   [](const Arguments& a) -> Any {
                     L::setConsoleEnabled(a[0].boolean());
                     return Any();
                   })
      .classMethod("isSystemLogEnabled",
                   [](const Arguments&) -> Any { return L::isSystemLogEnabled(); })
      .classMethod("setIsSystemLogEnabled:",
                   [](const Arguments& a) -> Any {
                     L::setIsSystemLogEnabled(a[0].boolean());
                     return Any();
                   })
      .classMethod("setSystemLogEnabled:",
                   [](const Arguments& a) -> Any {
                     L::setSystemLogEnabled(a[0].boolean());
                     return Any();
                   })
      .classMethod("configureLogLevel:",
                   [](const Arguments& a) -> Any {
                     // Also passes the raw integer argument straight through.
                     L::configureLogLevel(a[0].integer());
                     return Any();
                   })
      .classMethod("enableDevelopmentMode",
                   [](const Arguments&) -> Any {
                     L::enableDevelopmentMode();
                     return Any();
                   })
      .classMethod("enableProductionMode",
                   [](const Arguments&) -> Any {
                     L::enableProductionMode();
                     return Any();
                   })
      .classMethod("disableAllLogs",
                   [](const Arguments&) -> Any {
                     L::disableAllLogs();
                     return Any();
                   })
      .registerClass();
}

void registerConfig() {
  using W = PulvaneConfigObject;
  // No plain "init": a configuration always has its three texts.
  ClassBuilder("PulvaneConfig")
      .initializer(
          "initWithAppId:appKey:baseURL:",
          [](const Arguments& a) {
            // Every configuration object is built through makeConfigObject from the three texts in
            // selector order: app id, app key, then base URL.
            return makeConfigObject(PulvaneConfig(a[0].string(), a[1].string(), a[2].string()));
          })
      .method("appId",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).appId(); })
      .method("appKey",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).appKey(); })
      .method("baseURL",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).baseURL(); })
      .method("description",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).description(); })
      .registerClass();
}

void registerStorage() {
  using W = Wrapper<PulvaneStorage>;
  ClassBuilder("PulvaneStorage")
      .initializer("init",
                   [](const Arguments&) {
                     // Each "init" creates a new storage object, which this wrapper then owns.
                     return std::make_shared<W>("PulvaneStorage",
                                                std::make_shared<PulvaneStorage>());
                   })
      .method(
          "loadDeviceToken",
          [](Object& self, const Arguments&) -> Any { return W::unwrap(self).loadDeviceToken(); })
      .method("saveDeviceToken:",
              [](Object& self, const Arguments& a) -> Any {
                W::unwrap(self).saveDeviceToken(a[0].string());
                return Any();
              })
      .method("loadDeviceId",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).loadDeviceId(); })
      .method("saveDeviceId:",
              [](Object& self, const Arguments& a) -> Any {
                W::unwrap(self).saveDeviceId(a[0].string());
                return Any();
              })
      .method("loadPushPermissionGranted",
              [](Object& self, const Arguments&) -> Any {
                return W::unwrap(self).loadPushPermissionGranted();
              })
      .method("loadBadgeCount",
              [](Object& self, const Arguments&) -> Any {
                // The badge count is widened to long long before it is wrapped as an Any.
                return static_cast<long long>(W::unwrap(self).loadBadgeCount());
              })
      .method("saveBadgeCount:",
              [](Object& self, const Arguments& a) -> Any {
                W::unwrap(self).saveBadgeCount(a[0].integer());
                return Any();
              })
      .method("storageInfo",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).storageInfo(); })
      .registerClass();
}

void registerDevice() {
  using W = Wrapper<const PulvaneDevice>;
  ClassBuilder("PulvaneDevice")
      .initializer("init",
                   [](const Arguments&) {
                     // The device is held as const, and only its getters are exposed.
                     return std::make_shared<W>("PulvaneDevice",
                                                std::make_shared<const PulvaneDevice>());
                   })
      .method("getPushEnvironment",
              [](Object& self, const Arguments&) -> Any {
                return W::unwrap(self).getPushEnvironment();
              })
      .method(
          "getDeviceModel",
          [](Object& self, const Arguments&) -> Any { return W::unwrap(self).getDeviceModel(); })
      .method("getAppVersion",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).getAppVersion(); })
      .method("getUserAgent",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).getUserAgent(); })
      .method(
          "getNetworkType",
          [](Object& self, const Arguments&) -> Any { return W::unwrap(self).getNetworkType(); })
      .registerClass();
}

void registerNotificationParser() {
  ClassBuilder("PulvaneNotificationParser")
      .classMethod("isPulvaneNotification:",
                   [](const Arguments& a) -> Any {
                     // The argument is read as a dictionary and handed on unchanged.
                     return PulvaneNotificationParser::isPulvaneNotification(a[0].dictionary());
                   })
      .classMethod("sourceInfo:",
                   [](const Arguments& a) -> Any {
                     // When no source field holds text, the result is an empty Any.
                     return PulvaneNotificationParser::sourceInfo(a[0].dictionary());
                   })
      .registerClass();
}

void registerNetworking() {
  using W = Wrapper<PulvaneNetworking>;
  ClassBuilder("PulvaneNetworking")
      .initializer("init",
                   [](const Arguments&) {
                     // The networking object comes from its make factory rather than from a
                     // constructor.
                     return std::make_shared<W>("PulvaneNetworking", PulvaneNetworking::make());
                   })
      .method("config",
              [](Object& self, const Arguments&) -> Any {
                auto config = W::unwrap(self).config();
                // A networking object without a configuration answers with an empty Any; otherwise
                // it answers with a new configuration object that wraps a copy.
                if (!config) return Any();
                return makeConfigObject(*config);
              })
      .method("updateConfig:",
              [](Object& self, const Arguments& a) -> Any {
                // The argument must be an object made by the PulvaneConfig class, since it is
                // unwrapped as a configuration object.
                W::unwrap(self).updateConfig(PulvaneConfigObject::unwrap(*a[0].object()));
                return Any();
              })
      .registerClass();
}

void registerWebSocketConnection() {
  using W = Wrapper<PulvaneWebSocketConnection>;
  // Adapts a member function that takes no arguments and returns void, and answers with an empty
  // Any.
  auto call = [](void (PulvaneWebSocketConnection::*operation)()) {
    return [operation](Object& self, const Arguments&) -> Any {
      (W::unwrap(self).*operation)();
      return Any();
    };
  };
  ClassBuilder("PulvaneWebSocketConnection")
      .initializer("initWithBaseUrl:appId:appKey:token:",
                   [](const Arguments& a) {
                     // The four texts are passed in selector order: base URL, app id, app key,
                     // then token.
                     return std::make_shared<W>(
                         "PulvaneWebSocketConnection",
                         PulvaneWebSocketConnection::make(a[0].string(), a[1].string(),
                                                          a[2].string(), a[3].string()));
                   })
      .method("connect", call(&PulvaneWebSocketConnection::connect))
      .method("disconnect", call(&PulvaneWebSocketConnection::disconnect))
      .method("reconnectIfNeeded", call(&PulvaneWebSocketConnection::reconnectIfNeeded))
      .method("isActive",
              [](Object& self, const Arguments&) -> Any { return W::unwrap(self).isActive(); })
      .registerClass();
}

// The lifecycle handlers, which the system reaches by selector.
void registerStatistics() {
  using W = PulvaneStatisticsObject;
  // The same adapter as for the connection, this time over the statistics object's handlers.
  auto call = [](void (PulvaneStatistics::*operation)()) {
    return [operation](Object& self, const Arguments&) -> Any {
      (W::unwrap(self).*operation)();
      return Any();
    };
  };
  // Each call to "shared" wraps what PulvaneStatistics::shared() returns in a new runtime object.
  ClassBuilder("PulvaneStatistics")
      .classMethod(
          "shared",
          [](const Arguments&) -> Any { return makeStatisticsObject(PulvaneStatistics::shared()); })
      .method("applicationWillTerminate", call(&PulvaneStatistics::applicationWillTerminate))
      .method("applicationDidEnterBackground",
              call(&PulvaneStatistics::applicationDidEnterBackground))
      .method("applicationDidBecomeActive", call(&PulvaneStatistics::applicationDidBecomeActive))
      .registerClass();
}

}  // namespace

// The configuration is moved into a const object, so a wrapped configuration can only be read.
std::shared_ptr<PulvaneConfigObject> makeConfigObject(PulvaneConfig config) {
  return std::make_shared<PulvaneConfigObject>(
      "PulvaneConfig", std::make_shared<const PulvaneConfig>(std::move(config)));
}

std::shared_ptr<PulvaneStatisticsObject> makeStatisticsObject(
    std::shared_ptr<PulvaneStatistics> statistics) {
  // Wraps the given statistics object without copying it, under the "PulvaneStatistics" class
  // name.
  return std::make_shared<PulvaneStatisticsObject>("PulvaneStatistics", std::move(statistics));
}

void registerPulvaneRuntimeClasses() {
  static std::once_flag once;
  // call_once runs this block once, so repeated calls, even concurrent ones, never register a
  // class a second time.
  std::call_once(once, [] {
    registerErrorHandler();
    registerLogger();
    registerConfig();
    registerStorage();
    registerDevice();
    registerNotificationParser();
    registerNetworking();
    registerWebSocketConnection();
    registerStatistics();
  });
}

}  // namespace pulvane
