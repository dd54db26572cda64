#include "base/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

using namespace qpa::base;

namespace {

// Whether `fd` is still an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose two ends are owned by the test.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

}  // namespace

TEST(UniqueFdTest, ClosesExactlyOnceWhateverHappensToIt) {
  int fd = -1;
  {
    Pipe pipe;
    fd = pipe.read.get();
    UniqueFd moved(std::move(pipe.read));
    EXPECT_EQ(pipe.read.get(), -1);
    EXPECT_TRUE(isOpen(fd));
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), fd);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));

  Pipe released;
  const int kept = released.write.release();
  released.write.reset();
  EXPECT_TRUE(isOpen(kept));
  UniqueFd(kept).reset();
  EXPECT_FALSE(isOpen(kept));
}

TEST(UniqueFdTest, CheckedCloseGivesTheDescriptorUpOnce) {
  Pipe pipe;
  const int fd = pipe.write.get();
  EXPECT_TRUE(pipe.write.close("the pipe"));
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(pipe.write.get(), -1);
  EXPECT_TRUE(pipe.write.close("the pipe"));  // nothing left to close
}

TEST(WriteAllTest, WritesEverythingOrSaysWhyNot) {
  Pipe pipe;
  const std::string text(40000, 'x');  // more than one write into an empty pipe may take at once
  std::string got;
  ASSERT_GE(::fcntl(pipe.read.get(), F_SETPIPE_SZ, 65536), 65536);
  ASSERT_TRUE(writeAll(pipe.write.get(), text, "the pipe"));
  char buffer[65536];
  while (got.size() < text.size()) {
    const ssize_t n = ::read(pipe.read.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, text);

  pipe.read.reset();  // no reader: the write fails with EPIPE (SIGPIPE is ignored by the agent)
  std::signal(SIGPIPE, SIG_IGN);
  Status broken = writeAll(pipe.write.get(), "x", "the pipe");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "write the pipe: broken pipe");
  EXPECT_EQ(broken.error().sysErrno(), EPIPE);

  Status closed = writeAll(-1, "x", "/etc/quelvaro");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "write /etc/quelvaro: bad file descriptor");
}
