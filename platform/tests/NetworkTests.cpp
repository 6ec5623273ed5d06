#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/Network.h"
#include "platform/testing/FreePorts.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace platform::network {
namespace {

using Kind = ListenerState::Kind;
using platform::testing::HeldLoopbackPort;
using platform::testing::PortAttempt;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A blocking peer socket.
struct Peer {
  explicit Peer(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = loopback(port);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Peer() { ::close(fd); }
  void send(std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Bytes until the other side closes; nothing when it stays open for 10 s.
  std::optional<std::string> readUntilClosed() {
    std::string received;
    while (true) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 10000) <= 0) return std::nullopt;
      char buffer[4096];
      const auto got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }
  int fd;
  bool connected = false;
};

// Everything that handlers report, in arrival order, with the check that they ran on the queue.
class Events {
 public:
  using Event = std::variant<ListenerState, ConnectionState, std::shared_ptr<Connection>,
                             std::tuple<std::optional<Data>, bool, std::optional<Error>>,
                             std::optional<Error>>;

  explicit Events(dispatch::Queue queue) : queue_(std::move(queue)) {}

  void add(Event event) {
    std::lock_guard lock(mutex_);
    if (!queue_.isCurrent()) offQueue_ = true;
    pending_.push_back(std::move(event));
    changed_.notify_all();
  }

  // The next event, waiting up to 10 s of real time.
  std::optional<Event> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !pending_.empty(); })) {
      return std::nullopt;
    }
    auto event = std::move(pending_.front());
    pending_.pop_front();
    return event;
  }

  template <typename T>
  T nextOf() {
    auto event = next();
    EXPECT_TRUE(event) << "no event arrived";
    if (!event) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*event)) << "event " << event->index();
    if (!std::holds_alternative<T>(*event)) return T{};
    return std::get<T>(std::move(*event));
  }

  bool quietFor(int milliseconds) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return !pending_.empty(); });
  }

  bool ranOffQueue() {
    std::lock_guard lock(mutex_);
    return offQueue_;
  }

 private:
  dispatch::Queue queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> pending_;
  bool offQueue_ = false;
};

using Received = std::tuple<std::optional<Data>, bool, std::optional<Error>>;

Data bytes(std::string_view text) {
  return Data(text.begin(), text.end());
}

class NetworkTest : public ::testing::Test {
 protected:
  std::shared_ptr<Listener> makeListener(std::uint16_t port, bool deliverOnNetworkThread = false) {
    Parameters parameters;
    parameters.allowLocalEndpointReuse = true;
    parameters.deliverOnNetworkThread = deliverOnNetworkThread;
    parameters.requiredLocalEndpoint = Endpoint{"127.0.0.1", port};
    auto listener = Listener::make(parameters);
    listener->setStateUpdateHandler(
        [events = events_](const ListenerState& state) { events->add(state); });
    listener->setNewConnectionHandler([events = events_](std::shared_ptr<Connection> connection) {
      events->add(std::move(connection));
    });
    return listener;
  }

  static bool portWasTaken(const ListenerState& state) {
    return state.kind == Kind::failed && state.error && state.error->code() == EADDRINUSE;
  }

  // Starts a new `listener_` on `port` and returns the first state it reports. A listener that
  // found its port taken is dropped without a word: its cancellation is no event of the test's.
  ListenerState startListener(std::uint16_t port, bool deliverOnNetworkThread = false,
                              const std::function<void()>& prepare = {}) {
    listener_ = makeListener(port, deliverOnNetworkThread);
    if (prepare) prepare();
    listener_->start(queue_);
    const auto state = events_->nextOf<ListenerState>();
    if (portWasTaken(state)) listener_->setStateUpdateHandler(nullptr);
    return state;
  }

