#include "connection/console.hpp"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "connection/os_error.hpp"
#include "connection/task_abort.hpp"

namespace connection {
namespace {

struct ConsoleStream {
  int fd;
  const char* name;
  std::mutex lock;
};

ConsoleStream standard_output{STDOUT_FILENO, "stdout", {}};
ConsoleStream standard_error{STDERR_FILENO, "stderr", {}};

ConsoleStream& console_stream(Stream stream) {
  return stream == Stream::out ? standard_output : standard_error;
}

// Writes the whole line under the stream's lock; 0 on success, else the error number.
int write_line(ConsoleStream& stream, std::string_view line) {
  const std::lock_guard hold(stream.lock);
  while (!line.empty()) {
    const ssize_t n = ::write(stream.fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return EIO;
    } else if (errno == EAGAIN) {
      pollfd writable{stream.fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

void print_line(Stream stream, std::string_view line) {
  ConsoleStream& target = console_stream(stream);
  if (const int error = write_line(target, line); error != 0) {
    throw TaskAbort(std::string("failed printing to ") + target.name + ": " + os_error_display(error));
  }
}

void print_line_unchecked(Stream stream, std::string_view line) noexcept {
  write_line(console_stream(stream), line);
}

}  // namespace connection
