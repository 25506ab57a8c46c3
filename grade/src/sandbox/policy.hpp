#pragma once
// What the sandbox's first process is told, and what it tells back. The policy is one value,
// written by grade into a memory file and read once by the first process (grade --sandbox-init
// STATUS_FD POLICY_FD), in both forms of the sandbox; the report is one fixed-size message on the
// status pipe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

#include "system/unique_fd.hpp"

namespace grade::sandbox {

struct Policy {
  // The limits each process of the client runs under (0 memory: none).
  std::uint64_t memory_bytes = 0;
  std::uint64_t processes = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t cpu_seconds = 0;
  uid_t identity = 0;                    // who the first process must already be
  std::string folder;                    // its working folder: the copy is unpacked there
  int stderr_fd = -1;                    // the client's standard error
  int packed_fd = -1;                    // the submission's folder, packed (folder_copy.hpp)
  int go_fd = -1;                        // a byte on it lets the client start; its end, that grade gave up
  std::vector<std::string> environment;  // NAME=value: the client's whole environment
  std::vector<std::string> command;      // the client's argv; argv[0] is looked up in PATH
  // Where no mount namespace of its own hides the machine's files (the container's form), what
  // the client may open (landlock.hpp): read and run beneath readable, change beneath writable.
  // Both empty: no such confinement.
  std::vector<std::string> readable;
  std::vector<std::string> writable;
};

// write_policy: the policy in a memory file, for the first process to inherit.
std::expected<sys::UniqueFd, std::string> write_policy(const Policy& policy);
// read_policy: the policy the memory file fd holds; fails with what is wrong in it.
std::expected<Policy, std::string> read_policy(int fd);

// The steps of the first process, in order; a report names the one that failed.
enum class Step : std::int32_t {
  policy, descriptor, identity, folder, unpack, reaper, wait, fork, memory_adjust, limit, files, filter, exec
};

// What the first process reports on its status pipe: how the client ended, or the step that
// failed with its errno and, for a limit or a descriptor, which one.
struct InitReport {
  enum class Kind : std::int32_t { exited, signalled, failed } kind;
  std::int32_t value;  // the exit status, the signal or the errno
  Step step = Step::policy;
  std::int32_t which = 0;  // the resource of a limit, the descriptor
};

// failure_text: the instructor's text for a failed step, "the sandbox's first process could not
// set its limit RLIMIT_NPROC: Operation not permitted".
std::string failure_text(const InitReport& report);

// limit_name: "RLIMIT_AS" for RLIMIT_AS.
std::string limit_name(int resource);

}  // namespace grade::sandbox
