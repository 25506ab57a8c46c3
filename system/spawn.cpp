/*
 * Forks a child, has it set itself up step by step, and follows its progress over a close-on-exec
 * status pipe: a StepReport names a step that failed, while a successful exec closes the pipe.
 * spawn prepares memory and descriptors in the parent, run_child makes the child what its spec
 * says, and enter_namespaces does the namespace part. A new user namespace needs both sides: the
 * child reports unshared and waits, and the parent writes the identity maps and answers on the go
 * pipe. may_unshare uses the same report to try namespaces out in a short-lived child.
 */
#include "system/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/os_error.hpp"

namespace sys {
namespace {

// What a child reports on its status pipe before exec: the step and its errno. The step
// unshared asks the parent to write the identity maps; held says the child waits on its hold_fd.
enum class Step : int {
  unshared, held, namespace_owner, unshare, unshare_network, identity_maps, loopback, namespace_setting, control_group, join,
  process_group, session, identity, limit, inherit,
  redirect, directory, exec
};

// spawn puts " failed for " and the program after this text, so a refused chdir reads "changing to
// the folder failed for /bin/true: No such file or directory".
const char* step_text(Step step) {
  switch (step) {
    case Step::unshared: return "making the namespaces";
    case Step::held: return "waiting to start";
    case Step::unshare: return "making a user and network namespace";
    case Step::unshare_network: return "making a network namespace";
    case Step::identity_maps: return "writing the namespace's identity maps";
    case Step::namespace_owner: return "making the namespaces as their owner";
    case Step::loopback: return "bringing up the loopback interface";
    case Step::namespace_setting: return "setting the namespaces' limits";
    case Step::control_group: return "joining the control groups";
    case Step::join: return "joining the namespaces";
    case Step::identity: return "taking the child's identity";
    case Step::inherit: return "handing on descriptors";
    case Step::process_group: return "making a process group";
    case Step::session: return "making a session";
    case Step::limit: return "setting the resource limits";
    case Step::redirect: return "redirecting standard input and output";
    case Step::directory: return "changing to the folder";
    case Step::exec: return "starting";
  }
  return "starting";
}

// Sent as raw bytes, since both ends are the same program. It is far smaller than PIPE_BUF, so a
// report is not split or mixed with another.
struct StepReport {
  Step step;
  int error;
};

// Everything below until exec runs in the child of a multi-threaded process: system calls only.
[[noreturn]] void fail_in_child(int status_fd, Step step) {
  // errno is copied before write can change it; a caller must likewise put nothing that sets errno
  // between the failed call and this one.
  const StepReport report{step, errno};
  (void)!write(status_fd, &report, sizeof report);
  // _exit leaves out the exit handlers and the buffered output copied from the parent, which exit
  // would run and flush a second time.
  _exit(127);
}

bool bring_loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  // Three bytes: the two letters and the terminating zero.
  std::memcpy(request.ifr_name, "lo", 3);
  // SIOCSIFFLAGS replaces the whole set of flags, so the present ones are read first and IFF_UP is
  // added to them.
  const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  close(fd);
  return up;
}

// The descriptors the parent opened for the child: its report and go pipes, the namespaces it
// joins and its standard streams.
struct Plumbing {
  int status_fd;
  int go_fd;
  int user_ns_fd;
  int net_ns_fd;
  int streams[3];
};

// The child's namespaces, as spec says: new ones, with the parent writing their identity maps,
// or those of another process. Fails in the child, naming the step.
void enter_namespaces(const ChildSpec& spec, const Plumbing& plumbing) {
  const int status_fd = plumbing.status_fd;
  if (spec.namespaces == NamespaceUse::create) {
    if (spec.namespace_owner) {
      // Groups go first and the user id last: leaving user 0 drops the capabilities that the two
      // group calls need.
      const uid_t owner = *spec.namespace_owner;
      if (setgroups(0, nullptr) != 0 || setresgid(owner, owner, owner) != 0 || setresuid(owner, owner, owner) != 0) {
        fail_in_child(status_fd, Step::namespace_owner);
      }
    }
    // The kernel records the user that calls unshare as the owner of the new user namespace, which
    // is why the change of identity comes before it.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) fail_in_child(status_fd, Step::unshare);
    const StepReport unshared{Step::unshared, 0};
    char go = 0;
    // Until the maps are written, the child's ids have no meaning in the new namespace, so it
    // stops here until the parent's go byte arrives.
    if (write(status_fd, &unshared, sizeof unshared) != sizeof unshared || read(plumbing.go_fd, &go, 1) != 1) {
      fail_in_child(status_fd, Step::identity_maps);
    }
    if (spec.namespace_owner) {
      // Root of the namespaces it owns, where the parent mapped every identity to itself; a change
      // of identity forgets the parent-death signal, so it is asked for again.
      if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) fail_in_child(status_fd, Step::namespace_owner);
      if (spec.die_with_parent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1)) {
        fail_in_child(status_fd, Step::namespace_owner);
      }
    }
    // The child has full capabilities in the user namespace it made, so this works for a parent
    // that is not root too.
    if (!bring_loopback_up()) fail_in_child(status_fd, Step::loopback);
    for (const auto& [file, value] : spec.namespace_settings) {
      const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        fail_in_child(status_fd, Step::namespace_setting);
      }
      close(fd);
    }
  } else if (spec.namespaces == NamespaceUse::join) {
    // The user namespace is joined first, because it gives the child the capabilities that joining
    // its network namespace takes.
    if (setns(plumbing.user_ns_fd, CLONE_NEWUSER) != 0 || setns(plumbing.net_ns_fd, CLONE_NEWNET) != 0) {
      fail_in_child(status_fd, Step::join);
    }
  } else if (spec.namespaces == NamespaceUse::create_network) {
    if (unshare(CLONE_NEWNET) != 0) fail_in_child(status_fd, Step::unshare_network);
    if (!bring_loopback_up()) fail_in_child(status_fd, Step::loopback);
  } else if (spec.namespaces == NamespaceUse::join_network) {
    if (setns(plumbing.net_ns_fd, CLONE_NEWNET) != 0) fail_in_child(status_fd, Step::join);
  }
}

