// Serves a folder with LocalWebServer for load tests: the folder must hold "web/index.html".
// Usage: TessaryWebServerBench <port> <resources folder>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "LocalWebServer.h"
#include "platform/Dispatch.h"
#include "platform/RunLoop.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <resources folder>\n", argv[0]);
    return 2;
  }
  // atoll yields 0 for text that is not a number, and that value goes to start unchanged.
  const std::int64_t port = std::atoll(argv[1]);
  const std::filesystem::path resources = std::filesystem::absolute(argv[2]);

  platform::dispatch::adoptMainThread();
  // The resources lambda always returns the same absolute folder, and the server's files are
  // served from its "web" subfolder, as printed below.
  auto server = tessary::LocalWebServer::make([resources] { return std::optional(resources); });

  std::promise<std::string> started;
  tessary::LocalWebServer::Promise promise;
  // An empty string means the start succeeded; a rejection yields "code: message", which makes
  // main print it and exit with 1.
  promise.resolve = [&](platform::Value) { started.set_value({}); };
  promise.reject = [&](std::string code, std::string message) {
    started.set_value(code + ": " + message);
  };
  server->start(port, promise);
  // Blocks until start settles, so nothing is printed before the port is bound or refused.
  if (const auto failure = started.get_future().get(); !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  std::printf("serving %s on 127.0.0.1:%lld\n", (resources / "web").c_str(),
              static_cast<long long>(port));
  std::fflush(stdout);
  // From here on, requests are served on the main run loop until that loop returns.
  platform::RunLoop::main().run();
  return 0;
}
