// The sandbox's first process, run as grade --sandbox-init inside the namespaces bubblewrap made.

#include "sandbox/sandbox.hpp"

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

std::size_t number(const char* text) { return std::strtoull(text, nullptr, 10); }

void report(int fd, InitReport::Kind kind, int value) {
  const InitReport message{kind, value};
  (void)!write(fd, &message, sizeof message);
}

// unpack writes the packed folder into the working folder, which is the current one: with the
// modes it had, and no more than its tmpfs holds. Fails with errno set.
bool unpack(int packed_fd) {
  struct stat status {};
  if (fstat(packed_fd, &status) != 0) return false;
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) return true;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, packed_fd, 0);
  if (mapped == MAP_FAILED) return false;
  const char* const begin = static_cast<const char*>(mapped);
  bool unpacked = true;
  for (const char* at = begin; unpacked && at < begin + size;) {
    PackedEntry entry;
    std::memcpy(&entry, at, sizeof entry);
    at += sizeof entry;
    char path[PATH_MAX];
    if (entry.path_size >= sizeof path) {
      errno = ENAMETOOLONG;
      unpacked = false;
      break;
    }
    std::memcpy(path, at, entry.path_size);
    path[entry.path_size] = '\0';
    at += entry.path_size;
    const char* data = at;
    at += entry.data_size;
    switch (entry.kind) {
      case PackedEntry::Kind::folder:
        unpacked = (mkdir(path, 0700) == 0 || errno == EEXIST) && chmod(path, entry.mode | 0700) == 0;
        break;
      case PackedEntry::Kind::link: {
        char target[PATH_MAX];
        const std::size_t length = std::min<std::size_t>(entry.data_size, sizeof target - 1);
        std::memcpy(target, data, length);
        target[length] = '\0';
        unpacked = symlink(target, path) == 0;
        break;
      }
      case PackedEntry::Kind::file: {
        const int file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        unpacked = file >= 0;
        for (std::size_t done = 0; unpacked && done < entry.data_size;) {
          const ssize_t wrote = write(file, data + done, entry.data_size - done);
          unpacked = wrote > 0;
          done += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
        }
        unpacked = unpacked && fchmod(file, entry.mode | 0600) == 0;
        if (file >= 0) close(file);
        break;
      }
    }
  }
  const int error = errno;
  munmap(mapped, size);
  errno = error;
  return unpacked;
}

bool set_limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  return setrlimit(resource, &limit) == 0;
}

}  // namespace

// Arguments: STATUS_FD STDERR_FD PACKED_FD MEMORY_BYTES PROCESSES FILE_BYTES CPU_SECONDS -- COMMAND...
// (MEMORY_BYTES 0 for no limit). As the namespace's first process it is the one its members cannot
// signal, and when it ends the kernel ends every process left in the namespace.
// It ends with _exit, never through exit's handlers: a sanitizer's report at exit would reach the
// client's standard error.
[[noreturn]] void run_init(int argc, char** argv) {
  if (argc < 10 || std::string_view(argv[9]) != "--") _exit(125);
  const int status_fd = static_cast<int>(number(argv[2]));
  const int stderr_fd = static_cast<int>(number(argv[3]));
  const int packed_fd = static_cast<int>(number(argv[4]));
  const std::size_t memory = number(argv[5]);
  const std::size_t processes = number(argv[6]);
  const std::size_t file_bytes = number(argv[7]);
  const std::size_t cpu_seconds = number(argv[8]);
  char** command = argv + 10;
  if (*command == nullptr) _exit(125);
  // Non-dumpable: its descriptors, memory and environment are out of the client's reach in /proc.
  prctl(PR_SET_DUMPABLE, 0);
  if (dup2(stderr_fd, STDERR_FILENO) < 0) _exit(125);
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  if (!unpack(packed_fd)) {
    report(status_fd, InitReport::Kind::not_copied, errno);
    _exit(0);
  }
  close(packed_fd);

  const pid_t client = fork();
  if (client < 0) {
    report(status_fd, InitReport::Kind::failed, errno);
    _exit(0);
  }
  if (client == 0) {
    const bool limited = (memory == 0 || set_limit(RLIMIT_AS, memory)) && set_limit(RLIMIT_NPROC, processes) &&
                         set_limit(RLIMIT_FSIZE, file_bytes) && set_limit(RLIMIT_CPU, cpu_seconds) &&
                         set_limit(RLIMIT_CORE, 0);
    if (!limited || !refuse_what_no_client_needs()) {
      report(status_fd, InitReport::Kind::failed, errno);
      _exit(127);
    }
    signal(SIGPIPE, SIG_DFL);
    execvp(command[0], command);
    report(status_fd, InitReport::Kind::not_executed, errno);
    _exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) _exit(0);
    if (ended != client) continue;
    if (WIFEXITED(status)) report(status_fd, InitReport::Kind::exited, WEXITSTATUS(status));
    if (WIFSIGNALED(status)) report(status_fd, InitReport::Kind::signalled, WTERMSIG(status));
    _exit(0);
  }
}

}  // namespace grade::sandbox
