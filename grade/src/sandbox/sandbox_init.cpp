// The sandbox's first process, grade --sandbox-init STATUS_FD POLICY_FD: in the full form inside
// the namespaces bubblewrap made, in the container's form as the client's identity in a session of
// its own. Both forms run the same steps, in this order, each reporting its own failure:
//
//  1. read the policy (policy.hpp), the one value that says what the client gets;
//  2. make itself non-dumpable (its descriptors and memory out of the client's reach in /proc),
//     and take the client's standard error as its own;
//  3. check that it runs as the policy's identity, enter the working folder and unpack the
//     submission's copy into it (folder_copy.hpp);
//  4. become the reaper of whatever the client leaves behind, and wait for grade's word to start:
//     all of the above is done while the submission's server makes its key;
//  5. fork the client, which makes itself the memory killer's first choice, takes each limit,
//     confines what it may open where the policy says so (Landlock, in the container's form),
//     installs the system-call filter with no_new_privs, and execs the command with the policy's
//     environment;
//  6. wait for the client and write how it ended on the status pipe.
// grade --sandbox-init --end-every-process, run as the client's identity, ends every process of
// that identity it can see: the container's form has no namespace whose end ends them.

#include "sandbox/sandbox.hpp"
#include "sandbox/folder_copy.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/policy.hpp"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <charconv>
#include <sstream>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <algorithm>
#include <sched.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace grade::sandbox {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// What no client needs and a client written to cheat would reach for: other processes' memory,
// the kernel's mounts, namespaces, keys, modules and tracing.
constexpr int refused_calls[] = {
    SYS_ptrace,        SYS_process_vm_readv, SYS_process_vm_writev, SYS_mount,       SYS_umount2,
    SYS_pivot_root,    SYS_unshare,          SYS_setns,             SYS_keyctl,      SYS_add_key,
    SYS_request_key,   SYS_bpf,              SYS_perf_event_open,   SYS_init_module, SYS_finit_module,
    SYS_delete_module, SYS_kexec_load,       SYS_kexec_file_load,   SYS_reboot,      SYS_swapon,
    SYS_swapoff,       SYS_open_by_handle_at, SYS_userfaultfd,      SYS_acct,        SYS_quotactl,
    SYS_fsopen,        SYS_fsmount,          SYS_move_mount,        SYS_open_tree,   SYS_fspick,
};
constexpr std::uint32_t namespace_flags = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                          CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;

constexpr sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter jump_if(std::uint32_t value, std::uint8_t if_equal, std::uint8_t if_not) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_equal, if_not);
}
constexpr sock_filter give(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

bool refuse_what_no_client_needs() {
  constexpr std::size_t refused = std::size(refused_calls);
  constexpr std::uint32_t eperm = SECCOMP_RET_ERRNO | EPERM;
  sock_filter program[refused + 16];
  std::size_t n = 0;
  program[n++] = load(offsetof(seccomp_data, arch));
  program[n++] = jump_if(own_architecture, 1, 0);
  program[n++] = give(SECCOMP_RET_KILL_PROCESS);
  program[n++] = load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 numbers reach the same calls under other numbers.
  program[n++] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
  program[n++] = give(eperm);
#endif
  // Each refused call: equal jumps to the EPERM at the end of the list.
  for (std::size_t i = 0; i < refused; ++i) {
    program[n] = jump_if(static_cast<std::uint32_t>(refused_calls[i]), static_cast<std::uint8_t>(refused - i + 5), 0);
    ++n;
  }
  // clone3 passes its flags in memory a filter cannot read: the C library falls back to clone.
  program[n++] = jump_if(SYS_clone3, 0, 1);
  program[n++] = give(SECCOMP_RET_ERRNO | ENOSYS);
  program[n++] = jump_if(SYS_clone, 0, 2);
  program[n++] = load(offsetof(seccomp_data, args[0]));
  program[n++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, namespace_flags, 1, 0);
  program[n++] = give(SECCOMP_RET_ALLOW);
  program[n++] = give(eperm);
  const sock_fprog filter{static_cast<unsigned short>(n), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

void report(int fd, InitReport report) { (void)!write(fd, &report, sizeof report); }

[[noreturn]] void fail(int status_fd, Step step, int which = 0) {
  report(status_fd, InitReport{InitReport::Kind::failed, errno, step, which});
  _exit(127);
}

// RLIMIT_MSGQUEUE 0: POSIX message queues are charged to the user who made the namespaces above
// the sandbox, grade's own; no client needs them.
constexpr int limited_resources[] = {RLIMIT_AS, RLIMIT_NPROC, RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_CORE, RLIMIT_MSGQUEUE};

rlim_t limit_of(const Policy& policy, int resource) {
  switch (resource) {
    case RLIMIT_AS: return policy.memory_bytes == 0 ? RLIM_INFINITY : policy.memory_bytes;
    case RLIMIT_NPROC: return policy.processes;
    case RLIMIT_FSIZE: return policy.file_bytes;
    case RLIMIT_CPU: return policy.cpu_seconds;
  }
  return 0;
}

// The client: step 5, in the forked child.
[[noreturn]] void start_client(int status_fd, const Policy& policy) {
  // Raising one's own score needs no privilege; lowering it again below 0 needs what it lacks.
  // Its own /proc files are its own again once it is dumpable, as exec would make it anyway.
  prctl(PR_SET_DUMPABLE, 1);
  const int adjust = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (adjust < 0 || write(adjust, "1000", 4) != 4) fail(status_fd, Step::memory_adjust);
  close(adjust);
  for (const int resource : limited_resources) {
    const rlimit limit{limit_of(policy, resource), limit_of(policy, resource)};
    if (setrlimit(resource, &limit) != 0) fail(status_fd, Step::limit, resource);
  }
  if (!policy.readable.empty() || !policy.writable.empty()) {
    if (const int error = confine_files({policy.readable, policy.writable}); error != 0) {
      errno = error;
      fail(status_fd, Step::files);
    }
  }
  if (!refuse_what_no_client_needs()) fail(status_fd, Step::filter);
  signal(SIGPIPE, SIG_DFL);
  std::vector<char*> argv, environment;
  for (const std::string& argument : policy.command) argv.push_back(const_cast<char*>(argument.c_str()));
  for (const std::string& variable : policy.environment) environment.push_back(const_cast<char*>(variable.c_str()));
  argv.push_back(nullptr);
  environment.push_back(nullptr);
  environ = environment.data();
  execvp(argv[0], argv.data());
  fail(status_fd, Step::exec);
}

// Whether a process of identity other than this one still runs: a zombie does not, unless it is
// the first thread of a process whose other threads do.
bool any_other_process_of(uid_t identity) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;
  bool found = false;
  const std::string own = std::to_string(getpid());
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos || name == own) continue;
    std::ifstream status("/proc/" + name + "/status");
    std::string key, state;
    long threads = 0;
    uid_t real = 0, effective = 0, saved = 0;
    bool ours = false;
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      fields >> key;
      if (key == "State:") fields >> state;
      if (key == "Threads:") fields >> threads;
      if (key == "Uid:" && fields >> real >> effective >> saved) ours = real == identity || saved == identity;
    }
    if (ours && ((state != "Z" && state != "X") || threads > 1)) found = true;
  }
  closedir(proc);
  return found;
}

