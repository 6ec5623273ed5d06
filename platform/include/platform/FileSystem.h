// File operations: resource values of an item, path standardisation, symbolic-link resolution,
// file handles for reading, folder creation and atomic file replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform::fs {

// What the file system says about one item. Like the platform's URL resource values these
// describe the item itself: a symbolic link is neither a directory nor a regular file.
struct ResourceValues {
  bool isDirectory = false;
  bool isRegularFile = false;
  std::optional<std::int64_t> fileSize;  // regular files only
  // The device and the file number: equal in two lookups only for the same item.
  std::uint64_t fileSystemNumber = 0;
  std::uint64_t fileNumber = 0;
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

// True when `name` can name one item of a folder: not empty, not "." or "..", at most 200
// bytes, without "/" or a zero character.
bool isUsableFileName(std::string_view name);

// The shared container of an application group: "<data folder>/Shared/AppGroup/<identifier>".
// Nothing when the application's entitlements do not list the group (or its identifier cannot
// name a folder). The folder itself may not exist yet.
std::optional<std::filesystem::path> containerForApplicationGroup(std::string_view identifier);

// Creates the folder and any missing parent folders, with no special attributes; an existing
// folder is no failure, anything else in the way is. Errors are POSIX errors.
bool createDirectories(const std::filesystem::path& path, Error* error = nullptr);

// Replaces `file` so that a crash at any moment leaves either the old or the new content: the
// bytes go to a temporary file in the same folder, reach the disk, and are renamed over the file
// (a symbolic link there is replaced, not followed); the folder is synced so that the rename
// itself survives. Missing folders are created. Errors are POSIX errors whose description names
// the file and the step that failed.
bool writeFileAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                         Error* error = nullptr);

// A file opened for reading. Not thread-safe: one owner uses it at a time.
class FileHandle {
 public:
  // Empty on failure, with the reason in `error` when given.
  static std::unique_ptr<FileHandle> openForReading(const std::filesystem::path& path,
                                                    Error* error = nullptr);
  // Opens `relative` below `folder` without following a symbolic link in any of its pieces:
  // each piece is opened from the folder opened before it, so a link put in place of a piece,
  // even after a check of the path, fails (ELOOP, or ENOTDIR) instead of leading elsewhere.
  // Pieces "." and ".." are refused (EACCES); an empty `relative` fails with EISDIR.
  static std::unique_ptr<FileHandle> openForReadingBelow(const std::filesystem::path& folder,
                                                         std::string_view relative,
                                                         Error* error = nullptr);
  // The same below a folder opened with `openFolder`, which saves opening it each time.
  static std::unique_ptr<FileHandle> openForReadingBelow(const FileHandle& folder,
                                                         std::string_view relative,
                                                         Error* error = nullptr);
  // A folder held open to open items below it; it cannot be read itself.
  static std::unique_ptr<FileHandle> openFolder(const std::filesystem::path& path,
                                                Error* error = nullptr);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // What the open item is, looked up on the item itself.
  std::optional<ResourceValues> resourceValues() const;
  bool seek(std::uint64_t offset, Error* error = nullptr);
  // Up to `count` bytes from the current position; an empty Data at the end of the file.
  std::optional<Data> read(std::size_t count, Error* error = nullptr);
  // Closing twice is harmless; the second close reports nothing.
  bool close(Error* error = nullptr);
  // The open descriptor, for handing the file to the system (e.g. to send it on a socket); the
  // handle still owns it. -1 once closed.
  int descriptor() const { return descriptor_; }

 private:
  explicit FileHandle(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

namespace testing {
// While one exists, `openForReadingBelow` opens a piece at a time, as it does where the system
// cannot open a whole path without following links.
class ScopedPieceByPieceOpening {
 public:
  ScopedPieceByPieceOpening();
  ~ScopedPieceByPieceOpening();
  ScopedPieceByPieceOpening(const ScopedPieceByPieceOpening&) = delete;
  ScopedPieceByPieceOpening& operator=(const ScopedPieceByPieceOpening&) = delete;
};
}  // namespace testing

}  // namespace platform::fs
