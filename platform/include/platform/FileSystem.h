// The file operations that serving files needs: resource values of an item, path
// standardisation, symbolic-link resolution, and file handles for reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform::fs {

// What the file system says about one item. Like the platform's URL resource values these
// describe the item itself: a symbolic link is neither a directory nor a regular file.
struct ResourceValues {
  bool isDirectory = false;
  bool isRegularFile = false;
  std::optional<std::int64_t> fileSize;  // regular files only
};

// Empty when the item cannot be looked up (missing, no permission, ...).
std::optional<ResourceValues> resourceValues(const std::filesystem::path& path);

// True when something exists at the path (following symbolic links).
bool fileExists(const std::filesystem::path& path);

// Lexical clean-up of an absolute path: removes "." pieces, empty pieces and a trailing "/",
// and applies ".." to the piece before it. Touches no file.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// Resolves every symbolic link along an absolute path, also in pieces that do not exist yet
// (a dangling link is followed to where it points), and standardises the result. A path caught
// in a loop of links comes back standardised but otherwise unresolved.
std::filesystem::path resolvingSymlinks(const std::filesystem::path& path);
// The same for `relative` appended to `resolvedBase`, a path whose links are resolved already
// (the result of the function above): only the pieces of `relative` are looked at, though its
// links may still lead anywhere.
std::filesystem::path resolvingSymlinks(const std::filesystem::path& resolvedBase,
                                        std::string_view relative);

// The extension of the last piece: the text after its last full stop, empty when there is none
// or when the piece starts with its only full stop (".profile").
std::string pathExtension(const std::filesystem::path& path);

// A file opened for reading. Not thread-safe: one owner uses it at a time.
class FileHandle {
 public:
  // Empty on failure, with the reason in `error` when given.
  static std::unique_ptr<FileHandle> openForReading(const std::filesystem::path& path,
                                                    Error* error = nullptr);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool seek(std::uint64_t offset, Error* error = nullptr);
  // Up to `count` bytes from the current position; an empty Data at the end of the file.
  std::optional<Data> read(std::size_t count, Error* error = nullptr);
  // Closing twice is harmless; the second close reports nothing.
  bool close(Error* error = nullptr);

 private:
  explicit FileHandle(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace platform::fs
