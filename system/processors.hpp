#pragma once
// The processors a process may run on, and keeping a thread to some of them.

#include <span>
#include <sys/types.h>
#include <vector>

namespace sys {

// allowed_processors: the processors that process pid (0: the calling thread) may run on, in
// order; empty when the system does not say.
std::vector<int> allowed_processors(pid_t pid = 0);

// keep_to_processors restricts the calling thread, and the threads and processes it starts later,
// to processors. Fails (false) when the system refuses, for example a processor that does not
// exist. Safe in a child between fork and exec.
bool keep_to_processors(std::span<const int> processors);

}  // namespace sys
