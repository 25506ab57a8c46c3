/*
 * Writes lines straight to the descriptors of standard output and standard error, with one mutex
 * for each. The three public functions all end in write_line, which returns an error number, and
 * differ in whether that becomes a returned text, a thrown TaskAbort or nothing.
 */
#include "connection/console.hpp"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "connection/task_abort.hpp"
#include "system/os_error.hpp"

namespace connection {
namespace {

// The descriptor of a console stream, its name in failure texts, and its per-line lock.
struct Channel {
  int fd;
  const char* name;
  std::mutex lock;
};

Channel standard_output{STDOUT_FILENO, "stdout", {}};
Channel standard_error{STDERR_FILENO, "stderr", {}};

Channel& channel_of(ConsoleStream stream) {
  return stream == ConsoleStream::out ? standard_output : standard_error;
}

// Writes the whole line under the stream's lock; 0 on success, else the error number.
int write_line(Channel& stream, std::string_view line) {
  const std::lock_guard hold(stream.lock);
  while (!line.empty()) {
    const ssize_t n = ::write(stream.fd, line.data(), line.size());
    if (n > 0) {
      // write may take only part of the line; the lock is still held, so the rest follows before
      // another thread's line can start.
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return EIO;
    } else if (errno == EAGAIN) {
      // A non-blocking descriptor is full: poll waits without a time limit instead of spinning,
      // and the stream's lock stays held meanwhile.
      pollfd writable{stream.fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> try_print_line(ConsoleStream stream, std::string_view line) {
  Channel& target = channel_of(stream);
  if (const int error = write_line(target, line); error != 0) {
    return std::unexpected(std::string("failed printing to ") + target.name + ": " + sys::os_error_display(error));
  }
  return {};
}

void print_line(ConsoleStream stream, std::string_view line) {
  if (auto printed = try_print_line(stream, line); !printed) throw TaskAbort(printed.error());
}

void print_line_unchecked(ConsoleStream stream, std::string_view line) noexcept {
  write_line(channel_of(stream), line);
}

}  // namespace connection
