// tessary-sim: the simulator's command-line driver. It makes the "operating system" act on the
// running application through the application's driver socket in its data folder.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ApplicationPaths.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/ui/DriverChannel.h"
#include "platform/ui/DriverCommand.h"

namespace {

using platform::Dictionary;
using platform::Value;

// Printed on stderr for help, for a bad --data or --bundle, and for command errors whose
// showUsage() is true.
constexpr const char* kUsage =
    R"(usage: tessary-sim [--data <dir>] [--bundle <dir>] <command> [argument]

The application's data folder: --data, else $TESSARY_DATA_DIR, else $XDG_DATA_HOME/tessary, else
~/.local/share/tessary (the same rule as the application's).

Commands:
  state                           print the application's state
  grant | refuse                  answer notification permission requests
  permission-failure [message]    make permission requests fail
  token <hex>                     the device token that registrations for remote notifications get
  registration-failure [message]  make registrations for remote notifications fail
  push <file.json>                deliver a remote notification while in the foreground
                                  (to the notification center's delegate)
  push-background <file.json>     deliver it to the application delegate (background fetch)
  tap <file.json>                 the user taps the notification
  dismiss <file.json>             the user dismisses the notification
  active | inactive | background  move the application to that state
  terminate                       end the application
  open-url <url>                  open a URL in the running application, or launch the
                                  application with it when it is not running
The notification file holds the notification's payload: a JSON object, usually with "aps".
)";

// The notification file a command names, for the command parser.
std::string readFile(const std::string& path) {
  // The file is opened in binary mode, so the payload's bytes reach the parser unchanged.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  // An unopenable or failed read throws a DriverCommandError constructed with false. main prints
  // the usage only when showUsage() holds.
  if (!file || file.bad()) {
    throw platform::ui::DriverCommandError("cannot read the notification file " + path, false);
  }
  return text.str();
}

// Replaces this process with the application, launched to open `url`.
int launchWithURL(const std::string& url, char* self) {
  // main has already applied --data and --bundle to ApplicationPaths, so the launched application
  // gets the same folders the driver used.
  const auto paths = platform::ApplicationPaths::current();
  std::error_code ignored;
  // The driver's own path comes from /proc/self/exe, falling back to argv[0], which may be
  // relative. The application is expected beside it under the name "Tessary".
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (executable.empty()) executable = self;
  const auto app = (executable.parent_path() / "Tessary").string();
  const auto data = paths.dataFolder.string();
  const auto bundle = paths.bundleFolder.string();
  // The argument vector ends with nullptr as execv requires. The strings it points into stay
  // alive, because execv either replaces the process or returns here.
  std::vector<const char*> argv{app.c_str(),    "--data",     data.c_str(), "--bundle",
                                bundle.c_str(), "--open-url", url.c_str(),  nullptr};
  std::cerr << "tessary-sim: the application is not running: launching " << app << "\n";
  ::execv(app.c_str(), const_cast<char* const*>(argv.data()));
  std::cerr << "tessary-sim: cannot launch " << app << "\n";
  return 1;
}

}  // namespace

// Exit codes: 0 for success or explicit help, 2 for usage and command errors, 1 when sending fails
// or the application refuses.
int main(int argc, char** argv) {
  char* self = argv[0];
  if (!platform::ApplicationPaths::applyCommandLine(argc, argv)) {
    std::cerr << "tessary-sim: --data and --bundle need a folder\n" << kUsage;
    return 2;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
    std::cerr << kUsage;
    // With no arguments at all this is an error (2); asking for help succeeds (0).
    return arguments.empty() ? 2 : 0;
  }
  Dictionary instruction;
  try {
    // Commands that name a notification file have it read through readFile, whose errors surface
    // in the catch below.
    instruction = platform::ui::driverInstruction(arguments, readFile);
  } catch (const platform::ui::DriverCommandError& error) {
    std::cerr << "tessary-sim: " << error.what() << "\n";
    if (error.showUsage()) std::cerr << "\n" << kUsage;
    return 2;
  }
  const auto socket =
      platform::ui::DriverChannel::socketPath(platform::ApplicationPaths::current().dataFolder);
  Dictionary answer;
  try {
    // A failed send, such as an unreachable socket, exits 1. The exception is open-url, which
    // launches the application instead.
    answer = platform::ui::DriverChannel::send(socket, instruction);
  } catch (const platform::Error& error) {
    if (arguments[0] == "open-url") return launchWithURL(arguments[1], self);
    std::cerr << "tessary-sim: " << error.localizedDescription() << "\n";
    return 1;
  }
  const Value* ok = answer.find(std::string_view("ok"));
  // Anything other than a boolean "ok" set to true counts as refusal. A string "error" gives the
  // reason when present.
  if (!ok || !ok->asBool() || !*ok->asBool()) {
    const Value* why = answer.find(std::string_view("error"));
    std::cerr << "tessary-sim: the application refused: "
              << (why && why->asString() ? *why->asString() : std::string("no reason given"))
              << "\n";
    return 1;
  }
  // "ok" is removed so only the payload remains. A bare {"ok": true} prints nothing, while a state
  // answer prints as pretty JSON with sorted keys.
  answer.erase(Value("ok"));
  if (!answer.empty()) {
    std::cout << platform::serializeJson(Value(answer), {.sortedKeys = true, .pretty = true})
              << "\n";
  }
  return 0;
}
