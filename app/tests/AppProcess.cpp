/*
 * Runs the application as a child process for tests and collects its standard output and error
 * line by line. The constructor spawns the executable with the parent's environment plus extra
 * entries. Two reader threads split the pipes into lines under one mutex, waking waiters on each
 * line and when a stream ends. waitForLine, waitForOutputEnd and waitForExit give bounded waits,
 * and the destructor kills a child that is still running before joining both readers.
 * runWithWebServerOnFreePort restarts the app on another port for as long as its script reports
 * the port as taken.
 */
#include "AppProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include "TestBundle.h"
#include "platform/testing/FreePorts.h"

extern char** environ;

namespace tessary::app::testing {

AppProcess::AppProcess(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps these descriptors out of the child except for the dup2 copies, so the readers
  // see end of file once the child's stdout and stderr close.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create pipes");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // argv[0] is the executable's path; the string vectors keep every pointer valid until
  // posix_spawn returns.
  std::vector<std::string> argumentStrings{executable.string()};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStrings;
  for (char** entry = environ; *entry; ++entry) environmentStrings.emplace_back(*entry);
  // The extra entries come after the inherited environment.
  environmentStrings.insert(environmentStrings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& entry : environmentStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int failed =
      ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent then drops its write ends; while it held them, the readers could never reach end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + executable.string());
  }
  // Each reader owns its descriptor and closes it at end of file.
  outReader_ = std::thread([this, fd = out[0]] { read(fd, false); });
  errReader_ = std::thread([this, fd = err[0]] { read(fd, true); });
}

AppProcess::~AppProcess() {
  // A zero wait checks once without blocking; a child still running is killed and reaped so its
  // pipe ends close and both joins can return.
  if (!waitForExit(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    waitForExit();
  }
  outReader_.join();
  errReader_.join();
}

void AppProcess::read(int fd, bool fromStandardError) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    // Interrupted reads are retried; any other error ends the stream just as end of file does.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    // Each complete line is published under the lock without its newline, and waiters are woken.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back({fromStandardError, pending.substr(0, end)});
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // A last line with no newline is still kept.
  if (!pending.empty()) lines_.push_back({fromStandardError, pending});
  // At zero open streams, waitForLine and waitForOutputEnd stop waiting.
  --openStreams_;
  changed_.notify_all();
}

std::optional<std::size_t> AppProcess::waitForLine(std::string_view text,
                                                   std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  // Searches all lines on each wake, so it also finds text printed before the call and returns the
  // earliest match; it gives up when the output has ended with no match or when the wait runs out.
  changed_.wait_for(lock, wait, [&] {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].text.find(text) != std::string::npos) {
        found = i;
        return true;
      }
    }
    return openStreams_ == 0;
  });
  return found;
}

bool AppProcess::waitForOutputEnd(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return openStreams_ == 0; });
}

void AppProcess::signal(int number) const {
  ::kill(pid_, number);
}

std::optional<int> AppProcess::waitForExit(std::chrono::milliseconds wait) {
  // The status is cached because a reaped child cannot be waited for again.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A normal exit gives its exit code and a death by signal gives the negated signal number,
      // e.g. -9 after SIGKILL.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    // Checked only after one waitpid, so a zero wait still reaps a child that has already exited.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls the child's exit: an outside process, not one of the system's timers.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<OutputLine> AppProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string AppProcess::transcript() const {
  std::string text;
  // lines() copies under the lock, so the formatting runs without holding it.
  for (const auto& line : lines()) {
    text += (line.fromStandardError ? "err: " : "out: ") + line.text + "\n";
  }
  return text;
}

// Remembers every port it has handed out in this process and draws again on a repeat, so no two
// callers get the same port from it.
int freeLoopbackPort() {
  static std::mutex mutex;
  static std::set<int> given;
  std::lock_guard lock(mutex);
  for (;;) {
    const int port = platform::testing::freeLoopbackPort();
    if (given.insert(port).second) return port;
  }
}

AppWithWebServer runWithWebServerOnFreePort(const std::filesystem::path& executable,
                                            const TestBundle& bundle) {
  using platform::testing::PortAttempt;
  AppWithWebServer app;
  // Each attempt writes the example script's settings for the candidate, starts a new process that
  // replaces the previous one, and resets `listening` so no index from an earlier attempt
  // survives.
  app.port = platform::testing::onFreePort([&](std::uint16_t candidate) {
    bundle.useExampleScript(TestBundle::settings(candidate));
    app.process = std::make_unique<AppProcess>(executable, bundle.arguments());
    app.listening.reset();
    // The script says either that the server listens or why it could not start.
    const auto said = app.process->waitForLine("web server ");
    // If no report arrives before the wait ends, the search ends with `listening` empty.
    if (!said) return PortAttempt::done;
    const std::string text = app.process->lines()[*said].text;
    // For a taken port, this process is stopped and reaped before another candidate is tried.
    if (text.find("Address already in use") != std::string::npos) {
      app.process->signal(SIGTERM);
      app.process->waitForExit();
      return PortAttempt::taken;
    }
    const auto address = "listening at http://127.0.0.1:" + std::to_string(candidate) + "/";
    // Only the exact address for this candidate sets `listening`; any other report leaves it empty
    // for the test to see.
    if (text.find(address) != std::string::npos) app.listening = said;
    return PortAttempt::done;
  });
  return app;
}

}  // namespace tessary::app::testing
