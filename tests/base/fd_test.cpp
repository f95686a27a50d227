#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_pipe_end() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  ::close(ends[1]);
  return ends[0];
}

TEST(Fd, ClosesItsDescriptorOnceWhenItGoes) {
  const int raw = open_pipe_end();
  ASSERT_GE(raw, 0);
  {
    const Fd fd(raw);
    EXPECT_TRUE(fd.valid());
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(Fd, CloseReportsAndLeavesNothingForTheDestructor) {
  Fd fd(open_pipe_end());
  const int raw = fd.get();
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(is_open(raw));
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.close(), 0);  // nothing owned any more: no second close of a reused number
  EXPECT_EQ(Fd(-1).close(), 0);
}

TEST(Fd, MovingHandsOverOwnership) {
  Fd a(open_pipe_end());
  const int raw = a.get();
  Fd b = std::move(a);
  EXPECT_FALSE(a.valid());  // NOLINT: a moved-from owner owns nothing
  EXPECT_EQ(b.get(), raw);
  Fd c(open_pipe_end());
  const int other = c.get();
  c = std::move(b);  // closes what c held
  EXPECT_FALSE(is_open(other));
  EXPECT_EQ(c.get(), raw);
  EXPECT_TRUE(is_open(raw));
}

}  // namespace
}  // namespace base