// The order of the steps counts. Control groups and namespaces come while the child still has the
// parent's rights, and the identity is taken after them. The folder is entered later, so access to
// it is judged by the new identity. before_exec and the hold come last, when everything else is in
// place.
[[noreturn]] void run_child(const ChildSpec& spec, char* const* argv, char* const* envp, const Plumbing& plumbing) {
  const int status_fd = plumbing.status_fd;
  // A parent may block the signals that end it, to handle them on one thread; its children must not.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (spec.die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (const int procs : spec.control_groups) {
    // Writing 0 to cgroup.procs moves the writer itself, so the child need not turn its pid into
    // text.
    if (write(procs, "0", 1) != 1) fail_in_child(status_fd, Step::control_group);
  }
  enter_namespaces(spec, plumbing);
  if (spec.new_session && setsid() < 0) fail_in_child(status_fd, Step::session);
  // A session leader already leads a group of its own, and setpgid would fail for it.
  if (spec.own_process_group && !spec.new_session && setpgid(0, 0) != 0) fail_in_child(status_fd, Step::process_group);
  if (spec.identity) {
    const uid_t id = *spec.identity;
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
      fail_in_child(status_fd, Step::identity);
    }
  }
  // These follow the change of identity, so a child that gave up root can lower its hard limits
  // but not go past them.
  for (const auto& [resource, value] : spec.limits) {
    const rlimit limit{value, value};
    if (setrlimit(resource, &limit) != 0) fail_in_child(status_fd, Step::limit);
  }
  // Clears close-on-exec in the child's own descriptor table; the parent's copy keeps its flag, so
  // other children do not inherit it.
  for (const int fd : spec.inherited_fds) {
    if (fcntl(fd, F_SETFD, 0) != 0) fail_in_child(status_fd, Step::inherit);
  }
  for (int stream = 0; stream < 3; ++stream) {
    // A copy made by dup2 has no close-on-exec flag, so the stream lives on across exec although a
    // child_pipe end does not.
    if (dup2(plumbing.streams[stream], stream) < 0) fail_in_child(status_fd, Step::redirect);
  }
  if (!spec.directory.empty() && chdir(spec.directory.c_str()) != 0) fail_in_child(status_fd, Step::directory);
  // An ignored signal stays ignored across exec. A parent that ignores SIGPIPE would otherwise
  // pass that on, and the program would not end when its reader goes away.
  signal(SIGPIPE, SIG_DFL);
  if (spec.before_exec) spec.before_exec();
  // The held report lets spawn return while the child is still waiting. Nobody reads the status
  // pipe after that, so a failure from here on shows as exit code 127 alone.
  if (spec.hold_fd >= 0) {
    const StepReport held{Step::held, 0};
    char go = 0;
    if (write(status_fd, &held, sizeof held) != sizeof held || read(spec.hold_fd, &go, 1) != 1) _exit(127);
  }
  // Neither call searches PATH, so argv[0] has to be a path to the file.
  if (envp != nullptr) {
    execve(argv[0], argv, envp);
  } else {
    execv(argv[0], argv);
  }
  // Reached when exec failed, since a successful one does not return.
  fail_in_child(status_fd, Step::exec);
}

