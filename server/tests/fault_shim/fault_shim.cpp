// Loaded into the server with LD_PRELOAD by the fault-injection tests, to make calls fail that
// nothing else can make fail on demand. SERVER_FAULT names the fault; without it every call passes
// on unchanged.
//   stderr_once  the first write to standard error fails with ENOSPC, later ones succeed
//   no_entropy   getentropy, getrandom (also as a raw system call) and the random devices fail, so
//                that no random generator can be seeded
//   os_random    getrandom fails with EIO; OpenSSL, which takes its seed through getentropy, works
//   signing      EVP_PKEY_sign fails
//   many_processors  sched_getaffinity reports processors 0 to 63, as on a machine that has that
//                many, whatever the process's own set (so a test needs no such machine)

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool fault_is(std::string_view name) {
  const char* fault = std::getenv("SERVER_FAULT");
  return fault != nullptr && name == fault;
}

template <class Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

bool is_random_device(const char* path) {
  return path != nullptr && (std::strcmp(path, "/dev/urandom") == 0 ||
                             std::strcmp(path, "/dev/random") == 0 ||
                             std::strcmp(path, "/dev/srandom") == 0);
}

int refuse(int error) {
  errno = error;
  return -1;
}

mode_t mode_argument(int flags, va_list& list) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(list, mode_t) : 0;
}

std::atomic<bool> stderr_written{false};

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  if (fd == STDERR_FILENO && fault_is("stderr_once") && !stderr_written.exchange(true)) {
    return refuse(ENOSPC);
  }
  static auto* const next = next_definition<ssize_t(int, const void*, size_t)>("write");
  return next(fd, data, size);
}

int getentropy(void* data, size_t size) {
  if (fault_is("no_entropy")) return refuse(EIO);
  static auto* const next = next_definition<int(void*, size_t)>("getentropy");
  return next(data, size);
}

ssize_t getrandom(void* data, size_t size, unsigned int flags) {
  if (fault_is("no_entropy") || fault_is("os_random")) return refuse(EIO);
  static auto* const next = next_definition<ssize_t(void*, size_t, unsigned int)>("getrandom");
  return next(data, size, flags);
}

long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long arguments[6];
  for (long& argument : arguments) argument = va_arg(list, long);
  va_end(list);
  if (number == SYS_getrandom && fault_is("no_entropy")) return refuse(EIO);
  static auto* const next = next_definition<long(long, ...)>("syscall");
  return next(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
              arguments[5]);
}

// The open family: the mode argument exists only when the flags ask for one.
int open(const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  const mode_t mode = mode_argument(flags, list);
  va_end(list);
  if (fault_is("no_entropy") && is_random_device(path)) return refuse(ENOENT);
  static auto* const next = next_definition<int(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  const mode_t mode = mode_argument(flags, list);
  va_end(list);
  if (fault_is("no_entropy") && is_random_device(path)) return refuse(ENOENT);
  static auto* const next = next_definition<int(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  const mode_t mode = mode_argument(flags, list);
  va_end(list);
  if (fault_is("no_entropy") && is_random_device(path)) return refuse(ENOENT);
  static auto* const next = next_definition<int(int, const char*, int, ...)>("openat");
  return next(directory, path, flags, mode);
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  static auto* const next = next_definition<int(pid_t, size_t, cpu_set_t*)>("sched_getaffinity");
  const int result = next(pid, size, set);
  if (result == 0 && fault_is("many_processors")) {
    CPU_ZERO_S(size, set);
    for (int cpu = 0; cpu < 64; ++cpu) CPU_SET_S(cpu, size, set);
  }
  return result;
}

int EVP_PKEY_sign(void* context, unsigned char* signature, size_t* signature_size,
                  const unsigned char* digest, size_t digest_size) {
  if (fault_is("signing")) return 0;
  static auto* const next =
      next_definition<int(void*, unsigned char*, size_t*, const unsigned char*, size_t)>("EVP_PKEY_sign");
  return next(context, signature, signature_size, digest, digest_size);
}

}  // extern "C"
