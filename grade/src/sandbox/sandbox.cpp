// How a client's sandbox is made, in order:
//
//  1. grade (once per run) finds bubblewrap, opens its own binary to serve as the sandbox's first
//     process, and finds the control groups it may write (control_groups.hpp).
//  2. Per client, grade makes the submission's control groups with its memory and process limits,
//     packs every entry of the submission's folder into a memory file (folder_copy.hpp), writes
//     the first process's policy (policy.hpp) into another and bubblewrap's arguments into a
//     third. Four pipes: status (the first process's InitReport), info (bubblewrap names the
//     first process's pid), go (the first process waits for it), log (bubblewrap's own messages).
//  3. grade forks. The child joins the control groups, then the user and network namespaces of
//     the submission's server, its own process group, and, when grade is root, takes the
//     unprivileged client identity with no supplementary groups, and execs bubblewrap with the
//     descriptors above, its standard output the client's and its standard error the log. start
//     returns once it has: all of steps 4 and 5 up to the wait runs while the server makes its key.
//  4. bubblewrap makes a user namespace (the client identity inside, mapped to the caller's outside:
//     never root), PID, IPC, UTS and mount namespaces; it keeps the server's network namespace.
//     As root, grade has put bubblewrap (and so the first process) out of the memory killer's
//     reach: oom_score_adj -1000. It writes the first process's pid to info. The new root holds
//     the system folders read-only, the --bind-ro folders read-only, its own /proc and a minimal
//     /dev, and size-bounded private /tmp, /dev/shm and working folder. It drops every capability,
//     sets no-new-privileges and clears the environment.
//  5. bubblewrap execs grade's binary (through /proc/self/fd, so it is not in the sandbox's file
//     system) as the namespace's first process: run_init, whose steps sandbox_init.cpp lists. It
//     unpacks the copy and waits on go. release opens a process descriptor on the pid info named,
//     then says go: the client's time starts. When the client ends the first process writes the
//     exact status to the status pipe and exits, and with it the kernel kills every process left
//     in the namespace. bubblewrap, outside, exits once the first process has gone.
//  6. grade watches bubblewrap's process descriptor. At the time limit it kills the first process
//     (and so the namespace). Either way it reaps bubblewrap, checks the control groups are empty,
//     reads the status and the groups' own counters (the memory killer's), and removes the groups.
//     The working copy was only ever a tmpfs: it is gone.
//
// The container's form (prepare_in_container) runs the same first process with the same policy and
// the same go, started by grade itself as the client's identity in a session of its own (in the
// server's network namespace where the container lets root make one), in a fresh folder of its own
// under grade-copies-XXXXXX; when it has ended, a process of that identity kills every process of
// it (run_init --end-every-process), and the folder goes.

#include "sandbox/sandbox.hpp"
#include "text/text.hpp"

#include "sandbox/control_groups.hpp"
#include "sandbox/folder_copy.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/policy.hpp"
#include "system/child_process.hpp"
#include "system/os_error.hpp"
#include "system/signal_name.hpp"
#include "system/write_all.hpp"

#include <array>
#include <atomic>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace grade::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto setup_deadline = 30s;  // the copy of a large folder on a busy machine
constexpr std::string_view bubblewrap = "/usr/bin/bwrap";
constexpr std::string_view client_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The system's folders, which every client sees read-only, whichever form its sandbox has.
constexpr std::array<const char*, 8> system_folders = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// The host's system folders, as they are: a link (a merged /usr) stays a link.
void add_system_folders(std::vector<std::string>& args) {
  for (const char* folder : system_folders) {
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (fs::is_symlink(status)) {
      args.insert(args.end(), {"--symlink", fs::read_symlink(folder, error).string(), folder});
    } else if (fs::is_directory(status)) {
      args.insert(args.end(), {"--ro-bind", folder, folder});
    }
  }
}

std::expected<sys::UniqueFd, std::string> arguments_file(const std::vector<std::string>& args) {
  sys::UniqueFd file(memfd_create("sandbox-arguments", MFD_CLOEXEC));
  if (!file) return std::unexpected("could not make a memory file: " + sys::os_error_text(errno));
  std::string text;
  for (const std::string& arg : args) text += arg + '\0';
  if (!sys::write_all(file.get(), text) || lseek(file.get(), 0, SEEK_SET) != 0) {
    return std::unexpected("could not write the sandbox's arguments: " + sys::os_error_text(errno));
  }
  return file;
}