// The content goes out in a single write, as the kernel takes an identity map once and whole.
// There is no O_CREAT: the file must exist.
std::expected<void, std::string> write_file(const std::string& path, const std::string& content) {
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return std::unexpected(path + ": " + os_error_text(errno));
  }
  return {};
}

// Root maps every identity, so that files keep their owners inside; anybody else maps only itself.
std::expected<void, std::string> write_identity_maps(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const bool root = geteuid() == 0;
  // A line holds the first id inside, the first id outside and how many follow: user 1000 gets
  // "1000 1000 1". Root's line covers 0 to 4294967294 and leaves out 4294967295, which as a uid_t
  // is -1 and stands for no id.
  const std::string uid_map = root ? "0 0 4294967295\n" : std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
  const std::string gid_map = root ? "0 0 4294967295\n" : std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
  // Without privilege, the kernel accepts gid_map only after setgroups has been denied, so this
  // write must come first.
  if (!root) {
    if (auto denied = write_file(proc + "/setgroups", "deny"); !denied) return denied;
  }
  if (auto written = write_file(proc + "/uid_map", uid_map); !written) return written;
  return write_file(proc + "/gid_map", gid_map);
}

}  // namespace

std::expected<Pipe, std::string> child_pipe() {
  auto made = make_pipe(O_CLOEXEC);
  if (!made) return std::unexpected("could not make a pipe: " + os_error_text(made.error()));
  return std::move(*made);
}

