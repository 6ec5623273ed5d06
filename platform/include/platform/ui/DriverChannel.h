// The local socket through which a driver outside the process (the simulator's command-line
// tool, `tessary-sim`) makes the "operating system" act on the running application.
//
// The application listens on "<data folder>/tessary-sim.sock" (owner only) while its main loop
// runs. A request is one JSON object on one line; the answer is one JSON object on one line:
// the instruction's answer with "ok": true, or {"ok": false, "error": "<why>"}. Instructions name
// what to do under "do":
//   {"do": "openURL", "url": "<url>"}        the connected scene is asked to open the URL;
//   {"do": "lifecycle", "event": "active" | "inactive" | "background" | "terminate"};
//   {"do": "state"}                           the application's state;
// every other instruction goes to the system's notification services (SystemControl.h).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Value.h"

namespace platform::ui {

class DriverChannel {
 public:
  static std::filesystem::path socketPath(const std::filesystem::path& dataFolder);

  // Listens at `socketPath` (replacing a stale socket file) and answers requests on a thread of
  // its own; instructions that touch the application run on the main queue. Throws an Error
  // when it cannot listen.
  explicit DriverChannel(std::filesystem::path socketPath);
  // Stops listening and removes the socket file.
  ~DriverChannel();
  DriverChannel(const DriverChannel&) = delete;
  DriverChannel& operator=(const DriverChannel&) = delete;

  // The driver's side: sends one instruction and returns the answer. Throws an Error when no
  // application listens there or the answer is not JSON.
  static Dictionary send(const std::filesystem::path& socketPath, const Dictionary& instruction);

  // What the application answers to one instruction; on the main thread.
  static Dictionary perform(const Dictionary& instruction);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::ui