  // Starts `listener_` on a free port and returns the port with the state it reported; tries
  // another port when a different process took the chosen one first. `prepare` runs on each new
  // listener before it starts.
  std::pair<std::uint16_t, ListenerState> startOnFreePort(
      bool deliverOnNetworkThread = false, const std::function<void()>& prepare = {}) {
    ListenerState state;
    const auto port = platform::testing::onFreePort([&](std::uint16_t candidate) {
      state = startListener(candidate, deliverOnNetworkThread, prepare);
      return portWasTaken(state) ? PortAttempt::taken : PortAttempt::done;
    });
    return {port, state};
  }

  // A started listener and one accepted, started connection with its peer.
  std::shared_ptr<Connection> acceptOne(std::unique_ptr<Peer>& peer,
                                        bool deliverOnNetworkThread = false) {
    const auto [port, listening] = startOnFreePort(deliverOnNetworkThread);
    EXPECT_EQ(listening.kind, Kind::ready);
    peer = std::make_unique<Peer>(port);
    EXPECT_TRUE(peer->connected);
    auto connection = events_->nextOf<std::shared_ptr<Connection>>();
    if (!connection) return nullptr;
    connection->setStateUpdateHandler(
        [events = events_](const ConnectionState& state) { events->add(state); });
    connection->start(queue_);
    EXPECT_EQ(events_->nextOf<ConnectionState>().kind, ConnectionState::Kind::ready);
    return connection;
  }

  void receive(Connection& connection, std::size_t minimum, std::size_t maximum) {
    connection.receive(
        minimum, maximum,
        [events = events_](std::optional<Data> data, bool complete, std::optional<Error> error) {
          events->add(Received{std::move(data), complete, std::move(error)});
        });
  }

  void TearDown() override {
    EXPECT_FALSE(events_->ranOffQueue()) << "a handler ran off the queue it was started on";
  }

  dispatch::Queue queue_ = dispatch::Queue::serial("network-test");
  // Shared with the handlers, so that reports arriving after a test ends go nowhere harmful.
  std::shared_ptr<Events> events_ = std::make_shared<Events>(queue_);
  std::shared_ptr<Listener> listener_;
};

TEST_F(NetworkTest, ReceivesWithinTheGivenBoundsAndSeesThePeerFinish) {
  std::unique_ptr<Peer> peer;
  auto connection = acceptOne(peer);
  ASSERT_TRUE(connection);

  peer->send("hello world");
  receive(*connection, 1, 5);
  auto [data, complete, error] = events_->nextOf<Received>();
  EXPECT_EQ(data, bytes("hello"));
  EXPECT_FALSE(complete);
  EXPECT_FALSE(error);

  // At least 10 bytes: waits for the rest to arrive.
  receive(*connection, 10, 100);
  peer->send("!!!!");
  std::tie(data, complete, error) = events_->nextOf<Received>();
  EXPECT_EQ(data, bytes(" world!!!!"));

  ::shutdown(peer->fd, SHUT_WR);
  receive(*connection, 1, 100);
  std::tie(data, complete, error) = events_->nextOf<Received>();
  EXPECT_FALSE(data);
  EXPECT_TRUE(complete);
  EXPECT_FALSE(error);
}

TEST_F(NetworkTest, SendsInOrderAndCancelEndsEverything) {
  std::unique_ptr<Peer> peer;
  auto connection = acceptOne(peer);
  ASSERT_TRUE(connection);

  for (const auto* piece : {"one ", "two ", "three"}) {
    connection->send(bytes(piece),
                     [events = events_](std::optional<Error> error) { events->add(error); });
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(events_->nextOf<std::optional<Error>>());

  receive(*connection, 1, 100);
  connection->cancel();
  const auto [data, complete, error] = events_->nextOf<Received>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(error->code(), ECANCELED);
  EXPECT_EQ(events_->nextOf<ConnectionState>().kind, ConnectionState::Kind::cancelled);

  connection->send(bytes("late"),
                   [events = events_](std::optional<Error> sendError) { events->add(sendError); });
  const auto late = events_->nextOf<std::optional<Error>>();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->code(), ECANCELED);
  EXPECT_EQ(peer->readUntilClosed(), "one two three");
}

