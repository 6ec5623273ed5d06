/*
 * Provides POSIX file helpers: stat queries, lexical path clean-up, and symbolic-link resolution
 * that walks the path one piece at a time. `FileHandle` owns one descriptor and can open a file
 * confined below a folder. It tries a single `openat2` call first, and after a refusal it opens
 * the path piece by piece from the folder. Whole-file writes go through a temporary file, fsync
 * and rename. Two atomics are shared by all threads: a latch set once `openat2` is refused, and a
 * count of test scopes that force the piecewise path.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/ApplicationPaths.h"
#include "platform/Entitlements.h"
#include "platform/PosixError.h"

namespace platform::fs {

namespace {

// Pieces of a path, without empty ones.
std::deque<std::string> pathPieces(const std::string& path) {
  // Splits on '/', dropping empty pieces; for example, "/a//b/" gives {"a","b"} and "" gives
  // nothing. The `<=` makes the loop also take the text after the last slash.
  std::deque<std::string> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) pieces.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

// Always gives an absolute path; no pieces gives "/".
std::string joinAbsolute(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return "/";
  std::string path;
  for (const auto& piece : pieces) path += "/" + piece;
  return path;
}

void report(Error* error, int code) {
  if (error) *error = posixError(code);
}

// Linux allows this many links along one path before ELOOP; resolution gives up at the same
// count.
constexpr int kMaximumLinks = 40;

// `fileSize` is filled only for regular files.
ResourceValues valuesOf(const struct stat& info) {
  ResourceValues values;
  values.fileSystemNumber = static_cast<std::uint64_t>(info.st_dev);
  values.fileNumber = static_cast<std::uint64_t>(info.st_ino);
  values.isDirectory = S_ISDIR(info.st_mode);
  values.isRegularFile = S_ISREG(info.st_mode);
  if (values.isRegularFile) values.fileSize = static_cast<std::int64_t>(info.st_size);
  return values;
}

}  // namespace

// Uses `lstat`, so a link describes itself. `fileExists` uses `stat` instead, so it is false for a
// dangling link.
std::optional<ResourceValues> resourceValues(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return valuesOf(info);
}

bool fileExists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Works on the text alone, without touching the disk. A ".." at the root is dropped, and the
// result is always absolute, even for relative input; for example, "a/../b" gives "/b".
std::filesystem::path standardizedPath(const std::filesystem::path& path) {
  std::vector<std::string> kept;
  for (auto& piece : pathPieces(path.string())) {
    if (piece == ".") continue;
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(piece));
  }
  return joinAbsolute(kept);
}

namespace {

// After adding each piece, checks whether the path so far is a link. If it is, the link's target
// pieces go to the front of the pending list. A piece that does not exist, or is not a link, is
// kept as it is. For example, with /x/l pointing to ../z, "/x/l/y" gives /z/y. After more than 40
// links it falls back to the lexical clean-up of `original`.
std::filesystem::path resolve(std::vector<std::string> resolved, std::deque<std::string> pending,
                              const std::filesystem::path& original) {
  int links = 0;
  while (!pending.empty()) {
    std::string piece = std::move(pending.front());
    pending.pop_front();
    if (piece == ".") continue;
    if (piece == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(piece));
    const std::string current = joinAbsolute(resolved);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;

    if (++links > kMaximumLinks) return standardizedPath(original);
    // A link's `st_size` is its length. The extra byte shows when the link grew after the `lstat`,
    // because `readlink` would then fill the whole buffer.
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const auto length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      // The link changed under us or cannot be read: keep the piece as it is.
      continue;
    }
    target.resize(static_cast<std::size_t>(length));
    // The link's own piece is dropped before its target is spliced in, so a relative target is
    // read from the folder that holds the link. An absolute target starts again from the root.
    resolved.pop_back();
    if (target.starts_with('/')) resolved.clear();
    auto targetPieces = pathPieces(target);
    pending.insert(pending.begin(), targetPieces.begin(), targetPieces.end());
  }
  return joinAbsolute(resolved);
}

}  // namespace

std::filesystem::path resolvingSymlinks(const std::filesystem::path& path) {
  return resolve({}, pathPieces(path.string()), path);
}

// The pieces of `resolvedBase` are not checked for links; only the pieces of `relative` are. A
// ".." in `relative` can still remove pieces of the base.
std::filesystem::path resolvingSymlinks(const std::filesystem::path& resolvedBase,
                                        std::string_view relative) {
  const auto base = pathPieces(resolvedBase.string());
  const std::string relativeText(relative);
  std::filesystem::path original = resolvedBase.string() + "/" + relativeText;
  return resolve(std::vector<std::string>(base.begin(), base.end()), pathPieces(relativeText),
                 original);
}

// Takes the text after the last dot of the last piece. For example, "/a/b.tar.gz" gives "gz" and
// "/a/b.txt/" gives "txt". ".profile" gives nothing because its only dot comes first, and "a."
// also gives nothing.
std::string pathExtension(const std::filesystem::path& path) {
  const auto pieces = pathPieces(path.string());
  if (pieces.empty()) return {};
  const std::string& last = pieces.back();
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

std::unique_ptr<FileHandle> FileHandle::openForReading(const std::filesystem::path& path,
                                                       Error* error) {
  // Follows links and opens with the usual blocking flags.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    report(error, errno);
    return nullptr;
  }
  return std::unique_ptr<FileHandle>(new FileHandle(descriptor));
}

namespace {

// Non-blocking, so that a named pipe put in place of a file cannot hold the caller.
constexpr int kReadBelowFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// Set once the system has refused openat2(2) (an old kernel, or a filter that forbids it).
std::atomic<bool> withoutOpenat2{false};
// The number of live `ScopedPieceByPieceOpening` objects; while it is above zero, the single-call
// path is skipped.
std::atomic<int> piecewiseOpeningScopes{0};

// Opens the pieces below the open folder `folder` in one call that fails at any symbolic link
// (ELOOP) and never leaves the folder; -1 with errno ENOSYS when the system cannot.
int openBelowAtOnce(int folder, const std::deque<std::string>& pieces) {
  // Once the latch is set, every later call goes piece by piece.
  if (withoutOpenat2.load(std::memory_order_relaxed) || piecewiseOpeningScopes.load() > 0) {
    errno = ENOSYS;
    return -1;
  }
  std::string relative;
  for (const auto& piece : pieces) {
    if (!relative.empty()) relative += '/';
    relative += piece;
  }
  open_how how{};
  how.flags = kReadBelowFlags;
  // `RESOLVE_BENEATH` keeps resolution inside `folder`, `RESOLVE_NO_SYMLINKS` fails at any link,
  // and `RESOLVE_NO_MAGICLINKS` also refuses /proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const auto opened = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  // EPERM and E2BIG are taken as "cannot", like ENOSYS, and set the latch for good. Other
  // failures, such as ENOENT or ELOOP, are returned with their own errno.
  if (opened < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    withoutOpenat2.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return static_cast<int>(opened);
}

// The same a piece at a time, each opened from the folder opened before it.
int openBelowPieceByPiece(int folder, const std::deque<std::string>& pieces) {
  // Each inner piece is opened as an `O_PATH` folder without following links, so a link or a file
  // in the way fails. The last piece is opened with the read flags. The caller's `folder` is never
  // closed, and errno is saved before `close` can change it.
  int current = folder;
  for (std::size_t index = 0; current >= 0 && index < pieces.size(); ++index) {
    const bool last = index + 1 == pieces.size();
    const int flags = last ? kReadBelowFlags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(current, pieces[index].c_str(), flags);
    const int failure = errno;
    if (current != folder) ::close(current);
    current = next;
    if (current < 0) errno = failure;
  }
  return current;
}

}  // namespace

std::unique_ptr<FileHandle> FileHandle::openFolder(const std::filesystem::path& path,
                                                   Error* error) {
  // An `O_PATH` descriptor can serve as the base for `*at` calls and `fstat`, but not for reading.
  const int descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    report(error, errno);
    return nullptr;
  }
  return std::unique_ptr<FileHandle>(new FileHandle(descriptor));
}

std::unique_ptr<FileHandle> FileHandle::openForReadingBelow(const std::filesystem::path& folder,
                                                            std::string_view relative,
                                                            Error* error) {
  const auto opened = openFolder(folder, error);
  return opened ? openForReadingBelow(*opened, relative, error) : nullptr;
}

std::unique_ptr<FileHandle> FileHandle::openForReadingBelow(const FileHandle& folder,
                                                            std::string_view relative,
                                                            Error* error) {
  // Checks the name before touching the disk. Empty pieces are dropped, so "a//b" is read as "a/b"
  // and a leading '/' is ignored. No pieces gives EISDIR, and any "." or ".." piece gives EACCES.
  const auto pieces = pathPieces(std::string(relative));
  if (pieces.empty()) {
    report(error, EISDIR);
    return nullptr;
  }
  for (const auto& piece : pieces) {
    if (piece == "." || piece == "..") {
      report(error, EACCES);
      return nullptr;
    }
  }
  if (folder.descriptor_ < 0) {
    report(error, EBADF);
    return nullptr;
  }
  int descriptor = openBelowAtOnce(folder.descriptor_, pieces);
  // Only ENOSYS leads to the piecewise path; any other failure is final.
  if (descriptor < 0 && errno == ENOSYS) {
    descriptor = openBelowPieceByPiece(folder.descriptor_, pieces);
  }
  if (descriptor < 0) {
    report(error, errno);
    return nullptr;
  }
  return std::unique_ptr<FileHandle>(new FileHandle(descriptor));
}

std::optional<ResourceValues> FileHandle::resourceValues() const {
  struct stat info {};
  if (descriptor_ < 0 || ::fstat(descriptor_, &info) != 0) return std::nullopt;
  return valuesOf(info);
}

FileHandle::~FileHandle() {
  close();
}

bool FileHandle::seek(std::uint64_t offset, Error* error) {
  if (descriptor_ < 0) {
    report(error, EBADF);
    return false;
  }
  if (::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    report(error, errno);
    return false;
  }
  return true;
}

std::optional<Data> FileHandle::read(std::size_t count, Error* error) {
  if (descriptor_ < 0) {
    report(error, EBADF);
    return std::nullopt;
  }
  Data bytes(count);
  std::size_t filled = 0;
  // Keeps reading until `count` bytes or the end, as the platform's read(upToCount:) does.
  while (filled < count) {
    // Partial reads add up in `bytes`, and an interrupted read is tried again.
    const auto got = ::read(descriptor_, bytes.data() + filled, count - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      report(error, errno);
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // The result is shorter when the file ends first; a count of 0 gives empty data without reading.
  bytes.resize(filled);
  return bytes;
}

bool FileHandle::close(Error* error) {
  // Calling it again does nothing and reports success.
  if (descriptor_ < 0) return true;
  const int descriptor = descriptor_;
  descriptor_ = -1;
  // On Linux the descriptor is released even when close reports an error; never retry.
  if (::close(descriptor) != 0) {
    report(error, errno);
    return false;
  }
  return true;
}

namespace {

// The POSIX error `code`, described with the step and the file it happened to.
Error fileError(int code, std::string_view step, const std::filesystem::path& file) {
  char buffer[256] = {};
  // This is the GNU `strerror_r`, which returns the text to use; it may point to a static string
  // rather than `buffer`.
  const char* reason = strerror_r(code, buffer, sizeof buffer);
  return Error::withDescription(std::string(kPOSIXErrorDomain), code,
                                std::string(step) + " " + file.string() + ": " + reason);
}

}  // namespace

// Allows only one non-empty name of at most 200 bytes with no '/' or NUL, so joining it to a
// folder adds exactly one level.
bool isUsableFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 200 &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Gives no path for an unusable name or a group the entitlements refuse, and does not create the
// folder. An allowed name gives <dataFolder>/Shared/AppGroup/<identifier>.
std::optional<std::filesystem::path> containerForApplicationGroup(std::string_view identifier) {
  if (!isUsableFileName(identifier) ||
      !Entitlements::current().allowsApplicationGroup(identifier)) {
    return std::nullopt;
  }
  return ApplicationPaths::current().dataFolder / "Shared" / "AppGroup" / identifier;
}

bool createDirectories(const std::filesystem::path& path, Error* error) {
  std::error_code failed;
  std::filesystem::create_directories(path, failed);
  if (!failed) return true;
  // An item in the way that is not a folder.
  const int code =
      failed.category() == std::generic_category() || failed.category() == std::system_category()
          ? failed.value()
          : EIO;
  // Categories other than the generic and system ones do not hold errno values, so they are
  // reported as EIO.
  if (error) *error = fileError(code, "cannot create the folder", path);
  return false;
}

// Creates the folder, writes every byte to a temporary file in the same folder, syncs it, then
// renames it over `file`. Readers therefore see either the old or the new content in full. On any
// failure the temporary file is removed and `file` is left as it was. At the end the folder is
// synced so that the rename lasts.
bool writeFileAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                         Error* error) {
  const auto folder = file.parent_path();
  if (!createDirectories(folder, error)) return false;
  // A hidden name beside the target, on the same file system, so the rename can be atomic.
  // `mkostemp` replaces the XXXXXX in place, which is why the name is a mutable string.
  auto temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    if (error) *error = fileError(errno, "cannot create a temporary file for", file);
    return false;
  }
  std::optional<Error> failure;
  std::size_t done = 0;
  // Short writes continue from where they stopped, and EINTR is tried again.
  while (!failure && done < bytes.size()) {
    const auto count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (count >= 0) {
      done += static_cast<std::size_t>(count);
    } else if (errno != EINTR) {
      failure = fileError(errno, "cannot write", file);
    }
  }
  if (!failure && ::fsync(descriptor) != 0) failure = fileError(errno, "cannot sync", file);
  // The descriptor is closed in every case; a close error is recorded only if nothing failed
  // earlier.
  if (::close(descriptor) != 0 && !failure) failure = fileError(errno, "cannot close", file);
  if (!failure && std::rename(temporary.c_str(), file.c_str()) != 0) {
    failure = fileError(errno, "cannot replace", file);
  }
  if (failure) {
    ::unlink(temporary.c_str());
    if (error) *error = *failure;
    return false;
  }
  // A failed folder sync is ignored, since the file has already been replaced.
  if (const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folderDescriptor >= 0) {
    ::fsync(folderDescriptor);
    ::close(folderDescriptor);
  }
  return true;
}

namespace testing {
ScopedPieceByPieceOpening::ScopedPieceByPieceOpening() {
  // Nested scopes add up; piecewise opening stays forced until the last one ends.
  ++piecewiseOpeningScopes;
}
ScopedPieceByPieceOpening::~ScopedPieceByPieceOpening() {
  --piecewiseOpeningScopes;
}
}  // namespace testing

}  // namespace platform::fs
