#include "HTTPClient.h"

#include <algorithm>
#include <variant>

#include "ByteRange.h"
#include "ContentType.h"

namespace tessary {

namespace fs = platform::fs;
using platform::Data;

namespace {

void append(Data& bytes, std::string_view text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}

// A decoded request path without its leading "/"s: what is appended to the root.
std::string_view belowRoot(std::string_view path) {
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  return path;
}

bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& root) {
  const std::string& candidateText = candidate.native();
  std::string prefix = root.native();
  if (candidateText == prefix) return true;
  if (!prefix.ends_with('/')) prefix += '/';
  return candidateText.starts_with(prefix);
}

// The pieces of `candidate` below `root`; `candidate` is inside it.
std::string_view relativeTo(const std::filesystem::path& candidate,
                            const std::filesystem::path& root) {
  std::string_view path = candidate.native();
  path.remove_prefix(std::min(root.native().size(), path.size()));
  return belowRoot(path);
}

bool isSameItem(const fs::ResourceValues& a, const fs::ResourceValues& b) {
  return a.fileSystemNumber == b.fileSystemNumber && a.fileNumber == b.fileNumber &&
         a.isRegularFile == b.isRegularFile;
}

}  // namespace

HTTPClient::HTTPClient(std::shared_ptr<platform::network::Connection> connection,
                       std::filesystem::path root, platform::dispatch::Queue queue,
                       std::function<void()> onClose,
                       std::shared_ptr<const fs::FileHandle> rootFolder)
    : connection_(std::move(connection)),
      root_(std::move(root)),
      rootFolder_(std::move(rootFolder)),
      queue_(std::move(queue)),
      onClose_(std::move(onClose)) {}

void HTTPClient::armTimeout() {
  queue_.assertCurrent();
  if (!timeout_) {
    timeout_.emplace(queue_, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->close();
    });
  }
  timeout_->restart(kIdleTimeoutSeconds);
}

void HTTPClient::receiveHeader() {
  queue_.assertCurrent();
  connection_->receive(1, kHeadReadSize,
                       [weak = weak_from_this()](std::optional<Data> data, bool isComplete,
                                                 std::optional<platform::Error> error) {
                         if (auto self = weak.lock()) {
                           self->headReceived(std::move(data), isComplete, error.has_value());
                         }
                       });
}

void HTTPClient::headReceived(std::optional<Data> data, bool isComplete, bool failed) {
  queue_.assertCurrent();
  if (closed_) return;
  if (data && header_.empty()) {
    header_ = std::move(*data);
  } else if (data) {
    header_.insert(header_.end(), data->begin(), data->end());
  }
  if (header_.size() > kHeadLimit) {
    sendText(431, "Request Header Fields Too Large", {}, false);
    return;
  }
  if (const auto head = findRequestHead(header_)) {
    handleRequest(*head);
    return;
  }
  if (isComplete || failed) {
    close();
    return;
  }
  armTimeout();
  receiveHeader();
}

