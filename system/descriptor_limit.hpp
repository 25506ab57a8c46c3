#pragma once
// The process's limit on open descriptors.

#include <cstdint>
#include <expected>

namespace sys {

// raise_descriptor_limit raises the soft RLIMIT_NOFILE to the hard limit, where the system allows
// it, and gives the soft limit the process has then (UINT64_MAX for no limit). Fails with the
// operating-system error number when the limit cannot be read.
std::expected<std::uint64_t, int> raise_descriptor_limit();

}  // namespace sys
