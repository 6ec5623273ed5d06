/*
 * Tests the platform::fs helpers: lexical path standardizing, extension rules, resource values
 * that describe a link itself, symlink resolution along every piece of a path, opening files below
 * a folder without following links, FileHandle seek/read/close with POSIX errors, and atomic
 * writes. FileSystemTest makes a fresh temporary folder for each test, stores its resolved path in
 * root_ so expected paths compare equal to resolved results, and removes it in TearDown. The
 * opening tests run each case twice, once in the default mode and once under
 * ScopedPieceByPieceOpening, and both modes must agree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>

#include "platform/FileSystem.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer and
    // afterwards names the created folder.
    std::string pattern = (stdfs::temp_directory_path() / "fs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolve the temporary folder itself so that expectations compare resolved paths.
    root_ = stdfs::canonical(pattern);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  void write(const stdfs::path& path, std::string_view contents) {
    // Parent folders are created first so callers can write nested paths in one call; the
    // temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next line.
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }

  stdfs::path root_;
};

TEST(PathTest, StandardizedPathIsLexical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/c", "/a/b/c"}, {"/a/./b/", "/a/b"}, {"//a///b", "/a/b"}, {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},      {"/", "/"},          {"/a/b/..", "/a"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(standardizedPath(input).string(), expected) << input;
  }
}

TEST(PathTest, PathExtensionIsTextAfterTheLastFullStopOfTheLastPiece) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/index.html", "html"}, {"/a/archive.tar.gz", "gz"},
      {"/a/b.c/file", ""},       {"/a/.profile", ""},
      {"/settings/profile", ""}, {"/a/file.", ""},
      {"/a/app.JS/", "JS"},      {"/", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(pathExtension(input), expected) << input;
  }
}

TEST_F(FileSystemTest, ResourceValuesDescribeTheItemItself) {
  write(root_ / "file.txt", "12345");
  stdfs::create_directory(root_ / "dir");
  stdfs::create_symlink(root_ / "file.txt", root_ / "link");

  const auto file = resourceValues(root_ / "file.txt");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->isRegularFile);
  EXPECT_FALSE(file->isDirectory);
  EXPECT_EQ(file->fileSize, 5);

  const auto dir = resourceValues(root_ / "dir");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDirectory);
  // A folder reports no file size at all rather than a size of zero.
  EXPECT_FALSE(dir->fileSize);

  const auto link = resourceValues(root_ / "link");
  ASSERT_TRUE(link);
  // The link is not followed: a link to a regular file reports neither a regular file nor a
  // folder, while fileExists is true for it because its target exists.
  EXPECT_FALSE(link->isRegularFile);
  EXPECT_FALSE(link->isDirectory);

  EXPECT_FALSE(resourceValues(root_ / "missing"));
  EXPECT_TRUE(fileExists(root_ / "link"));
  EXPECT_FALSE(fileExists(root_ / "missing"));
}

TEST_F(FileSystemTest, ResolvingSymlinksFollowsEveryLinkAlongThePath) {
  stdfs::create_directories(root_ / "real/sub");
  stdfs::create_directories(root_ / "outside");
  stdfs::create_symlink("real", root_ / "relative");
  stdfs::create_symlink(root_ / "real/sub", root_ / "absolute");
  // A relative link target is read from the folder holding the link, so real/up leads to
  // root_/outside.
  stdfs::create_symlink("../outside", root_ / "real/up");
  stdfs::create_symlink(root_ / "nowhere/else", root_ / "dangling");
  stdfs::create_symlink("loop2", root_ / "loop1");
  stdfs::create_symlink("loop1", root_ / "loop2");

  const std::vector<std::pair<stdfs::path, stdfs::path>> cases = {
      {root_ / "relative/sub", root_ / "real/sub"},
      {root_ / "absolute/file", root_ / "real/sub/file"},
      {root_ / "real/up/x", root_ / "outside/x"},
      {root_ / "dangling/more", root_ / "nowhere/else/more"},
      {root_ / "missing/./a/../b", root_ / "missing/b"},
      {root_ / "loop1/x", root_ / "loop1/x"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(resolvingSymlinks(input), expected) << input;
    // The same path split after the (unlinked) folder gives the same answer.
    const auto relative = input.lexically_relative(root_).string();
    // The base folder is canonical and has no links, so splitting there must not change the
    // result.
    EXPECT_EQ(resolvingSymlinks(root_, relative), expected) << relative;
  }
  // An empty relative part gives the base folder itself.
  EXPECT_EQ(resolvingSymlinks(root_, ""), root_);
  // ".." applies after the preceding link is resolved: real/up becomes outside, ".." goes up to
  // root_, then "real//./sub/" gives root_/real/sub.
  EXPECT_EQ(resolvingSymlinks(root_, "real/up/../real//./sub/"), root_ / "real/sub");
}

struct BelowCase {
  const char* name;
  const char* relative;
  const char* contents;  // nullptr: the open fails
};

class OpenBelowTest : public FileSystemTest,
                      public ::testing::WithParamInterface<std::tuple<BelowCase, bool>> {};

// Opens below a folder, held open or named by its path, without following any link.
TEST_P(OpenBelowTest, OpensOnlyWhatNoLinkLeadsTo) {
  // pieceByPiece selects the second opening mode; both modes must give the same outcome for every
  // case.
  const auto& [testCase, pieceByPiece] = GetParam();
  write(root_ / "outside.txt", "outside");
  write(root_ / "web/a.txt", "a");
  write(root_ / "web/sub/b.txt", "b");
  stdfs::create_symlink(root_ / "outside.txt", root_ / "web/link.txt");
  stdfs::create_symlink(root_ / "web/sub", root_ / "web/linked-sub");
  stdfs::create_symlink("a.txt", root_ / "web/inside-link.txt");
  // The scope object stays alive for the rest of the test, so both opening forms below run under
  // the selected mode.
  std::optional<platform::fs::testing::ScopedPieceByPieceOpening> scope;
  if (pieceByPiece) scope.emplace();

  const auto folder = FileHandle::openFolder(root_ / "web");
  ASSERT_TRUE(folder);
  // Each case is opened once through the held folder handle and once through the folder's path.
  for (const bool held : {true, false}) {
    Error error;
    const auto file =
        held ? FileHandle::openForReadingBelow(*folder, testCase.relative, &error)
             : FileHandle::openForReadingBelow(root_ / "web", testCase.relative, &error);
    if (!testCase.contents) {
      EXPECT_FALSE(file) << testCase.relative;
      // A refused open must still set a non-zero error code.
      EXPECT_NE(error.code(), 0);
      continue;
    }
    ASSERT_TRUE(file) << testCase.relative << ": " << error.localizedDescription();
    const auto bytes = file->read(100);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), testCase.contents);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenBelowTest,
    ::testing::Combine(::testing::Values(BelowCase{"File", "a.txt", "a"},
                                         BelowCase{"NestedFile", "sub//b.txt", "b"},
                                         BelowCase{"LinkOutside", "link.txt", nullptr},
                                         BelowCase{"LinkInside", "inside-link.txt", nullptr},
                                         BelowCase{"LinkedFolder", "linked-sub/b.txt", nullptr},
                                         BelowCase{"Dot", "./a.txt", nullptr},
                                         BelowCase{"DotDot", "sub/../a.txt", nullptr},
                                         BelowCase{"Empty", "", nullptr},
                                         BelowCase{"Missing", "none.txt", nullptr}),
                       ::testing::Bool()),
    [](const auto& param) {
      // Gives names such as "LinkOutsidePieceByPiece" and "FileAtOnce".
      return std::string(std::get<0>(param.param).name) +
             (std::get<1>(param.param) ? "PieceByPiece" : "AtOnce");
    });

TEST_F(FileSystemTest, FileHandleOpensSeeksReadsAndCloses) {
  write(root_ / "data.bin", "0123456789");
  Error error;
  auto handle = FileHandle::openForReading(root_ / "data.bin", &error);
  ASSERT_TRUE(handle) << error.localizedDescription();
  ASSERT_TRUE(handle->seek(3));
  EXPECT_EQ(handle->read(4), Data({'3', '4', '5', '6'}));
  // Reading past the end returns only the remaining bytes: three here after four of the ten were
  // read from offset 3.
  EXPECT_EQ(handle->read(100), Data({'7', '8', '9'}));
  // At end of file a read returns empty Data rather than failing.
  EXPECT_EQ(handle->read(100), Data());
  EXPECT_TRUE(handle->close());
  // A second close also succeeds.
  EXPECT_TRUE(handle->close());
  EXPECT_FALSE(handle->read(1, &error));
  // Reading after close fails with the POSIX code EBADF.
  EXPECT_EQ(error.code(), EBADF);

  EXPECT_FALSE(FileHandle::openForReading(root_ / "missing", &error));
  // Open failures carry errno in NSPOSIXErrorDomain, with the system's text for that errno as the
  // description.
  EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_EQ(error.localizedDescription(), "No such file or directory");
}

TEST_F(FileSystemTest, WriteFileAtomicallyReplacesTheFileAndCreatesItsFolders) {
  const auto file = root_ / "a" / "b" / "file.bin";
  const Data first = {1, 2, 3};
  ASSERT_TRUE(writeFileAtomically(file, first));
  const Data second = {9};
  ASSERT_TRUE(writeFileAtomically(file, second));

  std::ifstream in(file, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(in)), {});
  // The second write replaced the whole file: one byte 9, not 9 followed by the old 2 and 3.
  EXPECT_EQ(contents, "\x09");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(FileSystemTest, WriteFileAtomicallyReplacesALinkInsteadOfFollowingIt) {
  write(root_ / "target", "kept");
  stdfs::create_symlink(root_ / "target", root_ / "link");
  const Data bytes = {'n', 'e', 'w'};
  ASSERT_TRUE(writeFileAtomically(root_ / "link", bytes));
  // The link itself is replaced by a regular file, and the file it pointed to keeps its contents.
  EXPECT_FALSE(stdfs::is_symlink(root_ / "link"));
  std::ifstream in(root_ / "target");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "kept");
}

TEST_F(FileSystemTest, FailuresNameTheFileAndLeaveNothingBehind) {
  const Data bytes = {1};
  // A folder where the file should be.
  stdfs::create_directories(root_ / "taken.bin");
  Error error;
  EXPECT_FALSE(writeFileAtomically(root_ / "taken.bin", bytes, &error));
  EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(error.code(), EISDIR);
  // The description must include the full path of the file that could not be written.
  EXPECT_NE(error.localizedDescription().find((root_ / "taken.bin").string()), std::string::npos);
  // Only the taken.bin folder remains in root_, so the failed write left no temporary file.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_), {}), 1);

  // A file where a folder should be.
  write(root_ / "plain", "x");
  // createDirectories fails when a file stands where a folder is needed, and so does an atomic
  // write below that file.
  EXPECT_FALSE(createDirectories(root_ / "plain" / "sub", &error));
  EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
  EXPECT_FALSE(writeFileAtomically(root_ / "plain" / "file", bytes, &error));
  EXPECT_TRUE(createDirectories(root_ / "new" / "sub"));
  // Creating folders that already exist succeeds.
  EXPECT_TRUE(createDirectories(root_ / "new" / "sub"));
}

}  // namespace
}  // namespace platform::fs
