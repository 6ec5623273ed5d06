// One admitted connection of the local web server: reads one request head, answers it with a
// file, a file's head or a short text, and closes. Every step runs on the server's queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "RequestHead.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "platform/Value.h"

namespace tessary {

class HTTPClient : public std::enable_shared_from_this<HTTPClient> {
 public:
  static constexpr double kIdleTimeoutSeconds = 30.0;
  static constexpr std::size_t kHeadReadSize = 8192;
  static constexpr std::size_t kHeadLimit = 32768;
  static constexpr std::int64_t kChunkSize = 65536;

  // `root` must already have its symbolic links resolved and be standardised; `rootFolder`, when
  // given, is that folder held open.
  HTTPClient(std::shared_ptr<platform::network::Connection> connection, std::filesystem::path root,
             platform::dispatch::Queue queue, std::function<void()> onClose,
             std::shared_ptr<const platform::fs::FileHandle> rootFolder = nullptr);
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // (Re)starts the idle time-out, which closes the connection without a response.
  void armTimeout();
  // Posts one read of the request head.
  void receiveHeader();
  // Ends the client; later calls do nothing.
  void close();

  bool closed() const { return closed_; }
  const std::shared_ptr<platform::network::Connection>& connection() const { return connection_; }

 private:
  // A file chosen for a request, opened, with what was checked about it.
  struct Opened {
    std::shared_ptr<const platform::fs::FileHandle> file;
    platform::fs::ResourceValues attributes;
    std::string extension;  // of the file's path, for its content type
  };

  // The steps of one request, each run on the queue.
  void handleRequest(std::string_view head);
  // The regular file that `relative` names, or the index of the folder it names, when no
  // symbolic link lies on the way from the root.
  std::optional<Opened> openWithoutLinks(std::string_view relative) const;
  void sendText(int status, std::string_view reason, HeaderFields headers, bool headOnly);
  static platform::Data responseHead(int status, std::string_view reason,
                                     const HeaderFields& headers);
  // Sends `bytes` and, once they are out, continues with `next`; a send error closes.
  void send(platform::Data bytes, void (HTTPClient::*next)());
  // What runs when a send has been processed: `next` unless the client is gone, closed, or the
  // send failed (which closes).
  platform::network::Connection::SendCompletion continuation(void (HTTPClient::*next)());
  void sendNextChunk();
  void chunkSent();
  void headReceived(std::optional<platform::Data> data, bool isComplete, bool failed);

  const std::shared_ptr<platform::network::Connection> connection_;
  const std::filesystem::path root_;
  const std::shared_ptr<const platform::fs::FileHandle> rootFolder_;
  const platform::dispatch::Queue queue_;
  std::function<void()> onClose_;
  platform::Data header_;
  platform::Data pendingHead_;  // the head of a file response, sent with its first chunk
  // Shared with the connection while a chunk is on its way, so that it stays open until then.
  std::shared_ptr<const platform::fs::FileHandle> file_;
  std::uint64_t fileOffset_ = 0;  // where the next chunk starts
  std::int64_t chunkLength_ = 0;  // the bytes of the chunk on its way
  std::int64_t remaining_ = 0;
  bool closed_ = false;
  // Made on first use: its handler holds the client weakly.
  std::optional<platform::dispatch::Timeout> timeout_;
};

}  // namespace tessary
