#include "server_process.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

ServerProcess::ServerProcess(std::vector<std::string> arguments, void (*before_exec)()) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  std::string binary = SERVER_BINARY;
  argv.push_back(binary.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    const int null_input = ::open("/dev/null", O_RDONLY);
    ::dup2(null_input, STDIN_FILENO);
    if (before_exec) before_exec();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_reader_ = std::thread(collect, out_pipe[0], std::ref(out_));
  err_reader_ = std::thread(collect, err_pipe[0], std::ref(err_));
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::collect(int fd, Collected& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    const std::lock_guard hold(into.lock);
    if (n <= 0) {
      into.closed = true;
      into.changed.notify_all();
      break;
    }
    into.text.append(buffer, static_cast<std::size_t>(n));
    into.changed.notify_all();
  }
  ::close(fd);
}

bool ServerProcess::wait_for(Collected& stream, std::string_view text,
                             std::chrono::milliseconds deadline) {
  std::unique_lock hold(stream.lock);
  return stream.changed.wait_for(hold, deadline, [&] {
    return stream.text.find(text) != std::string::npos || stream.closed;
  }) && stream.text.find(text) != std::string::npos;
}

template <class Predicate>
bool ServerProcess::wait_for_stdout_where(Predicate holds, std::chrono::milliseconds deadline) {
  std::unique_lock hold(out_.lock);
  return out_.changed.wait_for(hold, deadline, [&] { return holds(out_.text) || out_.closed; }) &&
         holds(out_.text);
}

bool ServerProcess::wait_for_report(const std::string& address, std::chrono::milliseconds deadline) {
  const std::string score_line = "[" + address + "] disconnected. Score: ";
  return wait_for_stdout_where(
      [&](const std::string& out) {
        const auto at = out.find(score_line);
        return at != std::string::npos && std::count(out.begin() + at, out.end(), '\n') >= 6;
      },
      deadline);
}

bool ServerProcess::wait_for_reports(std::size_t count, std::chrono::milliseconds deadline) {
  return wait_for_stdout_where(
      [&](const std::string& out) { return count_of(out, "] disconnected. Score: ") >= count; },
      deadline);
}

bool ServerProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds deadline) {
  return wait_for(out_, text, deadline);
}

bool ServerProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline) {
  return wait_for(err_, text, deadline);
}

std::string ServerProcess::stdout_text() {
  const std::lock_guard hold(out_.lock);
  return out_.text;
}

std::string ServerProcess::stderr_text() {
  const std::lock_guard hold(err_.lock);
  return err_.text;
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (status_) {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  return status_;
}

namespace {

// The first line of a sanitizer's report in text, or "". Lines about a client begin with "[" and
// may quote what the client sent, so they are not searched.
std::string first_sanitizer_report_line(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) continue;
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
      return line;
    }
  }
  return "";
}

}  // namespace

void ServerProcess::stop() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  // A sanitized server reports a finding on standard error and may go on serving; the test that
  // started it fails here whatever it checked itself.
  if (!sanitizer_checked_) {
    sanitizer_checked_ = true;
    const std::string report = first_sanitizer_report_line(stderr_text());
    if (!report.empty()) ADD_FAILURE() << "the server reported: " << report << "\n" << stderr_text();
  }
}

Finished run_to_exit(std::vector<std::string> arguments) {
  ServerProcess server(std::move(arguments));
  const std::optional<int> status = server.wait_for_exit();
  server.stop();
  return {status.value_or(-1), server.stdout_text(), server.stderr_text()};
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

std::vector<std::string> lines_starting_with(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

}  // namespace testing_support
