/*
 * Runs a loopback file server whose whole state changes only on one serial queue: start, stop and
 * isRunning just post work there. A start checks the port and the bundled web folder, replaces any
 * earlier listener, and keeps its promise pending until the listener is ready, fails or is
 * cancelled, or a start-up time-out fires. Each accepted connection becomes an HTTPClient stored
 * under a random key, and its close callback erases that entry. shutdown removes the listener,
 * rejects pending promises and closes the clients; stop, restarts, listener failures and time-outs
 * all go through it.
 */
#include "LocalWebServer.h"

#include "platform/Bundle.h"
#include "platform/FileSystem.h"
#include "platform/UUID.h"

namespace tessary {

namespace network = platform::network;
namespace dispatch = platform::dispatch;

namespace {

constexpr const char* kQueueLabel = "com.tessary.app.local-web-server";
constexpr const char* kLoopbackHost = "127.0.0.1";

constexpr const char* kPortError = "ERR_WEB_PORT";
constexpr const char* kAssetsError = "ERR_WEB_ASSETS";
constexpr const char* kServerError = "ERR_WEB_SERVER";

constexpr const char* kPortMessage = "端口必须在 1 到 65535 之间";
constexpr const char* kAssetsMessage = "Bundle 中缺少 web/index.html，请检查资源插件";
constexpr const char* kStoppedMessage = "本地 Web 服务已停止";
constexpr const char* kTimedOutMessage = "本地 Web 服务启动超时";

// The value a successful start resolves with, e.g. {"port": 8080}.
platform::Value portResult(std::int64_t port) {
  return platform::Dictionary{{"port", platform::Value(port)}};
}

// Prefers the error object so the script host derives code and message itself; otherwise the
// domain becomes the code and the description the message.
void rejectWithError(const LocalWebServer::Promise& promise, const platform::Error& error) {
  if (promise.rejectWithError) {
    promise.rejectWithError(error);
  } else {
    promise.reject(error.domain(), error.localizedDescription());
  }
}

std::optional<std::filesystem::path> mainBundleResources() {
  return platform::Bundle::main()->resourcePath();
}

}  // namespace

// An empty locator is replaced here, so resources_ always has a target when performStart calls it.
std::shared_ptr<LocalWebServer> LocalWebServer::make(ResourceLocator resources) {
  if (!resources) resources = mainBundleResources;
  return std::make_shared<LocalWebServer>(std::move(resources));
}

LocalWebServer::LocalWebServer(ResourceLocator resources)
    : resources_(std::move(resources)),
      queue_(dispatch::Queue::serial(kQueueLabel, dispatch::QualityOfService::userInitiated)) {}

LocalWebServer::~LocalWebServer() {
  // Reached on whatever thread let go last, possibly without a "stop". The clients still get
  // their completions on the queue, so the rest of the shutdown happens there.
  if (!listener_ && pending_.empty() && clients_.empty()) return;
  // The start-up time-out is cancelled as it goes, on this thread.
  queue_.async([listener = std::move(listener_), pending = std::move(pending_),
                clients = std::move(clients_)] {
    // The lambda owns the moved listener, promises and clients, so they outlive the server until
    // this runs on the queue.
    if (listener) {
      listener->setStateUpdateHandler(nullptr);
      listener->setNewConnectionHandler(nullptr);
      listener->cancel();
    }
    // Pending starts are rejected with the same code and message as an explicit stop.
    for (const auto& promise : pending) promise.reject(kServerError, kStoppedMessage);
    for (const auto& [key, client] : clients) client->close();
  });
}

void LocalWebServer::start(std::int64_t port, Promise promise) {
  // The strong capture keeps the server alive until the queued start has run.
  queue_.async([self = shared_from_this(), port, promise = std::move(promise)] {
    self->performStart(port, promise);
  });
}

void LocalWebServer::stop(std::optional<Promise> promise) {
  queue_.async([self = shared_from_this(), promise = std::move(promise)] {
    self->shutdown(kStoppedMessage);
    // Resolves null even when nothing was running; on an idle server shutdown only resets fields.
    if (promise) promise->resolve(platform::Value());
  });
}

void LocalWebServer::isRunning(Promise promise) {
  queue_.async([self = shared_from_this(), promise = std::move(promise)] {
    promise.resolve(platform::Value(self->running_));
  });
}

std::size_t LocalWebServer::clientCountForTesting() const {
  std::size_t count = 0;
  // sync makes the caller wait so that the map is read on the queue.
  queue_.sync([&] { count = clients_.size(); });
  return count;
}

void LocalWebServer::performStart(std::int64_t port, Promise promise) {
  queue_.assertCurrent();
  // Checked before anything else, e.g. 0 or 70000 is rejected with ERR_WEB_PORT and a running
  // server is left untouched.
  if (port < 1 || port > 65535) {
    promise.reject(kPortError, kPortMessage);
    return;
  }

  // A repeated start on the same port joins the current one: it is answered at once when ready, or
  // queued beside the pending promises. A listener on that port that is neither ready nor pending
  // falls through to a full restart.
  if (listener_ && port_ == port) {
    if (running_) {
      promise.resolve(portResult(port));
      return;
    }
    if (!pending_.empty()) {
      pending_.push_back(std::move(promise));
      return;
    }
  }

  // Any earlier listener is torn down first, rejecting its pending promises as stopped.
  shutdown(kStoppedMessage);

  const auto resources = resources_();
  if (!resources) {
    promise.reject(kAssetsError, kAssetsMessage);
    return;
  }
  const std::filesystem::path root = *resources / "web";
  // Only the index is checked here; other files are looked up per request.
  if (!platform::fs::fileExists(root / "index.html")) {
    promise.reject(kAssetsError, kAssetsMessage);
    return;
  }
  // Every client of this start confines its files to the resolved root; resolving it once here
  // rather than for each connection saves a look-up per piece of the path on every request.
  const auto resolvedRoot = platform::fs::standardizedPath(platform::fs::resolvingSymlinks(root));
  // Held open for the clients of this start, which open their files below it. Without it they
  // open the root by its path each time.
  const std::shared_ptr<const platform::fs::FileHandle> rootFolder =
      platform::fs::FileHandle::openFolder(resolvedRoot);

  network::Parameters parameters;
  parameters.allowLocalEndpointReuse = true;
  // Every step of the server and its clients is short and never waits, so the networking thread
  // may run the idle queue itself: one thread hand-off less per socket event.
  parameters.deliverOnNetworkThread = true;
  // The address and port are fixed through the required endpoint, so the listener itself is made
  // for any port.
  parameters.requiredLocalEndpoint =
      network::Endpoint{kLoopbackHost, static_cast<std::uint16_t>(port)};
  platform::Error creationError;
  auto listener = network::Listener::make(parameters, network::Listener::kAnyPort, &creationError);
  if (!listener) {
    rejectWithError(promise, creationError);
    return;
  }

  // State is stored only once the listener exists, so a creation failure leaves the server as the
  // earlier shutdown left it.
  listener_ = listener;
  port_ = port;
  pending_.clear();
  pending_.push_back(std::move(promise));

  // Each handler holds the server and listener weakly and acts only while this listener is still
  // listener_. Callbacks from a listener of an earlier start are ignored, and its new connections
  // are cancelled.
  const std::weak_ptr<LocalWebServer> weakServer = weak_from_this();
  const std::weak_ptr<network::Listener> weakListener = listener;
  listener->setStateUpdateHandler(
      [weakServer, weakListener, port](const network::ListenerState& state) {
        const auto server = weakServer.lock();
        const auto current = weakListener.lock();
        if (!server || !current || server->listener_ != current) return;
        server->handleListenerState(state, port);
      });
  listener->setNewConnectionHandler([weakServer, weakListener, resolvedRoot,
                                     rootFolder](std::shared_ptr<network::Connection> connection) {
    const auto server = weakServer.lock();
    const auto current = weakListener.lock();
    if (!server || !current || server->listener_ != current) {
      connection->cancel();
      return;
    }
    server->accept(std::move(connection), resolvedRoot, rootFolder);
  });

  // Shuts down only if this listener never became ready; readiness resets startupTimeout_, which
  // cancels it.
  startupTimeout_.emplace(queue_, [weakServer, weakListener] {
    const auto server = weakServer.lock();
    const auto current = weakListener.lock();
    if (server && current && server->listener_ == current && !server->running_) {
      server->shutdown(kTimedOutMessage);
    }
  });
  startupTimeout_->restart(kStartupTimeoutSeconds);

  listener->start(queue_);
}

void LocalWebServer::handleListenerState(const network::ListenerState& state, std::int64_t port) {
  queue_.assertCurrent();
  switch (state.kind) {
    // Not listening for now; the pending promises stay until ready, failure or the time-out.
    case network::ListenerState::Kind::waiting:
      running_ = false;
      break;
    case network::ListenerState::Kind::failed:
      shutdown(state.error.value_or(platform::Error()).localizedDescription());
      break;
    // Settles every pending start with the port and drops the time-out. The moved-from vector is
    // cleared so that pending_ is certainly empty.
    case network::ListenerState::Kind::ready: {
      running_ = true;
      startupTimeout_.reset();
      auto waiting = std::move(pending_);
      pending_.clear();
      for (const auto& promise : waiting) promise.resolve(portResult(port));
      break;
    }
    // Reaches here only for the current listener, because shutdown clears the handler before
    // cancelling its own.
    case network::ListenerState::Kind::cancelled:
      shutdown(kStoppedMessage);
      break;
    case network::ListenerState::Kind::setup:
      break;
  }
}

void LocalWebServer::accept(std::shared_ptr<network::Connection> connection,
                            const std::filesystem::path& resolvedRoot,
                            const std::shared_ptr<const platform::fs::FileHandle>& rootFolder) {
  queue_.assertCurrent();
  // Refused before ready or at kMaximumClients clients; the count drops as clients close and erase
  // their keys.
  if (!running_ || clients_.size() >= kMaximumClients) {
    connection->cancel();
    return;
  }
  // The random key lets the close callback erase exactly this client's entry.
  const auto key = platform::UUID::random();
  auto client = std::make_shared<HTTPClient>(
      connection, resolvedRoot, queue_,
      [weakServer = weak_from_this(), key] {
        if (const auto server = weakServer.lock()) server->clients_.erase(key);
      },
      rootFolder);
  clients_.emplace(key, client);
  // Failure or cancellation of the socket closes the client, which then removes itself from
  // clients_.
  connection->setStateUpdateHandler(
      [weakClient = std::weak_ptr<HTTPClient>(client)](const network::ConnectionState& state) {
        if (state.kind != network::ConnectionState::Kind::failed &&
            state.kind != network::ConnectionState::Kind::cancelled) {
          return;
        }
        if (const auto current = weakClient.lock()) current->close();
      });
  // The connection runs on the same queue; then the idle time-out and the first head read are set
  // up.
  connection->start(queue_);
  client->armTimeout();
  client->receiveHeader();
}

void LocalWebServer::shutdown(const std::string& reason) {
  queue_.assertCurrent();
  running_ = false;
  port_ = 0;
  startupTimeout_.reset();
  if (listener_) {
    listener_->setStateUpdateHandler(nullptr);
    listener_->setNewConnectionHandler(nullptr);
    listener_->cancel();
    listener_.reset();
  }
  // Moved out and cleared so that pending_ is empty before any promise is rejected.
  auto waiting = std::move(pending_);
  pending_.clear();
  for (const auto& promise : waiting) promise.reject(kServerError, reason);

  // Closing a client removes it from `clients_`, so walk a copy.
  const auto snapshot = clients_;
  for (const auto& [key, client] : snapshot) {
    if (!client->closed()) client->close();
  }
  // Removes any entries that are still left, such as clients already closed, for which close
  // returns early without erasing its key.
  clients_.clear();
}

}  // namespace tessary
