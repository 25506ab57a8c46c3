/*
 * Makes pipes through pipe2, which sets the flags atomically, leaving no gap for a concurrent
 * fork.
 */
#include "system/pipe.hpp"

#include <cerrno>
#include <unistd.h>

namespace sys {

std::expected<Pipe, int> make_pipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace sys
