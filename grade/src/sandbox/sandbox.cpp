// How a client's sandbox is made, in order:
//
//  1. grade (once per run) finds bubblewrap, opens its own binary to serve as the sandbox's first
//     process, and finds the control groups it may write (control_groups.hpp).
//  2. Per client, grade makes the submission's control groups with its memory and process limits,
//     packs every entry of the submission's folder into a memory file (symbolic links as links,
//     never followed), and writes bubblewrap's arguments into another. Four pipes: status
//     (the first process's InitReport), info (bubblewrap names the first process's pid), go (the
//     first process waits for it), log (bubblewrap's own messages).
//  3. grade forks. The child joins the control groups, then the user and network namespaces of
//     the submission's server, its own process group, and, when grade is root, takes the
//     unprivileged client identity with no supplementary groups, then waits on a fifth pipe, hold:
//     start returns here, so that the slow part of joining the groups (the kernel's wait for a
//     grace period) overlaps the server's key generation. release lets it exec bubblewrap with the
//     descriptors above, its standard output the client's and its standard error the log.
//  4. bubblewrap makes a user namespace (the client identity inside, mapped to the caller's outside:
//     never root), PID, IPC, UTS and mount namespaces; it keeps the server's network namespace.
//     The new root holds the system folders read-only, the --bind-ro folders read-only, its own
//     /proc and a minimal /dev, and size-bounded private /tmp, /dev/shm and working folder. It
//     drops every capability, sets
//     no-new-privileges, clears the environment, writes the first process's pid to info and waits
//     on go; grade opens a process descriptor on that pid, then says go.
//  5. bubblewrap execs grade's binary (through /proc/self/fd, so it is not in the sandbox's file
//     system) as the namespace's first process: run_init. It makes itself non-dumpable, unpacks the
//     submission into its working folder, forks the client with its limits (rlimits, then the
//     seccomp filter) and waits; when the client ends it
//     writes the exact status to the status pipe and exits, and with it the kernel kills every
//     process left in the namespace. bubblewrap, outside, exits once the first process has gone.
//  6. grade watches bubblewrap's process descriptor. At the time limit it kills the first process
//     (and so the namespace). Either way it reaps bubblewrap, checks the control groups are empty,
//     reads the status, and removes the groups. The working copy was only ever a tmpfs: it is gone.

#include "sandbox/sandbox.hpp"
#include "text/text.hpp"

#include "sandbox/control_groups.hpp"
#include "sandbox/landlock.hpp"
#include "system/os_error.hpp"
#include "system/write_all.hpp"

#include <array>
#include <atomic>
#include <thread>
#include <cerrno>
#include <csignal>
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
constexpr std::size_t most_files = 10000;
constexpr std::string_view bubblewrap = "/usr/bin/bwrap";
constexpr std::string_view client_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The host's system folders, as they are: a link (a merged /usr) stays a link.
void add_system_folders(std::vector<std::string>& args) {
  args.insert(args.end(), {"--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"});
  for (const char* folder : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (fs::is_symlink(status)) {
      args.insert(args.end(), {"--symlink", fs::read_symlink(folder, error).string(), folder});
    } else if (fs::is_directory(status)) {
      args.insert(args.end(), {"--ro-bind", folder, folder});
    }
  }
}


