/*
 * Exposes one shared LocalWebServer to scripts as three async functions: start, stop and
 * isRunning. Each function hands the server a Promise whose callbacks settle the script's promise.
 * The destroy hook and every function capture a copy of server_, so the server lives as long as
 * any of them is held, not just as long as the module object.
 */
#include "TessaryWebServerModule.h"

#include <utility>

namespace tessary {
namespace {

using platform::script::Argument;

// Settles a script promise from the server's queue.
LocalWebServer::Promise forward(platform::script::Promise promise) {
  // Each callback holds its own copy of the script promise handle, and whichever callback the
  // server calls settles it.
  return {
      .resolve = [promise](platform::Value value) { promise.resolve(std::move(value)); },
      .reject = [promise](
                    std::string code,
                    std::string message) { promise.reject(std::move(code), std::move(message)); },
      .rejectWithError = [promise](platform::Error error) { promise.reject(error); },
  };
}

}  // namespace

TessaryWebServerModule::TessaryWebServerModule() : server_(LocalWebServer::make()) {}

// The server's own queue keeps it alive until its queued shutdown has run.
TessaryWebServerModule::~TessaryWebServerModule() = default;

platform::script::ModuleDefinition TessaryWebServerModule::definition() {
  return platform::script::ModuleDefinition("TessaryWebServer")
      .onDestroy([server = server_] { server->stop(); })
      .asyncFunction(
          "start", {Argument::integer()},
          [server = server_](const platform::Array& arguments, platform::script::Promise promise) {
            // The port comes from the single integer argument and is passed to start as a 64-bit
            // value, so range checking is left to start.
            server->start(*arguments[0].asInt64(), forward(std::move(promise)));
          })
      .asyncFunction("stop", {},
                     [server = server_](const platform::Array&, platform::script::Promise promise) {
                       server->stop(forward(std::move(promise)));
                     })
      .asyncFunction("isRunning", {},
                     [server = server_](const platform::Array&, platform::script::Promise promise) {
                       server->isRunning(forward(std::move(promise)));
                     });
}

}  // namespace tessary
