// The "TessaryWebServer" script module: scripts start, query and stop the loopback web server.
#pragma once

#include <memory>

#include "LocalWebServer.h"
#include "platform/script/Module.h"

namespace tessary {

class TessaryWebServerModule : public platform::script::Module {
 public:
  TessaryWebServerModule();
  ~TessaryWebServerModule() override;

  platform::script::ModuleDefinition definition() override;

 private:
  std::shared_ptr<LocalWebServer> server_;
};

}  // namespace tessary
