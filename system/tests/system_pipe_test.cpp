/*
 * Makes pipes with different flags, then checks the flags on both ends and passes a byte through.
 */
#include "system/pipe.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace sys {
namespace {

TEST(Pipe, BothEndsCarryTheFlagsAndTheBytesGoThrough) {
  const struct {
    int flags;
    bool close_on_exec;
    bool non_blocking;
  } cases[] = {
      {O_CLOEXEC, true, false},
      {O_CLOEXEC | O_NONBLOCK, true, true},
      {0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    auto pipe = make_pipe(c.flags);
    ASSERT_TRUE(pipe);
    for (const UniqueFd* end : {&pipe->read, &pipe->write}) {
      // Close-on-exec belongs to the descriptor and is read with F_GETFD; non-blocking belongs to
      // the open file and needs F_GETFL.
      EXPECT_EQ((::fcntl(end->get(), F_GETFD) & FD_CLOEXEC) != 0, c.close_on_exec);
      EXPECT_EQ((::fcntl(end->get(), F_GETFL) & O_NONBLOCK) != 0, c.non_blocking);
    }
    ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(pipe->read.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  }
}

TEST(Pipe, AnUnknownFlagFailsWithItsErrorNumber) {
  // Both are valid flags for open, but not for a pipe.
  const auto pipe = make_pipe(O_APPEND | O_SYNC);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), EINVAL);
}

}  // namespace
}  // namespace sys