// Reads what fd holds until its end or the deadline.
std::string read_until_end(int fd, Clock::time_point deadline) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return text;
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return text;
    if (watched.revents == 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<pid_t> child_pid(const std::string& info) {
  const std::size_t key = info.find("\"child-pid\"");
  if (key == std::string::npos) return std::nullopt;
  const std::size_t digits = info.find_first_of("0123456789", key);
  if (digits == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::strtol(info.c_str() + digits, nullptr, 10));
}

// The last line bubblewrap wrote, without its name: "Creating new namespace failed: ...".
// Ubuntu 24.04 and later let an unprivileged program make a user namespace with capabilities in
// it only under an AppArmor profile that allows it; root is not restricted.
bool apparmor_restricts_user_namespaces() {
  std::ifstream setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
  char value = 0;
  return geteuid() != 0 && setting >> value && value == '1';
}

std::string apparmor_refusal_text() {
  std::error_code error;
  const std::string own = fs::read_symlink("/proc/self/exe", error).string();
  return "AppArmor restricts unprivileged user namespaces here (kernel.apparmor_restrict_unprivileged_userns=1, the "
         "default of Ubuntu 24.04 and later): allow them to bubblewrap and grade alone with an AppArmor profile that "
         "grants userns to " + std::string(bubblewrap) + " and to " + own + " (the package's example is "
         "/usr/share/doc/hecheck/examples/apparmor/hecheck), or to every program with sysctl "
         "kernel.apparmor_restrict_unprivileged_userns=0";
}

std::string bubblewrap_said(std::string_view log) {
  std::string line = last_line(log);
  if (line.starts_with("bwrap: ")) line.erase(0, 7);
  return line;
}

// bubblewrap mounts a --bind-ro folder by its path as the client's identity: as root, grade checks
// that this identity may reach it, and says so at once rather than for every client.
std::expected<void, std::string> reachable_by_clients(const std::string& folder) {
  if (geteuid() != 0) {
    if (access(folder.c_str(), R_OK) != 0) return std::unexpected("--bind-ro " + folder + ": " + sys::os_error_text(errno));
    return {};
  }
  const pid_t probe = fork();
  if (probe < 0) return std::unexpected("could not fork: " + sys::os_error_text(errno));
  if (probe == 0) {
    const bool reachable = setgroups(0, nullptr) == 0 && setresgid(client_identity, client_identity, client_identity) == 0 &&
                           setresuid(client_identity, client_identity, client_identity) == 0 &&
                           access(folder.c_str(), R_OK) == 0;
    _exit(reachable ? 0 : errno);
  }
  const sys::ExitStatus status = sys::wait_for_child(probe);
  if (status.code == 0) return {};
  return std::unexpected("--bind-ro " + folder + ": user " + std::to_string(client_identity) +
                         ", whom clients run as, cannot read it (" + sys::os_error_text(status.code.value_or(EACCES)) +
                         "): make it and the folders above it readable by all");
}

// The version of bubblewrap here, as it says it ("0.11.0"); empty when it says none.
const std::string& bubblewrap_version() {
  static const std::string version = [] {
    auto said = sys::ChildProcess::start({std::string(bubblewrap), {"--version"}, {}, {}, false});
    if (!said || (*said)->wait_for_exit(std::chrono::seconds(10)) != 0) return std::string();
    const std::string text = last_line((*said)->text(sys::ChildProcess::Stream::out));
    return text.starts_with("bubblewrap ") ? text.substr(11) : std::string();
  }();
  return version;
}

// Whether bubblewrap is at least major.minor.
bool bubblewrap_at_least(unsigned major, unsigned minor) {
  unsigned found_major = 0, found_minor = 0;
  if (std::sscanf(bubblewrap_version().c_str(), "%u.%u", &found_major, &found_minor) != 2) return false;
  return found_major > major || (found_major == major && found_minor >= minor);
}

// The namespaces and identity of every client's sandbox, and of the trial one.
std::vector<std::string> namespace_args() {
  std::vector<std::string> args = {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                   "--unshare-cgroup-try", "--uid", std::to_string(client_identity), "--gid",
                                   std::to_string(client_identity), "--hostname", "sandbox", "--die-with-parent",
                                   "--new-session", "--as-pid-1", "--cap-drop", "ALL"};
  // --disable-userns came with 0.8 (Ubuntu 22.04 has 0.6); without it the first process's
  // system-call filter still refuses every new namespace to the client.
  if (bubblewrap_at_least(0, 8)) args.push_back("--disable-userns");
  return args;
}

// What kept the full sandbox from being made.
struct Refusal {
  std::string text;          // with how to allow it, for the instructor
  bool proc_masked = false;  // a container's runtime allows the namespaces but masks its /proc
  std::string container;     // what the container refuses, in a few words
};

Refusal refused_by_bubblewrap(const std::string& text) {
  return {text, text.starts_with("Can't mount proc"), "The container refuses the sandbox (" + text + ")"};
}

// try_a_sandbox makes one sandbox as a client's is made, with a network namespace of its own,
// and runs true in it: a container may allow every namespace yet refuse a fresh /proc (Docker and
// Kubernetes mask parts of theirs), which would otherwise show at every client.
std::expected<void, Refusal> try_a_sandbox(const std::vector<std::string>& system_args) {
  auto log = sys::child_pipe();
  if (!log) return std::unexpected(refused_by_bubblewrap(log.error()));
  sys::ChildSpec spec;
  spec.argv = {std::string(bubblewrap)};
  const std::vector<std::string> namespaces = namespace_args();
  spec.argv.insert(spec.argv.end(), namespaces.begin(), namespaces.end());
  spec.argv.push_back("--unshare-net");
  spec.argv.insert(spec.argv.end(), system_args.begin(), system_args.end());
  spec.argv.insert(spec.argv.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--", "/usr/bin/true"});
  spec.stderr_fd = log->write.get();
  spec.die_with_parent = true;
  if (geteuid() == 0) spec.identity = client_identity;
  const auto pid = sys::spawn(spec);
  if (!pid) return std::unexpected(refused_by_bubblewrap("the sandbox could not be started: " + pid.error()));
  log->write.reset();
  const std::string said = bubblewrap_said(read_until_end(log->read.get(), Clock::now() + setup_deadline));
  const sys::ExitStatus status = sys::wait_for_child(*pid);
  if (status.code == 0) return {};
  return std::unexpected(refused_by_bubblewrap(said.empty() ? std::string("bubblewrap failed") : said));
}

std::atomic<unsigned> copies_made = 0;

// The client's whole environment: the few every client gets, then those of --env.
std::vector<std::string> client_environment(const Settings& settings, const std::string& home) {
  std::vector<std::string> environment = {"PATH=" + std::string(client_path), "HOME=" + home, "LANG=C.UTF-8",
                                          "TMPDIR=/tmp"};
  environment.insert(environment.end(), settings.environment.begin(), settings.environment.end());
  return environment;
}

// The one policy both forms hand their first process.
Policy policy_for(const Settings& settings, const Client& client, const std::string& folder, int packed_fd, int go_fd) {
  const Limits& limits = settings.limits;
  Policy policy;
  policy.memory_bytes = limits.memory_mib * 1024 * 1024;
  policy.processes = limits.processes;
  policy.file_bytes = limits.disk_mib * 1024 * 1024;
  policy.cpu_seconds = static_cast<std::uint64_t>(limits.time.count()) + 1;
  policy.identity = client_identity;
  policy.folder = folder;
  policy.stderr_fd = client.stderr_fd;
  policy.packed_fd = packed_fd;
  policy.go_fd = go_fd;
  policy.environment = client_environment(settings, folder);
  policy.command = client.argv;
  return policy;
}

// The first process's command line: its binary, open in grade, and the two descriptors.
std::vector<std::string> first_process_argv(int own_binary, int status_fd, int policy_fd) {
  return {"/proc/self/fd/" + std::to_string(own_binary), "--sandbox-init", std::to_string(status_fd),
          std::to_string(policy_fd)};
}

// As root, the process and all it forks are out of the memory killer's reach; the client raises
// its own score back (sandbox_init.cpp), which needs no privilege.
void out_of_the_memory_killers_reach(pid_t pid) {
  if (geteuid() != 0) return;
  const sys::UniqueFd adjust(open(("/proc/" + std::to_string(pid) + "/oom_score_adj").c_str(), O_WRONLY | O_CLOEXEC));
  if (adjust) (void)!write(adjust.get(), "-1000", 5);
}

// Ends every process of the client's identity, from a process of that identity (kill(-1) reaches
// just those, and a zombie's live threads too); false when one is left after a few seconds. In a
// container where clients run one at a time, they are all the client's.
bool end_every_process_of_the_client(int own_binary) {
  sys::ChildSpec spec;
  spec.argv = {"/proc/self/fd/" + std::to_string(own_binary), "--sandbox-init", "--end-every-process"};
  spec.identity = client_identity;
  spec.inherited_fds = {own_binary};
  spec.environment = std::vector<std::string>{};
  const auto pid = sys::spawn(spec);
  return pid && sys::wait_for_child(*pid).code == 0;
}

}  // namespace

struct Sandboxes::State {
  Settings settings;
  sys::UniqueFd own_binary;
  ControlGroups groups;
  std::vector<std::string> system_args;
  std::optional<fs::path> copies;  // the container's form: where the clients' copies go
  bool own_network = true;
  Refusal refusal;                  // the container's form: why the full one could not be made
  std::optional<FileAccess> files;  // the container's form: what its clients may open, where Landlock holds

  State(Settings given, sys::UniqueFd binary, ControlGroups found)
      : settings(std::move(given)), own_binary(std::move(binary)), groups(std::move(found)) {}
  State(const State&) = delete;
  ~State() {
    std::error_code error;
    if (copies) fs::remove_all(*copies, error);
  }
};

struct Running::State {
  pid_t bubblewrap = -1;     // in the container's form, the first process itself
  sys::UniqueFd exited;      // bubblewrap's process descriptor
  sys::UniqueFd first;       // the namespace's first process's
  sys::UniqueFd status;
  sys::UniqueFd log;
  sys::UniqueFd info;
  sys::UniqueFd go;  // lets the first process start the client
  SubmissionGroup group;
  bool reaped = false;
  sys::ExitStatus bubblewrap_status;
  bool ended_early = false;
  bool first_ran = false;  // the first process was let go (its pid named, in the full form)
  Limits limits;
  int own_binary = -1;
  std::optional<fs::path> copy;  // the container's form: the client's copy of its folder

  State() = default;
  State(const State&) = delete;
  ~State() {
    if (bubblewrap > 0 && !reaped) {
      kill(-bubblewrap, SIGKILL);
      kill(bubblewrap, SIGKILL);
      reap();
    }
    if (copy) {
      end_every_process_of_the_client(own_binary);
      std::error_code error;
      fs::remove_all(*copy, error);
    }
  }

  void reap() {
    if (reaped) return;
    bubblewrap_status = sys::wait_for_child(bubblewrap);
    sys::forget_process_group(bubblewrap);
    reaped = true;
  }

  // What ended a client that reported no status of its own, once the sandbox was made.
  Ending ended_without_a_report() const {
    const sys::ExitStatus& ended = bubblewrap_status;
    // bubblewrap passes on its first process's end as 128 and the signal.
    const int signal = ended.signal.value_or(ended.code.value_or(0) > 128 ? *ended.code - 128 : SIGKILL);
    Ending ending{sys::ExitStatus{std::nullopt, signal}, Ending::By::outside, "ended from outside by " + sys::signal_name(signal)};
    if (group.memory_kills() > 0) {
      ending.by = Ending::By::kernel;
      ending.cause = memory_text();
    }
    return ending;
  }

  std::string memory_text() const {
    return "the kernel ended it: over its memory limit of " + std::to_string(limits.memory_mib) + " MiB";
  }
};

Sandboxes::Sandboxes(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sandboxes::Sandboxes(Sandboxes&&) noexcept = default;
Sandboxes::~Sandboxes() = default;
Running::Running(std::unique_ptr<State> state) : state_(std::move(state)) {}
Running::Running(Running&&) noexcept = default;

Running::~Running() {
  if (state_ && !state_->reaped) end();
}

int Running::exit_fd() const { return state_->exited.get(); }

void Running::end() {
  state_->ended_early = true;
  if (state_->first) syscall(SYS_pidfd_send_signal, state_->first.get(), SIGKILL, nullptr, 0);
  kill(-state_->bubblewrap, SIGKILL);
  state_->group.end_all();
  if (state_->copy) end_every_process_of_the_client(state_->own_binary);
}

std::expected<Ending, std::string> Running::finish() {
  State& state = *state_;
  state.reap();
  if (!state.group.end_all()) return std::unexpected("a process of the submission could not be ended");
  if (state.copy) {
    const bool ended = end_every_process_of_the_client(state.own_binary);
    std::error_code error;
    fs::remove_all(*state.copy, error);
    state.copy.reset();
    if (!ended) return std::unexpected("a process of the submission could not be ended");
  }
  InitReport report{};
  pollfd ready{state.status.get(), POLLIN, 0};
  const bool reported = poll(&ready, 1, 0) == 1 && read(state.status.get(), &report, sizeof report) == sizeof report;
  if (!reported) {
    if (state.ended_early) return Ending{sys::ExitStatus{std::nullopt, SIGKILL}, Ending::By::grade, {}};
    const sys::ExitStatus& status = state.bubblewrap_status;
    if (state.first_ran && !status.signal && status.code.value_or(0) <= 128) {
      return std::unexpected("the sandbox's first process ended with status " + std::to_string(status.code.value_or(0)) +
                             " and no report");
    }
    // The first process ran: something outside the sandbox ended it.
    if (state.first_ran) return state.ended_without_a_report();
    const std::string said = bubblewrap_said(read_until_end(state.log.get(), Clock::now() + 1s));
    // bubblewrap itself may be refused where grade was allowed ("setting up uid map: Permission denied").
    if (said.find("uid map") != std::string::npos && apparmor_restricts_user_namespaces()) {
      return std::unexpected("the sandbox could not be made: " + said + "; " + apparmor_refusal_text());
    }
    return std::unexpected("the sandbox could not be made" + (said.empty() ? std::string() : ": " + said));
  }
  switch (report.kind) {
    case InitReport::Kind::exited: return Ending{sys::ExitStatus{report.value, std::nullopt}, Ending::By::itself, {}};
    case InitReport::Kind::signalled: {
      Ending ending{sys::ExitStatus{std::nullopt, report.value}, Ending::By::kernel, {}};
      if (report.value == SIGKILL && state.group.memory_kills() > 0) {
        ending.cause = state.memory_text();
      } else if (report.value == SIGXFSZ) {
        ending.cause = "the kernel ended it: over its limit of " + std::to_string(state.limits.disk_mib) + " MiB per file";
      } else if (report.value == SIGXCPU) {
        ending.cause = "the kernel ended it: over its limit of " + std::to_string(state.limits.time.count() + 1) +
                       " s of CPU time";
      } else {
        ending.by = Ending::By::itself;
      }
      return ending;
    }
    case InitReport::Kind::failed: return std::unexpected(failure_text(report));
  }
  return std::unexpected("the sandbox reported nothing it should");
}

namespace {

struct Prepared {
  std::unique_ptr<Sandboxes::State> state;
  std::optional<Refusal> refusal;
};

}  // namespace

// prepare_full: the shared state of the full form, or why a sandbox cannot be made here (no
// bubblewrap, the namespaces refused, or a trial sandbox that failed), with how to allow it. Fails
// with what else is wrong (a --bind-ro folder the clients cannot reach).
static std::expected<Prepared, std::string> prepare_full(Settings settings) {
  if (access(bubblewrap.data(), X_OK) != 0) {
    return Prepared{nullptr, Refusal{"bubblewrap (" + std::string(bubblewrap) +
                                         ") is not installed: install the Debian package bubblewrap",
                                     false, "The container has no bubblewrap, which makes the sandbox"}};
  }
  // The sizes of the sandbox's own folders (--size) came with 0.5; Debian 11 has 0.4.
  if (!bubblewrap_at_least(0, 5)) {
    const std::string version = bubblewrap_version().empty() ? std::string("that says no version") : bubblewrap_version();
    return Prepared{nullptr, Refusal{"bubblewrap " + version + " is too old: the sandbox needs 0.5 or later, which bounds "
                                         "the size of its folders; install a newer bubblewrap",
                                     false, "The container's bubblewrap is too old for the sandbox"}};
  }
  if (const auto available = sys::user_namespaces_available(); !available) {
    if (apparmor_restricts_user_namespaces()) {
      return Prepared{nullptr, Refusal{apparmor_refusal_text(), false, "The container refuses new namespaces"}};
    }
    return Prepared{nullptr, Refusal{"the kernel refuses new user namespaces (" + available.error() +
                                         "): allow them with sysctl user.max_user_namespaces=10000 (and, where the kernel has "
                                         "it, kernel.unprivileged_userns_clone=1 or kernel.apparmor_restrict_unprivileged_userns=0)",
                                     false, "The container refuses new namespaces"}};
  }
  auto state = std::make_unique<Sandboxes::State>(std::move(settings), sys::UniqueFd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC)),
                                                  ControlGroups::find());
  if (!state->own_binary) return std::unexpected("grade cannot open its own binary: " + sys::os_error_text(errno));
  add_system_folders(state->system_args);
  for (const std::string& folder : state->settings.read_only) {
    if (const auto reachable = reachable_by_clients(folder); !reachable) return std::unexpected(reachable.error());
  }
  auto tried = try_a_sandbox(state->system_args);
  if (tried) return Prepared{std::move(state), std::nullopt};
  Refusal refusal = std::move(tried.error());
  if (refusal.proc_masked) {
    refusal.text = "a sandbox's own /proc cannot be mounted here (" + refusal.text +
                   "): in a container, unmask its /proc (Kubernetes: hostUsers: false and procMount: Unmasked; "
                   "Docker: --security-opt systempaths=unconfined)";
    refusal.container = "The container masks its /proc, which a sandbox of its own needs";
  } else {
    refusal.text = "a trial sandbox could not be made: " + refusal.text;
  }
  return Prepared{nullptr, std::move(refusal)};
}

