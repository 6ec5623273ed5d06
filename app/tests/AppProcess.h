// For tests: the built application run as a separate process, on a bundle and data folder of the
// test's own, with its stdout and stderr read line by line as they come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary::app::testing {

// Generous: the process is real and the machine may be busy; a passing test never waits this long.
inline constexpr std::chrono::seconds kProcessWait{20};

struct OutputLine {
  bool fromStandardError = false;
  std::string text;
};

class AppProcess {
 public:
  // Starts `executable` with `arguments` (after the program name) and `environment` entries
  // ("NAME=value") added to this process's environment.
  AppProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {});
  // Kills the process if it still runs.
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  int pid() const { return pid_; }
  // Waits until a line holding `text` has been written (on either stream); its index, or none
  // when the process ended or the wait ran out first.
  std::optional<std::size_t> waitForLine(std::string_view text,
                                         std::chrono::milliseconds wait = kProcessWait);
  // Waits until the process has closed its stdout and stderr (all its lines are in).
  bool waitForOutputEnd(std::chrono::milliseconds wait = kProcessWait);
  void signal(int number) const;
  // The exit status, or -(signal) when a signal ended it; none when it did not end in time.
  std::optional<int> waitForExit(std::chrono::milliseconds wait = kProcessWait);

  std::vector<OutputLine> lines() const;
  // Every line, "err: " marking stderr, for failure messages.
  std::string transcript() const;

 private:
  void read(int fd, bool fromStandardError);

  int pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutputLine> lines_;
  int openStreams_ = 2;
  std::thread outReader_;
  std::thread errReader_;
};

// A free port on 127.0.0.1 at the moment of the call, never the same one twice in a process.
int freeLoopbackPort();

class TestBundle;

// The application run on `bundle` with the example script and its web server on a free port.
struct AppWithWebServer {
  std::unique_ptr<AppProcess> process;
  int port = 0;
  // The index of the line that says the server listens on `port`; none when it never came.
  std::optional<std::size_t> listening;
};
// A different process may take the chosen port before the application binds it: the
// application is then ended and run again on another port.
AppWithWebServer runWithWebServerOnFreePort(const std::filesystem::path& executable,
                                            const TestBundle& bundle);

}  // namespace tessary::app::testing
