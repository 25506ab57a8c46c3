#pragma once
// The server's resident memory per idle connection.

#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

#include "loadgen_options.hpp"

namespace loadgen {

// measure_idle_memory opens options.idle connections to the server at server (process pid), half
// of them after their hello, and prints the server's resident memory per connection against the
// target. descriptor_limit is loadgen's own, which every connection takes one of. 0 when the
// figures could be read, 1 otherwise.
int measure_idle_memory(const Options& options, const sockaddr_in& server, pid_t pid, std::uint64_t descriptor_limit);

}  // namespace loadgen