std::expected<Sandboxes, std::string> Sandboxes::prepare(Settings settings) {
  auto prepared = prepare_full(std::move(settings));
  if (!prepared) return std::unexpected(prepared.error());
  if (prepared->refusal) return std::unexpected(prepared->refusal->text);
  return Sandboxes(std::move(prepared->state));
}

std::expected<Sandboxes, std::string> Sandboxes::prepare_in_container(Settings settings, ContainerForm when) {
  auto prepared = prepare_full(settings);
  if (!prepared) return std::unexpected(prepared.error());
  if (!prepared->refusal) return Sandboxes(std::move(prepared->state));
  const bool fall_back = geteuid() == 0 && (when == ContainerForm::where_refused || prepared->refusal->proc_masked);
  if (!fall_back) return std::unexpected(prepared->refusal->text);
  auto state = std::make_unique<State>(std::move(settings), sys::UniqueFd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC)),
                                       ControlGroups::none());
  if (!state->own_binary) return std::unexpected("grade cannot open its own binary: " + sys::os_error_text(errno));
  std::string pattern = (fs::temp_directory_path() / "grade-copies-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("cannot make a folder for the clients' copies: " + sys::os_error_text(errno));
  state->copies = pattern;
  // The clients' identity may pass through, not list it: each copy is its own client's alone.
  if (chmod(pattern.c_str(), 0711) != 0) return std::unexpected("cannot open " + pattern + " to the clients: " + sys::os_error_text(errno));
  state->own_network = sys::network_namespace_available().has_value();
  state->refusal = *prepared->refusal;
  if (landlock_available()) {
    FileAccess files;
    files.read_only.assign(system_folders.begin(), system_folders.end());
    files.read_only.push_back("/proc");
    files.read_only.insert(files.read_only.end(), state->settings.read_only.begin(), state->settings.read_only.end());
    files.writable = {"/tmp", "/dev", "/dev/shm"};
    state->files = std::move(files);
  }
  return Sandboxes(std::move(state));
}

