/*
 * Lets an outside driver process steer the running application over a local stream socket. Each
 * instruction is one JSON object per line, and each answer is one JSON object carrying "ok". A
 * DriverChannel owns the listening socket and a serving thread, which handles one client at a
 * time. The thread hands each instruction to the main queue, waits for the result and writes it
 * back. A stop pipe and the stopping flag let the destructor wake and end that thread. perform
 * runs instructions on the main thread, and the static send is the client side of the same
 * protocol.
 */
#include "platform/ui/DriverChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/SystemControl.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationMain.h"

namespace platform::ui {
namespace {

constexpr std::string_view kErrorDomain = "DriverChannel";
// One request line may hold at most 1 MiB (1 << 20 bytes).
constexpr std::size_t kMaximumRequest = 1 << 20;
constexpr int kReadTimeoutMilliseconds = 5000;

Error channelError(std::string description) {
  return Error::withDescription(std::string(kErrorDomain), 1, std::move(description));
}

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path needs room for the path plus its terminating zero, so a path that fills it exactly is
  // rejected too.
  if (text.size() >= sizeof address.sun_path) {
    throw channelError("the socket path is too long for a local socket: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads one line (without its end); nothing when the peer closed, went quiet or sent too much.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char byte;
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, kReadTimeoutMilliseconds) <= 0) return std::nullopt;
    const auto got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (byte == '\n') return line;
    if (line.size() >= kMaximumRequest) return std::nullopt;
    line.push_back(byte);
  }
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
    const auto wrote = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

const std::string* textMember(const Dictionary& instruction, std::string_view key) {
  const Value* value = instruction.find(key);
  return value ? value->asString() : nullptr;
}

std::string_view stateName(ApplicationState state) {
  switch (state) {
    case ApplicationState::active:
      return "active";
    case ApplicationState::inactive:
      return "inactive";
    case ApplicationState::background:
      return "background";
  }
  // Reached only for a value outside the named enumerators.
  return "inactive";
}

Dictionary answerFor(const std::string& line, const std::atomic<bool>& stopping) {
  Error error;
  const auto request = parseJson(line, &error);
  if (!request) return {{"ok", false}, {"error", "not JSON: " + error.localizedDescription()}};
  const auto* instruction = request->asDictionary();
  if (!instruction) return {{"ok", false}, {"error", "an instruction is a JSON object"}};
  // Not `sync`: the main thread may be ending and waiting for this thread; then the block may
  // never run, and the driver hears so.
  auto done = std::make_shared<std::promise<Dictionary>>();
  auto future = done->get_future();
  // The instruction is copied into the block because request is local to this thread's frame.
  dispatch::Queue::main().async([instruction = *instruction, done] {
    try {
      done->set_value(DriverChannel::perform(instruction));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // Polls every 50 ms so that the destructor's stopping flag can end the wait even if the block
  // never runs.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stopping) return {{"ok", false}, {"error", "the application is ending"}};
  }
  try {
    auto answer = future.get();
    // "ok" is added to the action's own answer. Failures thrown by perform come back as "ok" false
    // with the error's text.
    answer.set("ok", true);
    return answer;
  } catch (const Error& failure) {
    return {{"ok", false}, {"error", failure.localizedDescription()}};
  } catch (const std::exception& failure) {
    return {{"ok", false}, {"error", std::string(failure.what())}};
  }
}

}  // namespace

struct DriverChannel::State {
  std::filesystem::path path;
  int listener = -1;
  int stopPipe[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};

  // The stop pipe is polled alongside the listener, and when it has data the thread returns.
  // Interrupted polls are retried.
  void serve() {
    for (;;) {
      pollfd waiting[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waiting[1].revents) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // One client is served until it closes, falls quiet, sends too much or cannot be written to;
      // others wait in the listen backlog. Blank lines get no answer.
      while (const auto line = readLine(client)) {
        if (line->empty()) continue;
        if (!writeAll(client, serializeJson(Value(answerFor(*line, stopping))) + "\n")) break;
      }
      ::close(client);
    }
  }
};

std::filesystem::path DriverChannel::socketPath(const std::filesystem::path& dataFolder) {
  return dataFolder / "tessary-sim.sock";
}

// The address is checked before anything is created, so a path that is too long throws without
// side effects. A stale socket file from an earlier run is removed so that bind can succeed.
DriverChannel::DriverChannel(std::filesystem::path socketPath) : state_(std::make_shared<State>()) {
  state_->path = std::move(socketPath);
  const auto address = addressOf(state_->path);
  std::error_code ignored;
  std::filesystem::create_directories(state_->path.parent_path(), ignored);
  std::filesystem::remove(state_->path, ignored);
  state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->listener < 0) throw channelError(systemError("cannot create the driver socket"));
  // Only this user may steer the application.
  const mode_t previous = ::umask(0077);
  const int bound =
      ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0 || ::listen(state_->listener, 4) != 0 ||
      ::pipe2(state_->stopPipe, O_CLOEXEC) != 0) {
    const auto failure = channelError(systemError("cannot listen at " + state_->path.string()));
    ::close(state_->listener);
    throw failure;
  }
  // The thread holds its own reference to State.
  state_->thread = std::thread([state = state_] { state->serve(); });
}

