#pragma once
// Pipes, both ends owned.

#include <expected>
#include <fcntl.h>

#include "system/unique_fd.hpp"

namespace sys {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// make_pipe: a new pipe with flags (pipe2's: O_CLOEXEC, O_NONBLOCK) on both ends. Fails with the
// operating-system error number.
std::expected<Pipe, int> make_pipe(int flags = O_CLOEXEC);

}  // namespace sys