bool Sandboxes::in_container() const { return state_->copies.has_value(); }

std::string Sandboxes::why_in_container() const {
  if (!state_->copies) return {};
  return "the full sandbox cannot be made here: " + state_->refusal.text +
         "; the container itself is the sandbox, one client at a time";
}

bool Sandboxes::own_network() const { return state_->own_network; }

std::vector<std::pair<std::string, std::string>> Sandboxes::server_namespace_limits() {
  return {{"/proc/sys/user/max_inotify_instances", "32"}, {"/proc/sys/user/max_inotify_watches", "8192"},
          {"/proc/sys/user/max_fanotify_groups", "8"}, {"/proc/sys/user/max_fanotify_marks", "8192"}};
}

std::string Sandboxes::guarantees_text() const {
  if (!state_->copies) return {};
  const Limits& limits = state_->settings.limits;
  const std::string network = state_->own_network
      ? "on a network of its own with its server"
      : "on the container's own network, since the container lets root make no network namespace: it could reach "
        "whatever listens in the container";
  return state_->refusal.container + ", so it is the submission's sandbox: the client ran as user " +
         std::to_string(client_identity) + " (the server as root, so the client could neither signal nor trace it, "
         "nor read its key or console) in a session of its own, from a private copy of its folder, with a clean "
         "environment, the system-call filter and no_new_privs, under limits of " +
         std::to_string(limits.memory_mib) + " MiB of address space per process, " + std::to_string(limits.processes) +
         " processes, " + std::to_string(limits.disk_mib) + " MiB per file and " + std::to_string(limits.time.count()) +
         " s, " + network + "; " +
         (state_->files ? "it could open only the system's folders, its copy, /tmp and /dev (Landlock), though it saw the "
                          "container's processes"
                        : "it saw the container's files and processes") +
         ", and every process of its user was ended after it.";
}

