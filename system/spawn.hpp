#pragma once
// Starting child processes: one starter for every program, from a plain child with its streams
// redirected to one in namespaces, control groups, limits and an identity of its own, held at its
// start until it is let go. Every step before exec reports its failure back with its errno, so
// that a child that could not be made is a text, never a silent exit.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "system/pipe.hpp"
#include "system/process_groups.hpp"
#include "system/unique_fd.hpp"

namespace sys {

// child_pipe: a pipe for a child's stream or for talking to it, both ends closed on exec. Fails
// with "could not make a pipe: " and the reason.
std::expected<Pipe, std::string> child_pipe();

// create and join: a user and a network namespace; create_network and join_network: a network
// namespace alone, for root where it may make no user namespace.
enum class NamespaceUse { none, create, join, create_network, join_network };

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the file run; a relative path is taken in directory
  std::string directory;          // empty: the parent's own
  // The child's standard streams; -1 gives it /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  NamespaceUse namespaces = NamespaceUse::none;
  // For NamespaceUse::create: files written in the new namespaces before anything else runs there,
  // name and value, such as /proc/sys/user's limits of its user namespace.
  std::vector<std::pair<std::string, std::string>> namespace_settings;
  // For NamespaceUse::create, from root: the identity that makes the namespaces, and so owns them,
  // so that what the kernel counts per user of the namespaces made (inotify instances, message
  // queues, the namespaces themselves) falls on it, not on root. The child is root inside again.
  std::optional<uid_t> namespace_owner;
  pid_t join_namespaces_of = -1;  // for NamespaceUse::join and join_network: the namespaces of this process
  // A group of its own, registered (see below) until its starter forgets it.
  bool own_process_group = false;
  // A session of its own (and so a group of its own, registered too), without a controlling terminal.
  bool new_session = false;
  std::vector<std::pair<int, rlim_t>> limits;  // setrlimit's resource and value, soft and hard alike
  bool die_with_parent = false;
  std::vector<int> control_groups;  // cgroup.procs files, open for writing: joined first
  std::optional<uid_t> identity;    // user and group taken after the namespaces, with no others
  std::vector<int> inherited_fds;   // kept open across exec, at their numbers
  int hold_fd = -1;                 // when set, the child waits for a byte on it before exec
  std::optional<std::vector<std::string>> environment;  // NAME=value each; the parent's when not set
  // Runs in the child once its streams and folder are in place, before the hold and exec; so only
  // what is safe after fork in a threaded process.
  std::function<void()> before_exec;
};

// spawn starts a child as spec says and returns its pid once it has exec'd (with a hold_fd: once
// it is ready to exec and waits for the byte that lets it; it exits with 127 if exec fails then).
// With NamespaceUse::create the child is in a new user namespace (the parent's identity mapped to
// itself, for root every identity) and a new network namespace whose loopback interface is up.
// Fails with a text that names the step that failed; the child is then gone.
std::expected<pid_t, std::string> spawn(const ChildSpec& spec);

// user_namespaces_available: whether this process may create a user and network namespace; the
// reason when not.
std::expected<void, std::string> user_namespaces_available();
// network_namespace_available: whether this process may create a network namespace alone.
std::expected<void, std::string> network_namespace_available();

// open_process_fd: a descriptor that becomes readable when the process ends.
std::expected<UniqueFd, std::string> open_process_fd(pid_t pid);

// End status of a waited-for child.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};
ExitStatus wait_for_child(pid_t pid);

}  // namespace sys
