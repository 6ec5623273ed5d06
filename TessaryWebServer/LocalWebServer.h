// The loopback web server behind the "TessaryWebServer" script module: listens on 127.0.0.1 at
// the port that scripts choose and serves the "web" folder of the application's resources.
// All server and client state lives on one serial queue; every operation only enqueues work
// there and settles its promise there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HTTPClient.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "platform/UUID.h"
#include "platform/Value.h"

namespace tessary {

class LocalWebServer : public std::enable_shared_from_this<LocalWebServer> {
 public:
  // How a script promise is settled. Exactly one of the functions is called, once, on the
  // server's queue.
  struct Promise {
    std::function<void(platform::Value)> resolve;
    // A script error code ("ERR_WEB_PORT") and its message.
    std::function<void(std::string code, std::string message)> reject;
    // An error object from which the script host derives code and message. When not given,
    // `reject` receives the error's domain and description.
    std::function<void(platform::Error)> rejectWithError;
  };

  // Where the application's resources are; empty when the bundle has none.
  using ResourceLocator = std::function<std::optional<std::filesystem::path>()>;

  static constexpr std::size_t kMaximumClients = 32;
  static constexpr double kStartupTimeoutSeconds = 5.0;

  // The default locator is the main bundle's resource folder.
  static std::shared_ptr<LocalWebServer> make(ResourceLocator resources = {});
  ~LocalWebServer();
  LocalWebServer(const LocalWebServer&) = delete;
  LocalWebServer& operator=(const LocalWebServer&) = delete;

  // Resolves {"port": port} once listening on 127.0.0.1 at `port`; see performStart.
  void start(std::int64_t port, Promise promise);
  // Shuts down; resolves null when given a promise.
  void stop(std::optional<Promise> promise = std::nullopt);
  // Resolves whether the server is listening right now.
  void isRunning(Promise promise);

  const platform::dispatch::Queue& queue() const { return queue_; }
  // For tests: the number of admitted clients, read on the queue (waits for it).
  std::size_t clientCountForTesting() const;

  // Use `make`.
  explicit LocalWebServer(ResourceLocator resources);

 private:
  void performStart(std::int64_t port, Promise promise);
  void handleListenerState(const platform::network::ListenerState& state, std::int64_t port);
  void accept(std::shared_ptr<platform::network::Connection> connection,
              const std::filesystem::path& resolvedRoot,
              const std::shared_ptr<const platform::fs::FileHandle>& rootFolder);
  void shutdown(const std::string& reason);

  const ResourceLocator resources_;
  const platform::dispatch::Queue queue_;
  std::shared_ptr<platform::network::Listener> listener_;
  bool running_ = false;
  std::int64_t port_ = 0;
  std::vector<Promise> pending_;
  // One per start; dropping it cancels it.
  std::optional<platform::dispatch::Timeout> startupTimeout_;
  std::map<platform::UUID, std::shared_ptr<HTTPClient>> clients_;
};

}  // namespace tessary