// pack_folder: every entry of folder in one memory file, as the first process unpacks it into its
// working folder (PackedEntry, then the path, then the data). Symbolic links are packed as links,
// never followed. Fails for a folder that cannot be read or holds more than fits in disk_bytes.
std::expected<sys::UniqueFd, std::string> pack_folder(const fs::path& folder, std::size_t disk_bytes) {
  sys::UniqueFd packed(memfd_create("submission", MFD_CLOEXEC));
  if (!packed) return std::unexpected("could not make a memory file: " + sys::os_error_text(errno));
  std::error_code error;
  fs::recursive_directory_iterator entries(folder, fs::directory_options::none, error);
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    if (++count > most_files) return std::unexpected("the folder holds more than " + std::to_string(most_files) + " files");
    const fs::path& path = entries->path();
    const std::string inside = path.lexically_relative(folder).string();
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return std::unexpected(path.string() + ": " + sys::os_error_text(errno));
    PackedEntry entry{};
    entry.mode = status.st_mode & 0777;
    entry.path_size = static_cast<std::uint32_t>(inside.size());
    std::string link;
    sys::UniqueFd file;
    if (S_ISLNK(status.st_mode)) {
      entry.kind = PackedEntry::Kind::link;
      link = fs::read_symlink(path, error).string();
      entry.data_size = link.size();
    } else if (S_ISDIR(status.st_mode)) {
      entry.kind = PackedEntry::Kind::folder;
    } else if (S_ISREG(status.st_mode)) {
      entry.kind = PackedEntry::Kind::file;
      file = sys::UniqueFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) return std::unexpected("cannot read " + path.string() + ": " + sys::os_error_text(errno));
      if (fstat(file.get(), &status) != 0) return std::unexpected(path.string() + ": " + sys::os_error_text(errno));
      entry.data_size = static_cast<std::uint64_t>(status.st_size);
    } else {
      continue;  // devices, sockets and pipes have no place in a copy
    }
    bytes += entry.data_size + inside.size();
    if (bytes > disk_bytes) return std::unexpected("the folder holds more than fits in --disk");
    if (!sys::write_all(packed.get(), std::string_view(reinterpret_cast<const char*>(&entry), sizeof entry)) || !sys::write_all(packed.get(), inside) ||
        !sys::write_all(packed.get(), link)) {
      return std::unexpected("could not pack the folder: " + sys::os_error_text(errno));
    }
    for (std::uint64_t left = file ? entry.data_size : 0; left > 0;) {
      const ssize_t sent = sendfile(packed.get(), file.get(), nullptr, left);
      if (sent <= 0) return std::unexpected("cannot read " + path.string() + ": " + (sent == 0 ? "it shrank" : sys::os_error_text(errno)));
      left -= static_cast<std::uint64_t>(sent);
    }
  }
  if (error) return std::unexpected("cannot read the folder " + folder.string() + ": " + error.message());
  return packed;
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

// The namespaces and identity of every client's sandbox, and of the trial one.
std::vector<std::string> namespace_args() {
  return {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try", "--disable-userns",
          "--uid", std::to_string(client_identity), "--gid", std::to_string(client_identity), "--hostname", "sandbox",
          "--die-with-parent", "--new-session", "--as-pid-1", "--cap-drop", "ALL"};
}