// A file written to a temporary folder, opened for reading.
struct TemporaryFile {
  explicit TemporaryFile(const std::string& content) {
    const auto written = folders.dataFolder() / "file.bin";
    std::ofstream(written, std::ios::binary) << content;
    handle = fs::FileHandle::openForReading(written);
  }
  platform::testing::TemporaryApplicationFolders folders;
  std::shared_ptr<const fs::FileHandle> handle;
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// The prefix and the file's span arrive in order, also when the span is larger than the socket
// buffers, and plain sends queued behind follow them.
TEST_F(NetworkTest, SendsAFileSpanAfterItsPrefix) {
  const auto content = pattern(3 * 1024 * 1024);
  TemporaryFile file(content);
  ASSERT_TRUE(file.handle);
  std::unique_ptr<Peer> peer;
  auto connection = acceptOne(peer);
  ASSERT_TRUE(connection);

  const std::size_t offset = 10;
  const std::size_t length = content.size() - 20;
  connection->sendFile(bytes("head:"), file.handle, offset, length,
                       [events = events_](std::optional<Error> error) { events->add(error); });
  connection->send(bytes(":tail"),
                   [events = events_](std::optional<Error> error) { events->add(error); });
  auto received = std::async(std::launch::async, [&] { return peer->readUntilClosed(); });
  EXPECT_FALSE(events_->nextOf<std::optional<Error>>());
  EXPECT_FALSE(events_->nextOf<std::optional<Error>>());
  connection->cancel();
  const auto text = received.get();
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == "head:" + content.substr(offset, length) + ":tail")
      << text->size() << " bytes";
}

// A file shorter than the span fails that send after the bytes it had; the connection stays
// usable, and the send behind it goes out.
TEST_F(NetworkTest, FileEndingEarlyFailsOnlyItsSend) {
  TemporaryFile file("0123456789");
  ASSERT_TRUE(file.handle);
  std::unique_ptr<Peer> peer;
  auto connection = acceptOne(peer);
  ASSERT_TRUE(connection);

  connection->sendFile(bytes("<"), file.handle, 6, 100,
                       [events = events_](std::optional<Error> error) { events->add(error); });
  connection->send(bytes(">"),
                   [events = events_](std::optional<Error> error) { events->add(error); });
  const auto failed = events_->nextOf<std::optional<Error>>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), ENODATA);
  EXPECT_FALSE(events_->nextOf<std::optional<Error>>());
  connection->cancel();
  EXPECT_EQ(peer->readUntilClosed(), "<6789>");
}

