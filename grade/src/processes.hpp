#pragma once
// Child processes of grade: the server in a user and network namespace of its own, the client in
// that namespace, each with its output on pipes.

#include "system/pipe.hpp"
#include "system/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace grade {

using UniqueFd = sys::UniqueFd;
using Pipe = sys::Pipe;

// make_pipe: a pipe whose both ends are closed on exec. Fails with a text that says so.
std::expected<Pipe, std::string> make_pipe();

// open_null: /dev/null for reading and writing, closed on exec, for a child's standard input.
std::expected<UniqueFd, std::string> open_null();

enum class NamespaceUse { none, create, join };

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the file run; a relative path is taken in directory
  std::string directory;          // empty: grade's own
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  NamespaceUse namespaces = NamespaceUse::none;
  pid_t join_namespaces_of = -1;  // for NamespaceUse::join
  bool own_process_group = false;
  std::vector<std::pair<int, rlim_t>> limits;  // setrlimit's resource and value, soft and hard alike
  bool die_with_grade = false;
  std::vector<int> control_groups;  // cgroup.procs files, open for writing: joined first
  std::optional<uid_t> identity;    // user and group taken after the namespaces, with no others
  std::vector<int> inherited_fds;   // kept open across exec, at their numbers
  int hold_fd = -1;                 // when set, the child waits for a byte on it before exec
  std::optional<std::vector<std::string>> environment;  // NAME=value each; grade's own when not set
};

// spawn starts a child as spec says and returns its pid once it has exec'd (with a hold_fd: once
// it is ready to exec and waits for the byte that lets it; it exits with 127 if exec fails). With
// NamespaceUse::create the child is in a new user namespace (grade's identity mapped to itself,
// for root every identity) and a new network namespace whose loopback interface is up. Fails
// with a text that names the step that failed.
std::expected<pid_t, std::string> spawn(const ChildSpec& spec);

// user_namespaces_available: whether this process may create a user and network namespace; the
// reason when not.
std::expected<void, std::string> user_namespaces_available();

// open_process_fd: a descriptor that becomes readable when the process ends.
std::expected<UniqueFd, std::string> open_process_fd(pid_t pid);

// server_sockets_open: whether the process still holds (or has queued) a TCP connection accepted
// on port in its network namespace.
bool server_sockets_open(pid_t pid, unsigned port);

// End status of a waited-for child.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};
ExitStatus wait_for_child(pid_t pid);

// The process groups of the clients running now, so that an interrupted grade ends them too. spawn
// registers a child made with own_process_group; its caller forgets it once the group is ended.
void register_process_group(pid_t group);
void forget_process_group(pid_t group);
void kill_registered_process_groups();

// signal_name: "SIGSEGV" for SIGSEGV.
std::string signal_name(int signal);

}  // namespace grade