// kill(-1) reaches every process this identity may signal, a zombie's live threads too; it is
// sent until none runs, within a few seconds.
[[noreturn]] void end_every_process() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto pause = std::chrono::microseconds(200);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
    if (kill(-1, SIGKILL) != 0 && errno == ESRCH) _exit(0);
    if (!any_other_process_of(getuid())) _exit(0);
    if (std::chrono::steady_clock::now() >= until) _exit(1);
    std::this_thread::sleep_for(pause);
  }
}

int descriptor(const char* text) {
  int fd = -1;
  const std::string_view digits(text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  return error == std::errc() && end == digits.data() + digits.size() ? fd : -1;
}

}  // namespace

// As the namespace's first process (full form) it is the one its members cannot signal, and when
// it ends the kernel ends every process left in the namespace. It ends with _exit, never through
// exit's handlers: a sanitizer's report at exit would reach the client's standard error.
[[noreturn]] void run_init(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[2]) == "--end-every-process") end_every_process();
  const int status_fd = argc == 4 ? descriptor(argv[2]) : -1;
  if (status_fd < 0) _exit(125);
  auto policy_read = read_policy(argc == 4 ? descriptor(argv[3]) : -1);
  if (!policy_read) {
    errno = EINVAL;
    fail(status_fd, Step::policy);
  }
  const Policy policy = std::move(*policy_read);
  prctl(PR_SET_DUMPABLE, 0);
  if (dup2(policy.stderr_fd, STDERR_FILENO) < 0) fail(status_fd, Step::descriptor, policy.stderr_fd);
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  if (getuid() != policy.identity || geteuid() != policy.identity) {
    errno = EPERM;
    fail(status_fd, Step::identity);
  }
  if (chdir(policy.folder.c_str()) != 0) fail(status_fd, Step::folder);
  if (!unpack_folder(policy.packed_fd)) fail(status_fd, Step::unpack);
  close(policy.packed_fd);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(status_fd, Step::reaper);
  char go = 0;
  ssize_t got;
  do got = read(policy.go_fd, &go, 1);
  while (got < 0 && errno == EINTR);
  if (got == 0) _exit(0);  // grade let the sandbox go unused
  if (got < 0) fail(status_fd, Step::wait);
  close(policy.go_fd);
  const pid_t client = fork();
  if (client < 0) fail(status_fd, Step::fork);
  if (client == 0) start_client(status_fd, policy);
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) _exit(0);
    if (ended != client) continue;
    if (WIFEXITED(status)) report(status_fd, InitReport{InitReport::Kind::exited, WEXITSTATUS(status)});
    if (WIFSIGNALED(status)) report(status_fd, InitReport{InitReport::Kind::signalled, WTERMSIG(status)});
    _exit(0);
  }
}

}  // namespace grade::sandbox
