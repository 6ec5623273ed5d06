// The simulator driver's command line (`tessary-sim <command> [argument]`) read into the
// instruction it sends through the driver channel (DriverChannel.h). Pure: the one file a
// command names is read through the caller's reader, so tests and fuzzing need no files.
//
//   const auto instruction = driverInstruction({"token", "00ff"}, readFile);
//   // {"do": "registration", "token": "00ff"}
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace platform::ui {

// A command line the driver cannot act on; `showUsage` when the usage text would help.
class DriverCommandError : public std::runtime_error {
 public:
  explicit DriverCommandError(const std::string& message, bool showUsage = true)
      : std::runtime_error(message), showUsage_(showUsage) {}
  bool showUsage() const { return showUsage_; }

 private:
  bool showUsage_;
};

// The contents of the file at a path, or a DriverCommandError saying why it cannot be read.
using DriverFileReader = std::function<std::string(const std::string& path)>;

// The instruction for `arguments` (the command first, then its argument). The notification a
// command names is read through `readFile` and must hold a JSON object. Text that the command
// line hands on (a URL, a failure's message) must be UTF-8, so that it crosses the channel
// unchanged. Throws DriverCommandError.
Dictionary driverInstruction(const std::vector<std::string>& arguments,
                             const DriverFileReader& readFile);

}  // namespace platform::ui
