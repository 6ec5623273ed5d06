/*
 * Starts the application process and runs it until it ends. UIApplicationMain claims the main
 * thread and installs a SIGTERM/SIGINT watcher. It then strips the system's own command-line
 * options, checks the bundle folder and creates the application delegate from its class name.
 * After the delegate has finished launching, it connects one window scene, opens the driver
 * channel and runs the main run loop. When the loop stops, it tears everything down in a fixed
 * order. Every termination request, whether from a signal or from requestTermination, passes
 * through the shared terminationRequested flag, so only the first one in a run posts the
 * terminate-and-stop block to the main queue.
 */
#include "platform/ui/ApplicationMain.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ApplicationPaths.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/ObjectRuntime.h"
#include "platform/RunLoop.h"
#include "platform/UnifiedLog.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/DriverChannel.h"

namespace platform::ui {
namespace {

// Writes one prefixed line to stderr and flushes at once, so messages appear promptly and in order
// with the mirrored log lines.
void say(const std::string& line) {
  const std::string text = "[UIKit] " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Termination runs once, on the main thread, whoever asked for it first.
std::atomic<bool> terminationRequested{false};

// Posted asynchronously so the calling thread (the signal watcher or a driver request) never
// blocks on the main thread. The application terminates before the loop stops, so
// UIApplicationMain's teardown only begins after termination has run.
void terminateOnMainThread() {
  dispatch::Queue::main().async([] {
    Application::shared().terminate();
    RunLoop::main().stop();
  });
}

// SIGTERM and SIGINT are turned into a byte on a pipe (all a signal handler may safely do); a
// watcher thread reads it and asks the main thread to terminate the application.
class TerminationSignals {
 public:
  TerminationSignals() {
    // O_CLOEXEC keeps the pipe out of child processes. On failure no handler is installed and
    // watcher_ stays unjoinable, which makes the destructor a no-op.
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      say("cannot watch for SIGTERM and SIGINT: " + std::string(std::strerror(errno)));
      return;
    }
    // The write end is published before the handlers go in, so a signal that arrives at once
    // already finds a valid descriptor.
    writeEnd.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = &TerminationSignals::handle;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets slow system calls that the signal interrupts elsewhere resume instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    // The previous dispositions are saved so the destructor can put them back.
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    watcher_ = std::thread([this] { watch(); });
  }

  ~TerminationSignals() {
    if (!watcher_.joinable()) return;
    // Handlers are restored and writeEnd is cleared before the pipe closes, so a late signal
    // writes nowhere rather than into a closed descriptor.
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    writeEnd.store(-1);
    // A zero byte is the stop marker; the handler writes the signal number, which is never zero,
    // so watch can tell the two apart.
    const char stop = 0;
    (void)!::write(pipe_[1], &stop, 1);
    // Joined before the descriptors close, so the watcher never reads from a closed pipe.
    watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  static constexpr int kSignals[2] = {SIGTERM, SIGINT};
  // Static because a signal handler receives no instance; -1 means nothing to write to.
  static inline std::atomic<int> writeEnd{-1};

  static void handle(int signal) {
    // errno is saved and restored because write may change it under the interrupted code.
    const int saved = errno;
    const int fd = writeEnd.load();
    const char byte = static_cast<char>(signal);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
  }

  void watch() {
    for (;;) {
      char byte = 0;
      const auto got = ::read(pipe_[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      // End of file, a read error or the stop byte ends the watcher thread.
      if (got <= 0 || byte == 0) return;
      // Only the first request in a run acts; a second Ctrl-C is read and ignored.
      if (terminationRequested.exchange(true)) continue;
      say(std::string("received ") + (byte == SIGINT ? "SIGINT" : "SIGTERM") +
          ": terminating the application");
      terminateOnMainThread();
    }
  }

  int pipe_[2] = {-1, -1};
  struct sigaction previous_[2]{};
  std::thread watcher_;
};

// Unified-log entries as one line each on stderr: what a developer reads in the console.
void mirrorLogToStandardError() {
  UnifiedLog::setSink([](const LogRecord& record) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds within the current second: for example, 1700000012345 ms since the epoch
    // gives 345.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    // The result has the form "14:03:09.042 [subsystem:category] <type name>: text".
    std::string line = std::string(stamp) + " [" + record.subsystem + ":" + record.category + "] " +
                       std::string(logTypeName(record.type)) + ": " + record.text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

// The system's options; the others stay for the application.
struct LaunchRequest {
  std::optional<std::string> url;
};

// Consumes the path options through ApplicationPaths and both forms of --open-url, and compacts
// every other argument in order. It returns false after printing why. Example: {app, --open-url,
// x, -v} becomes argc 2 with {app, -v, nullptr} and url "x".
bool takeSystemOptions(int& argc, char** argv, LaunchRequest& request) {
  if (!ApplicationPaths::applyCommandLine(argc, argv)) {
    say("--bundle and --data need a folder");
    return false;
  }
  // argv[0], the program name, is always kept.
  int kept = argc > 0 ? 1 : 0;
  for (int i = kept; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--open-url") {
      // A missing or empty value after --open-url is rejected.
      if (i + 1 >= argc || !*argv[i + 1]) {
        say("--open-url needs a URL");
        return false;
      }
      request.url = argv[++i];
    } else if (argument.starts_with("--open-url=")) {
      // 11 is the length of "--open-url=".
      request.url = std::string(argument.substr(11));
      if (request.url->empty()) {
        say("--open-url needs a URL");
        return false;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  // Keeps the argv[argc] == nullptr convention after shrinking.
  if (kept < argc) argv[kept] = nullptr;
  argc = kept;
  return true;
}

// A bundle folder that does not exist, or holds no Info.plist, is no application bundle: most
// likely a mistyped --bundle. Nothing could run from it, so the start fails and names the path.
bool bundleFolderIsUsable(const std::filesystem::path& folder) {
  std::error_code failed;
  // The error_code overloads turn filesystem failures into false instead of exceptions.
  if (!std::filesystem::is_directory(folder, failed)) {
    say("no application bundle at " + folder.string() +
        (std::filesystem::exists(folder, failed) ? ": it is not a folder"
                                                 : ": the folder does not exist"));
    return false;
  }
  const auto info = folder / "Info.plist";
  if (!std::filesystem::exists(info, failed)) {
    say("no application bundle at " + folder.string() + ": " + info.string() + " is missing");
    return false;
  }
  return true;
}

// The scene delegate class of the application role's first scene configuration.
std::optional<std::string> sceneDelegateClassName(const Bundle& bundle) {
  // Walks UIApplicationSceneManifest, then UISceneConfigurations, then
  // UIWindowSceneSessionRoleApplication. Any missing key or wrong value type gives nullopt.
  const Value* node = bundle.infoDictionary().find(std::string_view("UIApplicationSceneManifest"));
  for (const char* key : {"UISceneConfigurations", "UIWindowSceneSessionRoleApplication"}) {
    if (!node || !node->asDictionary()) return std::nullopt;
    node = node->asDictionary()->find(std::string_view(key));
  }
  if (!node || !node->asArray() || node->asArray()->empty()) return std::nullopt;
  const auto* configuration = node->asArray()->front().asDictionary();
  if (!configuration) return std::nullopt;
  const Value* name = configuration->find(std::string_view("UISceneDelegateClassName"));
  if (!name || !name->asString()) return std::nullopt;
  return *name->asString();
}

// Two failures are printed and give nullptr: the runtime throwing Error (for example, an unknown
// class) and an object that is not a T.
template <typename T>
std::shared_ptr<T> createByClassName(const std::string& className, const char* role) {
  objc::ObjectRef object;
  try {
    object = objc::Runtime::create(className);
  } catch (const Error& error) {
    say("cannot create the " + std::string(role) + " \"" + className +
        "\": " + error.localizedDescription());
    return nullptr;
  }
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) say("the class \"" + className + "\" is no " + role);
  return typed;
}

}  // namespace

// The exchange makes concurrent callers (the signal watcher, a driver "terminate" instruction)
// produce a single termination.
void requestTermination() {
  if (terminationRequested.exchange(true)) return;
  say("terminating the application");
  terminateOnMainThread();
}

int UIApplicationMain(int argc, char** argv, const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName) {
  // Adopted first, so that Queue::main() and its assertCurrent checks refer to this thread for
  // everything that follows.
  dispatch::adoptMainThread();
  // Cleared so that a later call within the same process can terminate again.
  terminationRequested = false;
  // Lives for the whole call, so every return path restores the previous signal handlers.
  TerminationSignals signals;

  LaunchRequest request;
  if (!takeSystemOptions(argc, argv, request)) return 1;
  if (!bundleFolderIsUsable(ApplicationPaths::current().bundleFolder)) return 1;
  if (principalClassName && *principalClassName != "UIApplication") {
    say("unknown principal class \"" + *principalClassName + "\": only UIApplication exists");
    return 1;
  }
  if (!delegateClassName) {
    say("no application delegate class given");
    return 1;
  }

  mirrorLogToStandardError();
  auto& application = Application::shared();
  // Clears any state left in the shared application by an earlier run before the new delegate is
  // attached.
  application.reset();
  const auto delegate =
      createByClassName<ApplicationDelegate>(*delegateClassName, "application delegate");
  if (!delegate) {
    // Removes the stderr sink installed above before failing.
    UnifiedLog::setSink(nullptr);
    return 1;
  }
  application.setDelegate(delegate);

  std::optional<Dictionary> launchOptions;
  SceneConnectionOptions connection;
  if (request.url) {
    // One URL reaches both the delegate, as a launch option, and the scene, as a URL context.
    launchOptions = Dictionary{{std::string(UIApplicationLaunchOptionsURLKey), *request.url}};
    connection.urlContexts.push_back({*request.url, std::nullopt});
  }
  // A declined launch is only reported; the scene still connects.
  if (!delegate->didFinishLaunching(application, launchOptions)) {
    say("the application delegate declined the launch");
  }

  std::shared_ptr<SceneDelegate> sceneDelegate;
  if (const auto className = sceneDelegateClassName(*Bundle::main())) {
    sceneDelegate = createByClassName<SceneDelegate>(*className, "scene delegate");
  } else {
    say("the Info.plist names no scene delegate class (UIApplicationSceneManifest): the scene "
        "connects without one");
  }
  // The scene connects even when sceneDelegate is null, because creation failed or no class was
  // named.
  application.connectScene(WindowScene::make(), sceneDelegate, connection);
  // The launch or the scene connection may already have terminated the application; then it is not
  // made active.
  if (!application.isTerminated()) application.moveTo(ApplicationState::active);

  std::unique_ptr<DriverChannel> driverChannel;
  try {
    // Failing to open the channel is not fatal; the application runs without driver control.
    driverChannel = std::make_unique<DriverChannel>(
        DriverChannel::socketPath(ApplicationPaths::current().dataFolder));
  } catch (const Error& error) {
    say("no driver channel: " + error.localizedDescription());
  }

  // Blocks until something calls RunLoop::main().stop(), for example terminateOnMainThread.
  RunLoop::main().run();

  // The channel is closed first, so no driver instruction reaches the application while it is
  // being torn down.
  driverChannel.reset();

  // The objects go on the main thread, where they lived: the delegate takes the script runtime
  // (and its modules' destruction hooks) with it.
  application.reset();
  // Defaults are written after the delegate is gone, so values it set during teardown are
  // included.
  if (auto defaults = UserDefaults::standard(); !defaults->synchronize()) {
    say("the standard user defaults could not be written");
  }
  UnifiedLog::setSink(nullptr);
  return 0;
}

}  // namespace platform::ui