std::string Sandboxes::limits_text(std::string_view program) const {
  const Limits& limits = state_->settings.limits;
  const ControlGroups& groups = state_->groups;
  std::vector<std::string> whole;
  std::vector<std::string> per_process;
  const bool memory = groups.holds(Controller::memory);
  const bool pids = groups.holds(Controller::pids);
  if (limits.memory_mib > 0) {
    if (memory) {
      whole.push_back("memory");
    } else {
      per_process.push_back("memory " + std::to_string(limits.memory_mib) + " MiB of address space (RLIMIT_AS)");
    }
  }
  if (pids) {
    whole.push_back("processes");
  } else {
    per_process.push_back("processes " + std::to_string(limits.processes) +
                          (state_->copies ? " of its user (RLIMIT_NPROC)" : " in the sandbox's own user namespace (RLIMIT_NPROC)"));
  }
  if (groups.holds(Controller::cpu)) whole.push_back("a CPU share of its own");
  // The first process's own limit, and so each of the client's processes'.
  per_process.push_back("CPU time " + std::to_string(limits.time.count() + 1) + " s (RLIMIT_CPU)");
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
  };
  std::string text;
  if (!whole.empty()) text = "per submission, " + groups.where_held() + ": " + joined(whole) + "; ";
  text += "per process: " + joined(per_process);
  if ((memory || limits.memory_mib == 0) && pids) return text;
  text += "; no control group grade may write";
  if (const std::string why = groups.why_not_v2(); !why.empty()) {
    text += " (" + why + ")";
    if (geteuid() != 0 && !state_->copies) {
      text += ": to hold them per submission run systemd-run --user --scope -p Delegate=yes " + std::string(program) + " …";
    }
  }
  return text;
}

