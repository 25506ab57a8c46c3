/*
 * Checks descriptor ownership by asking the kernel whether a number is still open after moves,
 * assignment, release and destruction.
 */
#include "system/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>

#include <gtest/gtest.h>

namespace {

// Only EBADF means closed; errno is read only once fcntl has failed, so a stale value cannot
// mislead.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsItOnWhenMovedOrReleased) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  {
    sys::UniqueFd first(fd);
    sys::UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fd);
    sys::UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(fd));
  }
  // Open nothing between the block's end and this check: the new descriptor could reuse the
  // number.
  EXPECT_FALSE(is_open(fd));

  // Assigning over a descriptor closes the one held before.
  const int replaced = open_null();
  // Opened while replaced is still open, so the two numbers differ.
  const int kept = open_null();
  ASSERT_GE(replaced, 0);
  ASSERT_GE(kept, 0);
  {
    sys::UniqueFd owner(replaced);
    owner = sys::UniqueFd(kept);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(owner.release(), kept);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);

  // Nothing owned, nothing closed: a failed open gives -1.
  sys::UniqueFd failed(::open("/nonexistent/file", O_RDONLY));
  EXPECT_FALSE(failed);
  failed.reset();
}

}  // namespace
