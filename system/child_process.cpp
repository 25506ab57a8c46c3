#include "system/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/pipe.hpp"
#include "system/unique_fd.hpp"

namespace sys {
namespace {

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(Launch launch) {
  auto out = make_pipe();
  auto err = make_pipe();
  auto in = make_pipe();
  if (!out || !err || !in) return std::unexpected("pipe failed");
  std::vector<char*> argv{launch.binary.data()};
  for (std::string& argument : launch.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  auto child = std::make_unique<ChildProcess>();
  child->pid_ = ::fork();
  if (child->pid_ < 0) return std::unexpected("fork failed");
  if (child->pid_ == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    const int input = launch.input.empty() ? ::open("/dev/null", O_RDONLY) : in->read.get();
    ::dup2(input, STDIN_FILENO);
    ::dup2(out->write.get(), STDOUT_FILENO);
    ::dup2(err->write.get(), STDERR_FILENO);
    if (launch.before_exec) launch.before_exec();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  in->read.reset();
  out->write.reset();
  err->write.reset();
  const ssize_t written = ::write(in->write.get(), launch.input.data(), launch.input.size());
  in->write.reset();
  child->reader_ = std::thread(&ChildProcess::read_streams, child.get(), out->read.release(),
                               err->read.release());
  if (written != static_cast<ssize_t>(launch.input.size())) return std::unexpected("could not write the input");
  return child;
}

void ChildProcess::read_streams(int out_fd, int err_fd) {
  UniqueFd owned[] = {UniqueFd(out_fd), UniqueFd(err_fd)};
  pollfd streams[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      const std::lock_guard hold(lock_);
      if (n <= 0) {
        owned[i].reset();
        streams[i].fd = -1;
        ended_[i] = true;
        --open;
      } else {
        collected_[i].append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  const std::lock_guard hold(lock_);
  ended_[0] = ended_[1] = true;
  changed_.notify_all();
}

bool ChildProcess::wait_until(Stream stream, const std::function<bool(const std::string&)>& holds,
                              std::chrono::milliseconds deadline) {
  const auto i = static_cast<std::size_t>(stream);
  std::unique_lock hold(lock_);
  changed_.wait_for(hold, deadline, [&] { return holds(collected_[i]) || ended_[i]; });
  return holds(collected_[i]);
}

bool ChildProcess::wait_for_text(Stream stream, std::string_view text, std::chrono::milliseconds deadline) {
  return wait_until(stream, [&](const std::string& collected) { return collected.find(text) != std::string::npos; },
                    deadline);
}

std::string ChildProcess::text(Stream stream) {
  const std::lock_guard hold(lock_);
  return collected_[static_cast<std::size_t>(stream)];
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  {
    // A child that ends closes its streams: wait for that first, without polling.
    std::unique_lock hold(lock_);
    changed_.wait_until(hold, until, [&] { return ended_[0] && ended_[1]; });
  }
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = exit_status(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Its streams are closed (or handed on) but it has not ended yet: a moment at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

void ChildProcess::stop(int signal) {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = exit_status(status);
  }
  if (reader_.joinable()) reader_.join();
}

}  // namespace sys