DriverChannel::~DriverChannel() {
  // stopping is set before the wake-up byte, so a request waiting in answerFor gives up instead of
  // keeping join waiting.
  state_->stopping = true;
  const char stop = 1;
  (void)!::write(state_->stopPipe[1], &stop, 1);
  state_->thread.join();
  ::close(state_->listener);
  ::close(state_->stopPipe[0]);
  ::close(state_->stopPipe[1]);
  std::error_code ignored;
  // Removes the socket file, so a later send finds no listener rather than a dead file.
  std::filesystem::remove(state_->path, ignored);
}

// Must run on the main queue. "openURL" goes to the first connected scene's delegate, and
// "lifecycle" maps event words to state moves or to a termination request. "state" adds
// applicationState to SystemControl's answer, and every other action is passed to SystemControl
// unchanged. Failures are thrown as Error.
Dictionary DriverChannel::perform(const Dictionary& instruction) {
  dispatch::Queue::main().assertCurrent();
  const auto* action = textMember(instruction, "do");
  if (!action) throw channelError("the instruction names no action under \"do\"");
  auto& application = Application::shared();
  if (*action == "openURL") {
    const auto* url = textMember(instruction, "url");
    if (!url || url->empty()) throw channelError("openURL needs a \"url\"");
    const auto scenes = application.connectedScenes();
    if (scenes.empty() || !scenes.front()->delegate()) {
      throw channelError("no connected scene can open URLs");
    }
    scenes.front()->delegate()->sceneOpenURLContexts(scenes.front(), {{*url, std::nullopt}});
    return {};
  }
  if (*action == "lifecycle") {
    const auto* event = textMember(instruction, "event");
    if (!event) throw channelError("lifecycle needs an \"event\"");
    if (*event == "terminate") {
      // Termination is only requested here; the answer is sent before the posted termination runs.
      requestTermination();
    } else if (*event == "active") {
      application.moveTo(ApplicationState::active);
    } else if (*event == "inactive" || *event == "resign") {
      application.moveTo(ApplicationState::inactive);
    } else if (*event == "background") {
      application.moveTo(ApplicationState::background);
    } else {
      throw channelError("unknown lifecycle event \"" + *event +
                         "\": active, inactive, background or terminate");
    }
    return {};
  }
  if (*action == "state") {
    auto state = SystemControl::shared().perform(instruction);
    state.set("applicationState", std::string(stateName(application.applicationState())));
    return state;
  }
  return SystemControl::shared().perform(instruction);
}

Dictionary DriverChannel::send(const std::filesystem::path& socketPath,
                               const Dictionary& instruction) {
  const auto address = addressOf(socketPath);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw channelError(systemError("cannot create a socket"));
  // connect fails when no application has bound the socket, so the message points at the
  // application not running.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const auto failure = channelError(
        systemError("no application listens at " + socketPath.string() + " (is it running?)"));
    ::close(fd);
    throw failure;
  }
  const bool sent = writeAll(fd, serializeJson(Value(instruction)) + "\n");
  // The reply is read with the same per-byte timeout as on the server side.
  const auto line = sent ? readLine(fd) : std::nullopt;
  ::close(fd);
  if (!line) throw channelError("the application did not answer");
  Error error;
  const auto answer = parseJson(*line, &error);
  if (!answer || !answer->asDictionary()) {
    throw channelError("the application's answer is not a JSON object: " + *line);
  }
  return *answer->asDictionary();
}

}  // namespace platform::ui