std::expected<Running, std::string> Sandboxes::start(const Client& client) const {
  if (state_->copies) return start_in_container(client);
  const Settings& settings = state_->settings;
  const Limits& limits = settings.limits;
  const std::size_t disk_bytes = limits.disk_mib * 1024 * 1024;
  auto group = state_->groups.make(limits.memory_mib * 1024 * 1024, limits.processes + 2);  // with bubblewrap and the first process
  if (!group) return std::unexpected(group.error());

  auto status = sys::child_pipe();
  auto info = sys::child_pipe();
  auto go = sys::child_pipe();
  auto log = sys::child_pipe();
  for (auto* pipe : {&status, &info, &go, &log}) {
    if (!*pipe) return std::unexpected(pipe->error());
  }

  std::vector<std::string> args = namespace_args();
  args.push_back("--clearenv");
  args.insert(args.end(), state_->system_args.begin(), state_->system_args.end());
  const std::string disk = std::to_string(disk_bytes);
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc", "--size", disk, "--tmpfs", "/tmp", "--size", disk,
                           "--tmpfs", "/dev/shm", "--size", disk, "--tmpfs", std::string(working_folder)});
  // After the tmpfs mounts, so that a folder under /tmp is not hidden by the private /tmp.
  for (const std::string& folder : settings.read_only) args.insert(args.end(), {"--ro-bind", folder, folder});
  auto packed = pack_folder(client.folder, disk_bytes);
  if (!packed) return std::unexpected("the submission's folder could not be copied: " + packed.error());
  auto policy = write_policy(policy_for(settings, client, std::string(working_folder), packed->get(), go->read.get()));
  if (!policy) return std::unexpected(policy.error());
  args.insert(args.end(), {"--chdir", std::string(working_folder), "--info-fd", std::to_string(info->write.get())});
  auto arguments = arguments_file(args);
  if (!arguments) return std::unexpected(arguments.error());

  sys::ChildSpec spec;
  // The options may be too many for a command line; the command must be on it.
  spec.argv = {std::string(bubblewrap), "--args", std::to_string(arguments->get()), "--"};
  const auto first = first_process_argv(state_->own_binary.get(), status->write.get(), policy->get());
  spec.argv.insert(spec.argv.end(), first.begin(), first.end());
  spec.stdout_fd = client.stdout_fd;
  spec.stderr_fd = log->write.get();
  spec.namespaces = sys::NamespaceUse::join;
  spec.join_namespaces_of = client.network_owner;
  spec.own_process_group = true;
  spec.die_with_parent = true;
  for (const sys::UniqueFd& joiner : group->joiners()) spec.control_groups.push_back(joiner.get());
  if (geteuid() == 0) spec.identity = client_identity;
  spec.inherited_fds = {arguments->get(), info->write.get(), go->read.get(), status->write.get(), client.stderr_fd,
                        state_->own_binary.get(), packed->get(), policy->get()};
  const auto pid = sys::spawn(spec);
  if (!pid) return std::unexpected("the sandbox could not be started: " + pid.error());
  out_of_the_memory_killers_reach(*pid);

  auto state = std::make_unique<Running::State>();
  state->bubblewrap = *pid;
  state->status = std::move(status->read);
  state->log = std::move(log->read);
  state->group = std::move(*group);
  state->info = std::move(info->read);
  state->go = std::move(go->write);
  state->limits = limits;
  auto exited = sys::open_process_fd(*pid);
  if (!exited) return std::unexpected(exited.error());
  state->exited = std::move(*exited);
  return Running(std::move(state));
}