std::expected<pid_t, std::string> spawn(const ChildSpec& spec) {
  // Both arrays are built before fork: another thread may hold the heap's lock at that moment, and
  // a child that allocated could wait for it for ever. The pointers borrow the strings of spec,
  // which stay in place until exec.
  std::vector<char*> argv;
  for (const std::string& argument : spec.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.environment) {
    for (const std::string& variable : *spec.environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
  }
  // status carries reports from child to parent, and go carries the one byte back.
  auto status = child_pipe();
  auto go = child_pipe();
  if (!status || !go) return std::unexpected(status ? go.error() : status.error());
  UniqueFd null;
  if (spec.stdin_fd < 0 || spec.stdout_fd < 0 || spec.stderr_fd < 0) {
    null = UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return std::unexpected("could not open /dev/null: " + os_error_text(errno));
  }
  const auto or_null = [&](int fd) { return fd >= 0 ? fd : null.get(); };
  // Opened before fork, since building the path takes memory. An open descriptor also keeps the
  // namespace in being if its process ends meanwhile.
  UniqueFd user_ns, net_ns;
  if (spec.namespaces == NamespaceUse::join || spec.namespaces == NamespaceUse::join_network) {
    const std::string proc = "/proc/" + std::to_string(spec.join_namespaces_of) + "/ns/";
    if (spec.namespaces == NamespaceUse::join) user_ns = UniqueFd(open((proc + "user").c_str(), O_RDONLY | O_CLOEXEC));
    net_ns = UniqueFd(open((proc + "net").c_str(), O_RDONLY | O_CLOEXEC));
    if ((spec.namespaces == NamespaceUse::join && !user_ns) || !net_ns) {
      return std::unexpected("could not open the namespaces to join: " + os_error_text(errno));
    }
  }
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected("could not fork: " + os_error_text(errno));
  if (pid == 0) {
    const Plumbing plumbing{status->write.get(), go->read.get(), user_ns.get(), net_ns.get(),
                            {or_null(spec.stdin_fd), or_null(spec.stdout_fd), or_null(spec.stderr_fd)}};
    run_child(spec, argv.data(), spec.environment ? envp.data() : nullptr, plumbing);
  }
  // The parent gives up its own write end, or the read below would not meet end of file after
  // exec.
  status->write.reset();
  go->read.reset();
  if (spec.own_process_group || spec.new_session) {
    // Made here as well as in the child, so that the group exists before anything can end it;
    // setsid in the child fails once the group is made, so a new session makes its own.
    if (!spec.new_session) setpgid(pid, pid);
    // The pid serves as the group's id, also for a new session, whose group gets that id when the
    // child calls setsid.
    register_process_group(pid);
  }

  // The group is forgotten before the child is reaped, because the kernel may then give the pid to
  // another process. The kill is needed for a child that is still waiting for its go byte.
  const auto failed = [&](std::string text) -> std::expected<pid_t, std::string> {
    if (spec.own_process_group || spec.new_session) forget_process_group(pid);
    kill(pid, SIGKILL);
    wait_for_child(pid);
    return std::unexpected(std::move(text));
  };
  StepReport report{};
  // A child that makes a user namespace takes two rounds: unshared, answered with the maps and the
  // go byte, then a failed step, held or end of file. Other children are settled in the first.
  for (;;) {
    ssize_t got;
    do got = read(status->read.get(), &report, sizeof report);
    while (got < 0 && errno == EINTR);
    if (got == 0) return pid;  // the status pipe closed on exec
    if (got != sizeof report) return failed("could not start " + spec.argv[0]);
    if (report.step == Step::held) return pid;
    if (report.step != Step::unshared) {
      return failed(std::string(step_text(report.step)) + " failed for " + spec.argv[0] + ": " + os_error_text(report.error));
    }
    if (auto mapped = write_identity_maps(pid); !mapped) return failed("could not map the namespace's identities: " + mapped.error());
    if (write(go->write.get(), "g", 1) != 1) return failed("could not start " + spec.argv[0]);
  }
}

namespace {

// Makes the attempt in a child, so that this process keeps its own namespaces. The fork has one
// thread, which matters because the kernel refuses a new user namespace to a threaded process.
std::expected<void, std::string> may_unshare(int flags) {
  auto status = child_pipe();
  if (!status) return std::unexpected(status.error());
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected("could not fork: " + os_error_text(errno));
  if (pid == 0) {
    if (unshare(flags) != 0) fail_in_child(status->write.get(), Step::unshare);
    _exit(0);
  }
  status->write.reset();
  StepReport report{};
  // A child that succeeds writes nothing, and its exit closes the last write end, so the read
  // gives 0.
  const bool failed = read(status->read.get(), &report, sizeof report) == sizeof report;
  wait_for_child(pid);
  if (failed) return std::unexpected(os_error_text(report.error));
  return {};
}

}  // namespace

std::expected<void, std::string> user_namespaces_available() { return may_unshare(CLONE_NEWUSER | CLONE_NEWNET); }

std::expected<void, std::string> network_namespace_available() { return may_unshare(CLONE_NEWNET); }

std::expected<UniqueFd, std::string> open_process_fd(pid_t pid) {
  // The kernel sets close-on-exec on this descriptor by itself, so children started later do not
  // keep it.
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::unexpected("could not watch process " + std::to_string(pid) + ": " + os_error_text(errno));
  return UniqueFd(static_cast<int>(fd));
}

// Blocks until the child ends and reaps it, after which the pid may be reused. At most one of code
// and signal is set; both are empty when waitpid fails, as for a child already reaped.
ExitStatus wait_for_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do got = waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return {};
  if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
  return {};
}

}  // namespace sys