// What kept the trial sandbox from being made.
struct Refusal {
  std::string text;          // with how to allow it, for the instructor
  bool proc_masked = false;  // a container's runtime allows the namespaces but masks its /proc
  std::string container;     // what the container refuses, in a few words for the student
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

// Kills every process whose user is uid, until none is left or a few seconds have passed; false
// when one is left. In a container where clients run one at a time, they are all the client's.
bool end_every_process_of(uid_t uid) {
  const auto until = Clock::now() + 5s;
  for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
    bool found = false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat status {};
      if (stat(entry.path().c_str(), &status) != 0 || status.st_uid != uid) continue;
      // A zombie runs nothing: it waits for whoever inherited it (grade itself, as a container's
      // first process) to reap it.
      std::ifstream stat_file(entry.path() / "stat");
      const std::string line((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
      const std::size_t state = line.rfind(") ");
      if (state != std::string::npos && state + 2 < line.size() && line[state + 2] == 'Z') continue;
      // One that root may not signal (another namespace's) is no client's.
      if (kill(std::stoi(name), SIGKILL) == 0) found = true;
    }
    if (!found) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

struct Sandboxes::State {
  Settings settings;
  sys::UniqueFd own_binary;
  ControlGroups groups;
  std::vector<std::string> system_args;
  std::optional<fs::path> copies;  // the container's form: where the clients' copies go
  Refusal refusal;                 // the container's form: why the full one could not be made
  std::optional<FileAccess> files; // the container's form: what its clients may open, where Landlock holds
};

struct Running::State {
  pid_t bubblewrap = -1;
  sys::UniqueFd exited;      // bubblewrap's process descriptor
  sys::UniqueFd first;       // the namespace's first process's
  sys::UniqueFd status;
  sys::UniqueFd log;
  sys::UniqueFd hold;  // lets bubblewrap's process exec
  sys::UniqueFd info;
  sys::UniqueFd go;
  SubmissionGroup group;
  bool reaped = false;
  sys::ExitStatus bubblewrap_status;
  bool ended_early = false;
  std::optional<fs::path> copy;  // the container's form: the client's copy of its folder, its pid bubblewrap's

  void reap() {
    if (reaped) return;
    bubblewrap_status = sys::wait_for_child(bubblewrap);
    sys::forget_process_group(bubblewrap);
    reaped = true;
  }
};

Sandboxes::Sandboxes(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sandboxes::Sandboxes(Sandboxes&&) noexcept = default;
Sandboxes::~Sandboxes() = default;
Running::Running(std::unique_ptr<State> state) : state_(std::move(state)) {}
Running::Running(Running&&) noexcept = default;

Running::~Running() {
  if (!state_) return;
  if (!state_->reaped) {
    end();
    state_->reap();
  }
  std::error_code error;
  if (state_->copy) fs::remove_all(*state_->copy, error);
}

int Running::exit_fd() const { return state_->exited.get(); }

void Running::end() {
  state_->ended_early = true;
  if (state_->first) syscall(SYS_pidfd_send_signal, state_->first.get(), SIGKILL, nullptr, 0);
  kill(-state_->bubblewrap, SIGKILL);
  state_->group.end_all();
  if (state_->copy) end_every_process_of(client_identity);
}

std::expected<sys::ExitStatus, std::string> Running::finish() {
  state_->reap();
  if (!state_->group.end_all()) return std::unexpected("a process of the submission could not be ended");
  if (state_->copy) {
    // The client itself was grade's child: its status is exact. What it left goes with it.
    const bool ended = end_every_process_of(client_identity);
    std::error_code error;
    fs::remove_all(*state_->copy, error);
    if (!ended) return std::unexpected("a process of the submission could not be ended");
    return state_->bubblewrap_status;
  }
  InitReport report{};
  pollfd ready{state_->status.get(), POLLIN, 0};
  const bool reported = poll(&ready, 1, 0) == 1 && read(state_->status.get(), &report, sizeof report) == sizeof report;
  if (!reported) {
    if (state_->ended_early) return sys::ExitStatus{std::nullopt, SIGKILL};
    const std::string said = bubblewrap_said(read_until_end(state_->log.get(), Clock::now() + 1s));
    return std::unexpected("the sandbox could not be made" + (said.empty() ? std::string() : ": " + said));
  }
  switch (report.kind) {
    case InitReport::Kind::exited: return sys::ExitStatus{report.value, std::nullopt};
    case InitReport::Kind::signalled: return sys::ExitStatus{std::nullopt, report.value};
    case InitReport::Kind::not_executed: return std::unexpected("the client could not be started: " + sys::os_error_text(report.value));
    case InitReport::Kind::failed: return std::unexpected("the sandbox's limits could not be set: " + sys::os_error_text(report.value));
    case InitReport::Kind::not_copied:
      return std::unexpected("the submission's folder could not be copied into the sandbox: " + sys::os_error_text(report.value));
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
  if (const auto available = sys::user_namespaces_available(); !available) {
    return Prepared{nullptr, Refusal{"the kernel refuses new user namespaces (" + available.error() +
                                         "): allow them with sysctl user.max_user_namespaces=10000 (and, where the kernel has "
                                         "it, kernel.unprivileged_userns_clone=1 or kernel.apparmor_restrict_unprivileged_userns=0)",
                                     false, "The container refuses new namespaces"}};
  }
  auto state = std::make_unique<Sandboxes::State>(Sandboxes::State{std::move(settings),
                                                                   sys::UniqueFd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC)),
                                                                   ControlGroups::find(), {}, std::nullopt, {}, std::nullopt});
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
  std::string pattern = (fs::temp_directory_path() / "grade-copies-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("cannot make a folder for the clients' copies: " + sys::os_error_text(errno));
  // The clients' identity may pass through, not list it: each copy is its own client's alone.
  if (chmod(pattern.c_str(), 0711) != 0) return std::unexpected("cannot open " + pattern + " to the clients: " + sys::os_error_text(errno));
  auto state = std::make_unique<State>(State{std::move(settings), sys::UniqueFd(), ControlGroups::none(), {}, pattern, {}, std::nullopt});
  state->refusal = *prepared->refusal;
  if (landlock_available()) {
    FileAccess files;
    files.read_only = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/proc"};
    files.read_only.insert(files.read_only.end(), state->settings.read_only.begin(), state->settings.read_only.end());
    files.writable = {"/tmp", "/dev", "/dev/shm"};
    state->files = std::move(files);
  }
  return Sandboxes(std::move(state));
}

bool Sandboxes::in_container() const { return state_->copies.has_value(); }

std::string Sandboxes::guarantees_text() const {
  if (!state_->copies) return {};
  const Limits& limits = state_->settings.limits;
  return state_->refusal.container + ", so it is the submission's sandbox: the client ran as user " +
         std::to_string(client_identity) + " (the server as root, so the client could neither signal nor trace it, "
         "nor read its key or console), from a private copy of its folder, with a clean environment, under limits of " +
         std::to_string(limits.memory_mib) + " MiB of address space per process, " + std::to_string(limits.processes) +
         " processes, " + std::to_string(limits.disk_mib) + " MiB per file and " + std::to_string(limits.time.count()) +
         " s; " +
         (state_->files ? "it could open only the system's folders, its copy, /tmp and /dev (Landlock), though it saw the "
                          "container's processes"
                        : "it saw the container's files and processes") +
         ", and every process of its user was ended after it.";
}

std::string Sandboxes::limits_text() const {
  if (state_->copies) {
    return "the full sandbox cannot be made here: " + state_->refusal.text +
           "; the container itself is the sandbox, one client at a time";
  }
  const Limits& limits = state_->settings.limits;
  const bool memory = limits.memory_mib == 0 || state_->groups.holds(Controller::memory);
  const bool pids = state_->groups.holds(Controller::pids);
  if (memory && pids) return {};
  std::string text = "no control group grade may write for ";
  text += !memory && !pids ? "memory and processes" : !memory ? "memory" : "processes";
  text += ": ";
  if (!memory) {
    text += "memory is limited to " + std::to_string(limits.memory_mib) + " MiB per process (address space), not for a submission as a whole";
  }
  if (!pids) {
    text += std::string(memory ? "" : "; ") + "processes and threads to " + std::to_string(limits.processes) +
            " per submission (RLIMIT_NPROC in its own user namespace)";
  }
  return text;
}

std::expected<Running, std::string> Sandboxes::start(const Client& client) const {
  if (state_->copies) return start_in_container(client);
  const Settings& settings = state_->settings;
  const Limits& limits = settings.limits;
  const std::size_t disk_bytes = limits.disk_mib * 1024 * 1024;
  const std::size_t memory_bytes = limits.memory_mib * 1024 * 1024;
  auto group = state_->groups.make(memory_bytes, limits.processes + 2);  // with bubblewrap and the first process
  if (!group) return std::unexpected(group.error());

  auto status = sys::child_pipe();
  auto info = sys::child_pipe();
  auto go = sys::child_pipe();
  auto log = sys::child_pipe();
  auto hold = sys::child_pipe();
  for (auto* pipe : {&status, &info, &go, &log, &hold}) {
    if (!*pipe) return std::unexpected(pipe->error());
  }

  std::vector<std::string> args = namespace_args();
  args.insert(args.end(), {"--clearenv", "--setenv", "PATH", std::string(client_path), "--setenv", "HOME",
                           std::string(working_folder), "--setenv", "LANG", "C.UTF-8", "--setenv", "TMPDIR", "/tmp"});
  for (const std::string& variable : settings.environment) {
    const std::size_t equals = variable.find('=');
    args.insert(args.end(), {"--setenv", variable.substr(0, equals), variable.substr(equals + 1)});
  }
  args.insert(args.end(), state_->system_args.begin(), state_->system_args.end());
  const std::string disk = std::to_string(disk_bytes);
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc", "--size", disk, "--tmpfs", "/tmp", "--size", disk,
                           "--tmpfs", "/dev/shm", "--size", disk, "--tmpfs", std::string(working_folder)});
  // After the tmpfs mounts, so that a folder under /tmp is not hidden by the private /tmp.
  for (const std::string& folder : settings.read_only) args.insert(args.end(), {"--ro-bind", folder, folder});
  auto packed = pack_folder(client.folder, disk_bytes);
  if (!packed) return std::unexpected("the submission's folder could not be copied: " + packed.error());
  const std::string own_binary = "/proc/self/fd/" + std::to_string(state_->own_binary.get());
  args.insert(args.end(), {"--chdir", std::string(working_folder), "--info-fd", std::to_string(info->write.get()),
                           "--block-fd", std::to_string(go->read.get())});
  auto arguments = arguments_file(args);
  if (!arguments) return std::unexpected(arguments.error());

  sys::ChildSpec spec;
  // The options may be too many for a command line; the command must be on it.
  spec.argv = {std::string(bubblewrap), "--args", std::to_string(arguments->get()), "--", own_binary,
               "--sandbox-init", std::to_string(status->write.get()), std::to_string(client.stderr_fd),
               std::to_string(packed->get()),
               std::to_string(memory_bytes), std::to_string(limits.processes), disk,
               std::to_string(limits.time.count() + 1), "--"};
  spec.argv.insert(spec.argv.end(), client.argv.begin(), client.argv.end());
  spec.stdout_fd = client.stdout_fd;
  spec.stderr_fd = log->write.get();
  spec.namespaces = sys::NamespaceUse::join;
  spec.join_namespaces_of = client.network_owner;
  spec.own_process_group = true;
  spec.die_with_parent = true;
  spec.hold_fd = hold->read.get();
  for (const sys::UniqueFd& joiner : group->joiners()) spec.control_groups.push_back(joiner.get());
  if (geteuid() == 0) spec.identity = client_identity;
  spec.inherited_fds = {arguments->get(), info->write.get(), go->read.get(), status->write.get(), client.stderr_fd,
                        state_->own_binary.get(), packed->get()};
  const auto pid = sys::spawn(spec);
  if (!pid) return std::unexpected("the sandbox could not be started: " + pid.error());

  auto state = std::make_unique<Running::State>();
  state->bubblewrap = *pid;
  state->status = std::move(status->read);
  state->log = std::move(log->read);
  state->group = std::move(*group);
  state->hold = std::move(hold->write);
  state->info = std::move(info->read);
  state->go = std::move(go->write);
  auto exited = sys::open_process_fd(*pid);
  if (!exited) return std::unexpected(exited.error());
  state->exited = std::move(*exited);
  return Running(std::move(state));
}

std::expected<Running, std::string> Sandboxes::start_in_container(const Client& client) const {
  const Limits& limits = state_->settings.limits;
  const fs::path copy = *state_->copies / std::to_string(copies_made++);
  std::error_code error;
  fs::create_directory(copy, error);
  if (!error) fs::copy(client.folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return std::unexpected("the submission's folder could not be copied: " + error.message());
  for (auto entry = fs::recursive_directory_iterator(copy, error); !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    if (lchown(entry->path().c_str(), client_identity, client_identity) != 0) break;
  }
  if (error || lchown(copy.c_str(), client_identity, client_identity) != 0 || chmod(copy.c_str(), 0700) != 0) {
    fs::remove_all(copy, error);
    return std::unexpected("the client's copy of its folder could not be given to it");
  }
  auto hold = sys::child_pipe();
  if (!hold) return std::unexpected(hold.error());
  sys::ChildSpec spec;
  spec.argv = client.argv;
  spec.directory = copy.string();
  spec.stdout_fd = client.stdout_fd;
  spec.stderr_fd = client.stderr_fd;
  spec.own_process_group = true;
  spec.die_with_parent = true;
  spec.identity = client_identity;
  spec.hold_fd = hold->read.get();
  spec.environment = std::vector<std::string>{"PATH=" + std::string(client_path), "HOME=" + copy.string(),
                                              "LANG=C.UTF-8", "TMPDIR=/tmp"};
  spec.environment->insert(spec.environment->end(), state_->settings.environment.begin(),
                           state_->settings.environment.end());
  const rlim_t disk_bytes = limits.disk_mib * 1024 * 1024;
  if (limits.memory_mib > 0) spec.limits.emplace_back(RLIMIT_AS, limits.memory_mib * 1024 * 1024);
  spec.limits.insert(spec.limits.end(), {{RLIMIT_NPROC, limits.processes}, {RLIMIT_FSIZE, disk_bytes},
                                         {RLIMIT_CPU, limits.time.count() + 1}, {RLIMIT_CORE, 0}});
  if (!client.argv.front().starts_with('/')) spec.argv.front() = (copy / client.argv.front()).string();
  if (state_->files) {
    // Its own copy is under /tmp, which it may write; nothing else of the container's but the
    // system's folders may it open.
    spec.before_exec = [files = *state_->files] {
      if (confine_files(files) != 0) _exit(125);
    };
  }
  const auto pid = sys::spawn(spec);
  auto state = std::make_unique<Running::State>();
  state->copy = copy;
  if (!pid) return std::unexpected("the client could not be started: " + pid.error());
  state->bubblewrap = *pid;
  state->hold = std::move(hold->write);
  auto exited = sys::open_process_fd(*pid);
  if (!exited) return std::unexpected(exited.error());
  state->exited = std::move(*exited);
  return Running(std::move(state));
}

std::expected<void, std::string> Running::release() {
  State& state = *state_;
  if (write(state.hold.get(), "g", 1) != 1) return std::unexpected("could not start the sandbox: " + sys::os_error_text(errno));
  state.hold.reset();
  if (state.copy) return {};
  // Without a pid the sandbox was not made: finish says why.
  if (const auto first = child_pid(read_until_end(state.info.get(), Clock::now() + setup_deadline))) {
    auto watched = sys::open_process_fd(*first);
    if (!watched) return std::unexpected(watched.error());
    state.first = std::move(*watched);
    if (write(state.go.get(), "g", 1) != 1) return std::unexpected("could not start the sandbox: " + sys::os_error_text(errno));
  }
  return {};
}

}  // namespace grade::sandbox
