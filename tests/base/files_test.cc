/*
 * Exercises the whole-file helpers (read, write, copy, rename-over and remove) inside a fresh
 * temporary directory that SetUp creates and TearDown deletes for each test. Successful runs
 * compare contents and modes byte for byte; failing runs check that each message names the
 * operation and the path, followed by the system's reason.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "file_text.h"

using namespace qpa::base;

namespace {

namespace fs = std::filesystem;

// Whether the file could be read, its text aside.
Status readStatus(const std::string& path) {
  // Only success or the Error is kept, turned into a Status so the failure table can treat reading
  // like the other operations.
  Result<std::string> text = readWholeFile(path);
  if (!text) return fail(text.error());
  return {};
}

// Bytes of every value, longer than any one read or write, so that a lost or repeated piece shows.
std::string manyBytes() {
  std::string text;
  // Adding i / 251 shifts the 7-step pattern by one every 251 bytes, so a piece lost or repeated
  // at any boundary changes the text that follows it.
  for (int i = 0; i < 300 * 1024; ++i) text += static_cast<char>((i * 7 + i / 251) & 0xff);
  return text;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place and creates the directory, so the pattern
    // must be a writable buffer.
    char pattern[] = "/tmp/qpa-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string at(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(FilesTest, WholeFilesGoInAndOutUnchanged) {
  const std::string bytes = manyBytes();
  ASSERT_TRUE(writeWholeFile(at("a"), bytes, 0600));
  Result<std::string> read = readWholeFile(at("a"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, bytes);

  // A shorter text leaves nothing of the longer one behind.
  ASSERT_TRUE(writeWholeFile(at("a"), "short", 0600));
  EXPECT_EQ(readFile(at("a")), "short");

  ASSERT_TRUE(copyFile(at("a"), at("b"), 0640));
  struct stat info {};
  ASSERT_EQ(::stat(at("b").c_str(), &info), 0);
  // The requested mode is expected to arrive with the process umask bits removed, as for any newly
  // created file.
  EXPECT_EQ(info.st_mode & 0777, 0640 & ~currentUmask());
  writeFile(at("big"), bytes);
  // b is made longer than big, so the second copy must truncate the existing target rather than
  // only overwrite its start.
  writeFile(at("b"), bytes + "tail that must go");
  ASSERT_TRUE(copyFile(at("big"), at("b"), 0640));
  EXPECT_EQ(readFile(at("b")), bytes);
}

TEST_F(FilesTest, FailuresNameTheOperationAndThePath) {
  writeFile(at("file"), "x");
  fs::create_directories(at("dir/inside"));
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string error;
  } cases[] = {
      {"read a missing file", [&] { return readStatus(at("none")); },
       "open " + at("none") + ": no such file or directory"},
      {"read a directory", [&] { return readStatus(at("dir")); },
       "read " + at("dir") + ": is a directory"},
      {"write into a missing directory", [&] { return writeWholeFile(at("none/f"), "x", 0644); },
       "open " + at("none/f") + ": no such file or directory"},
      {"copy from a missing file", [&] { return copyFile(at("none"), at("copy"), 0644); },
       "open " + at("none") + ": no such file or directory"},
      {"copy onto a directory", [&] { return copyFile(at("file"), at("dir"), 0644); },
       "open " + at("dir") + ": is a directory"},
      {"rename onto a directory", [&] { return renameOver(at("file"), at("dir")); },
       "rename " + at("file") + " " + at("dir") + ": is a directory"},
      {"remove a missing path", [&] { return removePath(at("none")); },
       "remove " + at("none") + ": no such file or directory"},
      {"remove a directory that is not empty", [&] { return removePath(at("dir")); },
       "remove " + at("dir") + ": directory not empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status done = c.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
  }
  // A copy whose source is missing creates no target; a failed rename takes its file away.
  EXPECT_FALSE(fs::exists(at("copy")));
  EXPECT_FALSE(fs::exists(at("file")));
  // The failed removal of a non-empty directory leaves what is inside it untouched.
  EXPECT_TRUE(fs::is_directory(at("dir/inside")));
}

TEST_F(FilesTest, RenameOverReplacesTheTargetAndRemoveTakesFilesAndEmptyDirectories) {
  writeFile(at("new"), "new");
  writeFile(at("target"), "old");
  // An existing target is replaced, and no file remains under the source name.
  ASSERT_TRUE(renameOver(at("new"), at("target")));
  EXPECT_EQ(readFile(at("target")), "new");
  EXPECT_FALSE(fs::exists(at("new")));

  fs::create_directories(at("empty"));
  // removePath takes both a plain file and an empty directory; the non-empty case is refused in
  // the failure table.
  ASSERT_TRUE(removePath(at("target")));
  ASSERT_TRUE(removePath(at("empty")));
  EXPECT_FALSE(fs::exists(at("target")));
  EXPECT_FALSE(fs::exists(at("empty")));
}

}  // namespace
