// The application's main loop, as the system runs it for an application process.
//
// `UIApplicationMain` adopts the calling thread as the main thread, takes the system's own
// options out of the command line, creates the application object and its delegate by
// object-runtime class name, launches the delegate, connects one window scene (its delegate class
// named by the Info.plist's scene manifest), makes the application active and runs the main run
// loop until the process is asked to end: SIGTERM or SIGINT (or `requestTermination`) terminates
// the application on the main thread (resign, background, terminate), releases its objects (the
// script runtime and its modules with them), flushes the standard user defaults and returns 0.
//
// The system's options (all others are left alone):
//   --bundle <dir>, --data <dir>   the application bundle and data folder (ApplicationPaths.h);
//   --open-url <url>               launch to open a URL: it reaches the delegate's launch options
//                                  under UIApplicationLaunchOptionsURLKey and the scene's
//                                  connection options.
// While it runs, unified-log entries are written to stderr, one readable line each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::ui {

inline constexpr std::string_view UIApplicationLaunchOptionsURLKey =
    "UIApplicationLaunchOptionsURLKey";

// Returns the process's exit status: 0 after an orderly termination, 1 when the application
// cannot be launched (a bad command line, an unknown class name); the reason is on stderr.
int UIApplicationMain(int argc, char** argv, const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName);

// Asks the running main loop to terminate the application, as SIGTERM does. Any thread.
void requestTermination();

}  // namespace platform::ui
