#pragma once
// UniqueFd: the one owner of an operating-system file descriptor, closing it when destroyed, so
// that every program holds its descriptors the same way.

#include <unistd.h>
#include <utility>

namespace sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd, which may be negative (as a failed open or socket gives it): then it owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // release gives up the descriptor without closing it, to an owner of another kind.
  int release() noexcept { return std::exchange(fd_, -1); }
  // reset closes the descriptor held, if any, and takes fd.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace sys