std::expected<Running, std::string> Sandboxes::start_in_container(const Client& client) const {
  const Settings& settings = state_->settings;
  auto state = std::make_unique<Running::State>();
  state->own_binary = state_->own_binary.get();
  state->limits = settings.limits;
  const fs::path copy = *state_->copies / std::to_string(copies_made++);
  if (mkdir(copy.c_str(), 0700) != 0) return std::unexpected("could not make the client's folder: " + sys::os_error_text(errno));
  state->copy = copy;
  if (chown(copy.c_str(), client_identity, client_identity) != 0) {
    return std::unexpected("the client's copy of its folder could not be given to it: " + sys::os_error_text(errno));
  }
  auto packed = pack_folder(client.folder, settings.limits.disk_mib * 1024 * 1024);
  if (!packed) return std::unexpected("the submission's folder could not be copied: " + packed.error());
  auto status = sys::child_pipe();
  auto go = sys::child_pipe();
  if (!status || !go) return std::unexpected(status ? go.error() : status.error());
  Policy confined = policy_for(settings, client, copy.string(), packed->get(), go->read.get());
  if (state_->files) {
    // Its own copy is under the temporary folder, which it may write; nothing else of the
    // container's but the system's folders may it open.
    confined.readable = state_->files->read_only;
    confined.writable = state_->files->writable;
  }
  auto policy = write_policy(confined);
  if (!policy) return std::unexpected(policy.error());
  sys::ChildSpec spec;
  spec.argv = first_process_argv(state_->own_binary.get(), status->write.get(), policy->get());
  spec.directory = copy.string();
  spec.stdout_fd = client.stdout_fd;
  spec.stderr_fd = client.stderr_fd;
  if (client.network_owner >= 0) {
    spec.namespaces = sys::NamespaceUse::join_network;
    spec.join_namespaces_of = client.network_owner;
  }
  spec.new_session = true;
  spec.die_with_parent = true;
  spec.identity = client_identity;
  spec.environment = std::vector<std::string>{};
  spec.inherited_fds = {status->write.get(), client.stderr_fd, state_->own_binary.get(), packed->get(), policy->get(),
                        go->read.get()};
  const auto pid = sys::spawn(spec);
  if (!pid) return std::unexpected("the sandbox could not be started: " + pid.error());
  out_of_the_memory_killers_reach(*pid);
  state->bubblewrap = *pid;
  state->status = std::move(status->read);
  state->go = std::move(go->write);
  auto exited = sys::open_process_fd(*pid);
  if (!exited) return std::unexpected(exited.error());
  state->exited = std::move(*exited);
  return Running(std::move(state));
}

std::expected<void, std::string> Running::release() {
  State& state = *state_;
  if (!state.copy) {
    // Without a pid the sandbox was not made: finish says why.
    const auto first = child_pid(read_until_end(state.info.get(), Clock::now() + setup_deadline));
    if (!first) return {};
    auto watched = sys::open_process_fd(*first);
    if (!watched) return std::unexpected(watched.error());
    state.first = std::move(*watched);
  }
  state.first_ran = true;
  if (write(state.go.get(), "g", 1) != 1) return std::unexpected("could not start the sandbox: " + sys::os_error_text(errno));
  state.go.reset();
  return {};
}

}  // namespace grade::sandbox