void HTTPClient::handleRequest(std::string_view head) {
  queue_.assertCurrent();
  const auto parsed = parseRequestHead(head);
  if (const auto* refusal = std::get_if<RequestRefusal>(&parsed)) {
    sendText(refusal->status, refusal->reason, refusal->headers, refusal->headOnly);
    return;
  }
  const auto& request = std::get<ParsedRequest>(parsed);
  const bool headOnly = request.headOnly;

  // Most requests name a file, or a folder with an index, that no symbolic link leads to: that
  // file, opened without following any link and without leaving the root, is the candidate as
  // resolving the path would find it, and the one checked is the one sent. Anything else takes
  // the path through resolution and confinement below.
  auto opened = openWithoutLinks(belowRoot(request.path));
  if (!opened) {
    // The root is resolved already, so only the pieces below it need looking at; standardising
    // happens on the way, and ".." pieces were refused above.
    auto candidate = fs::resolvingSymlinks(root_, belowRoot(request.path));
    if (!isInside(candidate, root_)) {
      sendText(403, "Forbidden", {}, headOnly);
      return;
    }

    auto attributes = fs::resourceValues(candidate);
    if (attributes && attributes->isDirectory) {
      candidate /= "index.html";
      attributes = fs::resourceValues(candidate);
    }
    if ((!attributes || !attributes->isRegularFile) && fs::pathExtension(request.path).empty()) {
      candidate = root_ / "index.html";
      attributes = fs::resourceValues(candidate);
    }
    if (!attributes || !attributes->isRegularFile || !attributes->fileSize) {
      sendText(404, "Not Found", {}, headOnly);
      return;
    }

    // Opened piece by piece from the root without following links, and compared with what was
    // checked: a link swapped in after the checks cannot make an outside file the one sent, nor
    // its size the one announced. HEAD checks the same way, then lets the file go.
    const auto relative = relativeTo(candidate, root_);
    std::shared_ptr<const fs::FileHandle> file =
        rootFolder_ ? fs::FileHandle::openForReadingBelow(*rootFolder_, relative)
                    : fs::FileHandle::openForReadingBelow(root_, relative);
    const auto values = file ? file->resourceValues() : std::nullopt;
    if (!values || !isSameItem(*values, *attributes)) {
      sendText(500, "Internal Server Error", {}, headOnly);
      return;
    }
    opened = Opened{std::move(file), *attributes, fs::pathExtension(candidate)};
  }
  const std::int64_t size = opened->attributes.fileSize.value_or(0);

  ByteRange span{0, size - 1};
  bool partial = false;
  if (const auto field = request.fields.find("range"); field != request.fields.end()) {
    const auto range = parseRange(field->second, size);
    if (!range) {
      sendText(416, "Range Not Satisfiable", {{"Content-Range", "bytes */" + std::to_string(size)}},
               headOnly);
      return;
    }
    span = *range;
    partial = true;
  }
  remaining_ = size == 0 ? 0 : span.last - span.first + 1;

  HeaderFields headers = {
      {"Content-Type", mimeType(opened->extension)},
      {"Content-Length", std::to_string(remaining_)},
      {"Accept-Ranges", "bytes"},
      {"Cache-Control", "no-cache"},
  };
  if (partial) {
    headers.emplace("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                         std::to_string(span.last) + "/" + std::to_string(size));
  }

  auto fileHead = responseHead(partial ? 206 : 200, partial ? "Partial Content" : "OK", headers);
  if (headOnly) {
    send(std::move(fileHead), &HTTPClient::close);
    return;
  }
  file_ = std::move(opened->file);
  fileOffset_ = static_cast<std::uint64_t>(span.first);
  // The head leaves together with the first chunk of the body: one send, and one wake-up of the
  // peer, fewer for every file response.
  pendingHead_ = std::move(fileHead);
  sendNextChunk();
}

std::optional<HTTPClient::Opened> HTTPClient::openWithoutLinks(std::string_view relative) const {
  if (!rootFolder_) return std::nullopt;
  // The root itself is a folder: its index is the candidate.
  std::string path = relative.empty() ? "index.html" : std::string(relative);
  std::shared_ptr<const fs::FileHandle> file =
      fs::FileHandle::openForReadingBelow(*rootFolder_, path);
  auto attributes = file ? file->resourceValues() : std::nullopt;
  if (attributes && attributes->isDirectory) {
    path += "/index.html";
    file = fs::FileHandle::openForReadingBelow(*rootFolder_, path);
    attributes = file ? file->resourceValues() : std::nullopt;
  }
  if (!attributes || !attributes->isRegularFile || !attributes->fileSize) return std::nullopt;
  return Opened{std::move(file), *attributes, fs::pathExtension("/" + path)};
}

void HTTPClient::sendText(int status, std::string_view reason, HeaderFields headers,
                          bool headOnly) {
  queue_.assertCurrent();
  const std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  headers.insert_or_assign("Content-Type", "text/plain; charset=utf-8");
  headers.insert_or_assign("Content-Length", std::to_string(body.size()));
  Data bytes = responseHead(status, reason, headers);
  if (!headOnly) append(bytes, body);
  send(std::move(bytes), &HTTPClient::close);
}

Data HTTPClient::responseHead(int status, std::string_view reason, const HeaderFields& headers) {
  Data bytes;
  bytes.reserve(256);
  append(bytes, "HTTP/1.1 ");
  append(bytes, std::to_string(status));
  append(bytes, " ");
  append(bytes, reason);
  append(bytes, "\r\nConnection: close\r\n");
  for (const auto& [name, value] : headers) {
    append(bytes, name);
    append(bytes, ": ");
    append(bytes, value);
    append(bytes, "\r\n");
  }
  append(bytes, "\r\n");
  return bytes;
}

platform::network::Connection::SendCompletion HTTPClient::continuation(void (HTTPClient::*next)()) {
  return [weak = weak_from_this(), next](std::optional<platform::Error> error) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (error) {
      self->close();
      return;
    }
    ((*self).*next)();
  };
}

void HTTPClient::send(Data bytes, void (HTTPClient::*next)()) {
  queue_.assertCurrent();
  if (closed_) return;
  armTimeout();
  connection_->send(std::move(bytes), continuation(next));
}

void HTTPClient::sendNextChunk() {
  queue_.assertCurrent();
  Data head = std::move(pendingHead_);
  pendingHead_.clear();
  if (closed_ || remaining_ <= 0 || !file_) {
    if (head.empty() || closed_) {
      close();
    } else {
      send(std::move(head), &HTTPClient::close);
    }
    return;
  }
  // The system moves the chunk from the file to the socket; a file that ends early fails the
  // send, which closes the connection short of what was announced.
  chunkLength_ = std::min(remaining_, kChunkSize);
  armTimeout();
  connection_->sendFile(std::move(head), file_, fileOffset_, static_cast<std::size_t>(chunkLength_),
                        continuation(&HTTPClient::chunkSent));
}

void HTTPClient::chunkSent() {
  queue_.assertCurrent();
  remaining_ -= chunkLength_;
  fileOffset_ += static_cast<std::uint64_t>(chunkLength_);
  sendNextChunk();
}

void HTTPClient::close() {
  queue_.assertCurrent();
  if (closed_) return;
  closed_ = true;
  if (timeout_) timeout_->cancel();
  // A chunk still on its way holds the file until the cancelled send completes; it closes then.
  file_.reset();
  connection_->setStateUpdateHandler(nullptr);
  connection_->cancel();
  // `onClose` drops the owner's reference; stay alive until it returns.
  const auto keepAlive = shared_from_this();
  if (onClose_) onClose_();
}

}  // namespace tessary
