#include "AppProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

extern char** environ;

namespace tessary::app::testing {

AppProcess::AppProcess(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create pipes");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> argumentStrings{executable.string()};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStrings;
  for (char** entry = environ; *entry; ++entry) environmentStrings.emplace_back(*entry);
  environmentStrings.insert(environmentStrings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& entry : environmentStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int failed =
      ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + executable.string());
  }
  outReader_ = std::thread([this, fd = out[0]] { read(fd, false); });
  errReader_ = std::thread([this, fd = err[0]] { read(fd, true); });
}

AppProcess::~AppProcess() {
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
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back({fromStandardError, pending.substr(0, end)});
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back({fromStandardError, pending});
  --openStreams_;
  changed_.notify_all();
}

std::optional<std::size_t> AppProcess::waitForLine(std::string_view text,
                                                   std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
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
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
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
  for (const auto& line : lines()) {
    text += (line.fromStandardError ? "err: " : "out: ") + line.text + "\n";
  }
  return text;
}

int freeLoopbackPort() {
  static std::mutex mutex;
  static std::set<int> given;
  std::lock_guard lock(mutex);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    if (port == 0) throw std::runtime_error("no free port");
    if (given.insert(port).second) return port;
  }
}

}  // namespace tessary::app::testing