TEST_F(NetworkTest, SendLargerThanTheSocketBuffersWaitsForThePeer) {
  std::unique_ptr<Peer> peer;
  auto connection = acceptOne(peer);
  ASSERT_TRUE(connection);

  const std::size_t size = 32 * 1024 * 1024;
  Data large(size);
  for (std::size_t i = 0; i < size; ++i) large[i] = static_cast<std::uint8_t>(i % 251);
  connection->send(large, [events = events_](std::optional<Error> error) { events->add(error); });
  // Nobody reads yet: the send cannot have completed.
  EXPECT_TRUE(events_->quietFor(100));

  std::string received;
  while (received.size() < size) {
    char buffer[65536];
    const auto got = ::recv(peer->fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    received.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_FALSE(events_->nextOf<std::optional<Error>>());
  EXPECT_TRUE(std::equal(large.begin(), large.end(), received.begin(), received.end(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(NetworkTest, RemovedStateHandlerSeesNoCancel) {
  std::unique_ptr<Peer> peer;
  auto connection = acceptOne(peer);
  ASSERT_TRUE(connection);
  queue_.sync([&] {
    connection->setStateUpdateHandler(nullptr);
    connection->cancel();
  });
  EXPECT_EQ(peer->readUntilClosed(), "");
  EXPECT_TRUE(events_->quietFor(100));
}

TEST_F(NetworkTest, ReleasedConnectionIsClosed) {
  std::unique_ptr<Peer> peer;
  auto connection = acceptOne(peer);
  ASSERT_TRUE(connection);
  connection.reset();
  EXPECT_EQ(peer->readUntilClosed(), "");
}

TEST_F(NetworkTest, ConnectionWithoutAHandlerIsCancelled) {
  const auto [port, state] =
      startOnFreePort(false, [&] { listener_->setNewConnectionHandler(nullptr); });
  EXPECT_EQ(state.kind, Kind::ready);
  Peer peer(port);
  ASSERT_TRUE(peer.connected);
  EXPECT_EQ(peer.readUntilClosed(), "");
}

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct DeliveryCase {
  std::string name;
  bool deliverOnNetworkThread;
};

void PrintTo(const DeliveryCase& c, std::ostream* out) {
  *out << c.name;
}

class DeliveryTest : public NetworkTest, public ::testing::WithParamInterface<DeliveryCase> {};

// A completion that waited for the socket reaches the queue from the networking thread. Only a
// listener that asked for it lets that thread run the idle queue itself; any other queue gets the
// completion like any other block, so what it runs never holds up the process's sockets.
TEST_P(DeliveryTest, CompletionRunsOnTheNetworkingThreadOnlyWhereAsked) {
  std::unique_ptr<Peer> peer;
  auto connection = acceptOne(peer, GetParam().deliverOnNetworkThread);
  ASSERT_TRUE(connection);
  std::promise<std::string> ranOn;
  connection->receive(1, 64, [&ranOn](std::optional<Data>, bool, std::optional<Error>) {
    ranOn.set_value(currentThreadName());
  });
  // Whatever ran before is over: the queue is idle when the bytes arrive.
  queue_.sync([] {});
  peer->send("x");
  auto future = ranOn.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const bool onNetworkThread = future.get() == "tessary.net";
  EXPECT_EQ(onNetworkThread, GetParam().deliverOnNetworkThread);
  connection->cancel();
}

INSTANTIATE_TEST_SUITE_P(Parameters, DeliveryTest,
                         ::testing::Values(DeliveryCase{"Asked", true},
                                           DeliveryCase{"NotAsked", false}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// The networking thread runs an idle queue itself rather than waking a worker; the queue must
// still run one block at a time, whoever submits to it.
TEST_F(NetworkTest, QueueFedBySocketsAndOtherThreadsRunsOneBlockAtATime) {
  struct Exclusive {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    void run() {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  auto exclusive = std::make_shared<Exclusive>();
  const auto [port, state] = startOnFreePort(true, [&] {
    listener_->setNewConnectionHandler([this, exclusive](std::shared_ptr<Connection> connection) {
      exclusive->run();
      connection->start(queue_);
      connection->receive(1, 64, [connection, exclusive](std::optional<Data>, bool, auto) {
        exclusive->run();
        connection->send(bytes("reply"), [connection, exclusive](std::optional<Error>) {
          exclusive->run();
          connection->cancel();
        });
      });
    });
  });
  ASSERT_EQ(state.kind, Kind::ready);

  std::atomic<bool> stop{false};
  std::atomic<int> submitted{0};
  std::atomic<int> ran{0};
  auto feeding = std::make_shared<std::promise<void>>();
  dispatch::Queue::global().async([&, feeding] {
    while (!stop) {
      // A few blocks at a time, so that socket events are not stuck behind a long backlog.
      if (submitted.load() - ran.load() >= 4) {
        std::this_thread::yield();
        continue;
      }
      ++submitted;
      queue_.async([exclusive, &ran] {
        exclusive->run();
        ++ran;
      });
    }
    feeding->set_value();
  });
  for (int request = 0; request < 50; ++request) {
    Peer peer(port);
    ASSERT_TRUE(peer.connected);
    peer.send("x");
    EXPECT_EQ(peer.readUntilClosed(), "reply");
  }
  stop = true;
  feeding->get_future().wait();
  queue_.sync([] {});
  EXPECT_EQ(ran.load(), submitted.load());
  EXPECT_FALSE(exclusive->overlapped.load());
}

// A queue run by the networking thread closes the port before `cancel` returns.
TEST_F(NetworkTest, ListenerCancelledOnItsQueueRefusesTheNextConnection) {
  const auto [port, state] = startOnFreePort(true, [&] {
    listener_->setNewConnectionHandler(
        [events = events_, weak = std::weak_ptr<Listener>(listener_)](auto connection) {
          if (const auto listener = weak.lock()) listener->cancel();
          events->add(std::move(connection));
        });
  });
  ASSERT_EQ(state.kind, Kind::ready);
  Peer first(port);
  ASSERT_TRUE(first.connected);
  EXPECT_TRUE(events_->nextOf<std::shared_ptr<Connection>>());
  EXPECT_FALSE(Peer(port).connected);
}

TEST_F(NetworkTest, ListenerOnABusyPortFailsWithTheSystemsError) {
  HeldLoopbackPort other;
  ASSERT_TRUE(other.listen());

  listener_ = makeListener(other.port());
  listener_->start(queue_);
  const auto state = events_->nextOf<ListenerState>();
  EXPECT_EQ(state.kind, Kind::failed);
  ASSERT_TRUE(state.error);
  EXPECT_EQ(state.error->domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(state.error->code(), EADDRINUSE);
  EXPECT_EQ(state.error->localizedDescription(), "Address already in use");
}

TEST_F(NetworkTest, CancelReportsCancelledAndFreesThePort) {
  ListenerState cancelled;
  bool refusedAfterCancel = false;
  ListenerState restarted;
  platform::testing::onFreePort([&](std::uint16_t candidate) {
    if (startListener(candidate).kind != Kind::ready) return PortAttempt::taken;
    listener_->cancel();
    cancelled = events_->nextOf<ListenerState>();
    refusedAfterCancel = !Peer(candidate).connected;
    // The port is free again: a new listener binds it.
    restarted = startListener(candidate);
    return portWasTaken(restarted) ? PortAttempt::taken : PortAttempt::done;
  });
  EXPECT_EQ(cancelled.kind, Kind::cancelled);
  EXPECT_TRUE(refusedAfterCancel);
  EXPECT_EQ(restarted.kind, Kind::ready);

  // Removing the handlers before cancelling silences the listener.
  queue_.sync([&] {
    listener_->setStateUpdateHandler(nullptr);
    listener_->cancel();
  });
  EXPECT_TRUE(events_->quietFor(100));
}

TEST_F(NetworkTest, ListenerHeldWaitingNeverBinds) {
  // Held by a socket that does not listen: nothing else can listen there meanwhile.
  HeldLoopbackPort held;
  testing::ScopedListenersStayWaiting waiting;
  listener_ = makeListener(held.port());
  listener_->start(queue_);
  const auto state = events_->nextOf<ListenerState>();
  EXPECT_EQ(state.kind, Kind::waiting);
  ASSERT_TRUE(state.error);
  EXPECT_EQ(state.error->code(), ENETDOWN);
  EXPECT_FALSE(Peer(held.port()).connected);
  listener_->cancel();
  EXPECT_EQ(events_->nextOf<ListenerState>().kind, Kind::cancelled);
}

TEST(ListenerMakeTest, RefusesAHostThatIsNotAnAddress) {
  Parameters parameters;
  parameters.requiredLocalEndpoint = Endpoint{"localhost.invalid", 8080};
  Error error;
  EXPECT_FALSE(Listener::make(parameters, Listener::kAnyPort, &error));
  EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(error.code(), EINVAL);
}

}  // namespace
}  // namespace platform::network
