#pragma once
// The sandbox a student's client runs in: its own user, file system, processes and limits, on the
// network of its server only. How it is made is told at the top of sandbox.cpp.

#include "system/spawn.hpp"

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace grade::sandbox {

// Where the client finds its private copy of its own folder, which is also its HOME.
inline constexpr std::string_view working_folder = "/home/student";
// The identity of every client inside its sandbox, and outside it when grade runs as root.
inline constexpr uid_t client_identity = 65534;
// Who makes, as root's stand-in, the namespaces of each submission's server, which the client's
// sandbox is made inside: what the kernel counts per user there (inotify instances, message
// queues) is counted to it on the machine, never to root. The owner of a namespace holds every
// capability in it, so no other process may run as this identity. A root without CAP_SYS_ADMIN
// (a container's) cannot map a namespace it does not own, and makes them itself.
inline constexpr uid_t namespace_owner_identity = 65533;

struct Limits {
  std::chrono::seconds time{30};
  std::size_t memory_mib = 1024;  // 0: none
  std::size_t processes = 256;
  std::size_t disk_mib = 256;
};

struct Settings {
  Limits limits;
  std::vector<std::string> read_only;    // more folders shown read-only at their own paths
  std::vector<std::string> environment;  // NAME=value, beside the few every client gets
};

struct Client {
  std::filesystem::path folder;
  std::vector<std::string> argv;  // a relative argv[0] is taken in the copy of the folder
  pid_t network_owner = -1;       // the server whose namespaces the client joins
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// How a client's run ended, as far as the sandbox can tell beside the client's own status.
struct Ending {
  sys::ExitStatus exit;
  enum class By { itself, grade, kernel, outside } by = By::itself;
  // For the kernel: "the kernel ended it: over its memory limit of 128 MiB"; from outside:
  // "ended from outside by SIGKILL", to which the caller adds how long it had run.
  std::string cause;
};

class Running;

// Sandboxes: what every client's sandbox shares, made once per grade run.
class Sandboxes {
 public:
  // prepare checks that sandboxes can be made here (bubblewrap is there, the kernel allows its
  // namespaces, a trial sandbox with its own /proc can be made) and finds the control groups grade
  // may use. Fails with what is missing and how to allow it.
  static std::expected<Sandboxes, std::string> prepare(Settings settings);
  // When the container form stands in for the full one: wherever the full one is refused (a
  // platform's container, made for one submission), or only where the namespaces are allowed but
  // a fresh /proc is not (a class graded in a container whose runtime masks its /proc).
  enum class ContainerForm { where_refused, where_proc_masked };
  // prepare_in_container: for grade run as root in a container of its own. Where the full form
  // cannot be made (as `when` says), the container itself is the sandbox: each client runs as the
  // unprivileged client identity (the server stays root) in a session of its own, from a private
  // copy of its folder, with a clean environment, under rlimits, the system-call filter,
  // no_new_privs and Landlock where the kernel has it, one at a time; on a network of its own with
  // its server where the container lets root make one, else on the container's. When it ends every
  // process of that identity is killed.
  static std::expected<Sandboxes, std::string> prepare_in_container(Settings settings, ContainerForm when);
  Sandboxes(Sandboxes&&) noexcept;
  ~Sandboxes();

  // limits_text: where the limits hold, for one line on the console and the gradebook's run:
  // "per submission, cgroup v2 at FOLDER: memory, processes, a CPU share of its own; per process:
  // CPU time ...", or "per process: ..." with why no control group could be used and, where an
  // ordinary user's systemd can give one, the command that does (program: the name grade was run as).
  std::string limits_text(std::string_view program) const;
  // in_container: the reduced form of prepare_in_container, whose clients share the machine's
  // network (and so its one port); guarantees_text says what holds then, empty for the full form.
  bool in_container() const;
  // why_in_container: why the full form cannot be made here, and that the container is the
  // sandbox instead, for grade's log; empty in the full form.
  std::string why_in_container() const;
  std::string guarantees_text() const;
  // server_namespace_limits: what the user namespace of a submission's server allows the
  // sandboxes in it, for sys::ChildSpec::namespace_settings: the kernel charges what a client
  // holds (inotify instances, fanotify groups) to the user who made that namespace, grade's own.
  static std::vector<std::pair<std::string, std::string>> server_namespace_limits();
  // own_network: whether each server (and its clients) gets a network of its own, so that
  // submissions may be graded side by side.
  bool own_network() const;

  // start prepares the client's sandbox up to the point where only making its namespaces is left,
  // and returns it held there; Running::release goes on. Fails with the step that failed.
  std::expected<Running, std::string> start(const Client& client) const;

  struct State;

 private:
  explicit Sandboxes(std::unique_ptr<State> state);
  std::expected<Running, std::string> start_in_container(const Client& client) const;
  std::unique_ptr<State> state_;
};

// Running: one client's sandbox from start to end.
class Running {
 public:
  Running(Running&&) noexcept;
  ~Running();  // ends whatever is left of it

  // release makes the sandbox and starts the client in it; its time starts now. Fails when it
  // could not be let go on (a sandbox that could not be made shows at finish).
  std::expected<void, std::string> release();
  // exit_fd becomes readable when the sandbox has ended by itself.
  int exit_fd() const;
  // end kills every process of the sandbox at once.
  void end();
  // finish waits until nothing of the sandbox is left (after end, or after its end by itself)
  // and returns the client's own exit status, with what ended it when that was not the client
  // itself. Fails with the reason when the sandbox could not be made or the client not started
  // (the step that failed), or when a process of it could not be ended.
  std::expected<Ending, std::string> finish();

  struct State;
  explicit Running(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// run_init is the whole of the sandbox's first process: grade --sandbox-init ARGUMENTS
// (sandbox_init.cpp).
[[noreturn]] void run_init(int argc, char** argv);

}  // namespace grade::sandbox
