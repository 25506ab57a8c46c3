/*
 * Starts a program with its standard streams on pipes and gathers what it writes. After start(),
 * one reader thread appends output to collected_ and marks streams in ended_, both under lock_,
 * and signals changed_ to wake the waiting methods. The exit status is taken once, by
 * wait_for_exit() or stop(), and kept in status_, which lock_ does not guard, so those two must
 * not run at the same time.
 */
#include "system/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/spawn.hpp"
#include "system/unique_fd.hpp"

namespace sys {
namespace {

// Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(Launch launch) {
  auto out = child_pipe();
  auto err = child_pipe();
  auto in = child_pipe();
  if (!out || !err || !in) return std::unexpected(!out ? out.error() : !err ? err.error() : in.error());
  ChildSpec spec;
  spec.argv.push_back(std::move(launch.binary));
  for (std::string& argument : launch.arguments) spec.argv.push_back(std::move(argument));
  if (!launch.input.empty()) spec.stdin_fd = in->read.get();
  spec.stdout_fd = out->write.get();
  spec.stderr_fd = err->write.get();
  spec.own_process_group = launch.own_process_group;
  spec.before_exec = std::move(launch.before_exec);
  const auto pid = spawn(spec);
  if (!pid) return std::unexpected(pid.error());

  auto child = std::make_unique<ChildProcess>();
  child->pid_ = *pid;
  child->own_process_group_ = launch.own_process_group;
  // The parent's copies of the child's ends must go: while a write end stays open here, the reader
  // would never see its stream end.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  // Happens before the reader starts and in one call, which is why the input has to fit the pipe's
  // buffer.
  const ssize_t written = ::write(in->write.get(), launch.input.data(), launch.input.size());
  // Closing gives the child end-of-file after the input.
  in->write.reset();
  // release() hands both descriptors to the thread, which closes them itself.
  child->reader_ = std::thread(&ChildProcess::read_streams, child.get(), out->read.release(),
                               err->read.release());
  // Checked only now, with child complete: returning destroys it, and its destructor kills and
  // reaps the process.
  if (written != static_cast<ssize_t>(launch.input.size())) return std::unexpected("could not write the input");
  return child;
}

void ChildProcess::reaped(int wait_status) {
  status_ = exit_status(wait_status);
  if (own_process_group_) forget_process_group(pid_);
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
      // poll skips negative descriptors, so a stream that has ended stays in the array without
      // waking the loop.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Taken after the read, so that the lock covers only the update of shared state.
      const std::lock_guard hold(lock_);
      // A read error other than EINTR ends the stream just as end-of-file does.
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
  // Matters when poll itself failed: without it, waiters would sit out their full deadline for
  // output nobody reads any more.
  ended_[0] = ended_[1] = true;
  changed_.notify_all();
}

bool ChildProcess::wait_until(Stream stream, const std::function<bool(const std::string&)>& holds,
                              std::chrono::milliseconds deadline) {
  const auto i = static_cast<std::size_t>(stream);
  std::unique_lock hold(lock_);
  // holds runs with lock_ held, so it must not call text() or another wait on this object.
  changed_.wait_for(hold, deadline, [&] { return holds(collected_[i]) || ended_[i]; });
  // Asked again because the wait may have ended through the deadline or the end of the stream.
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
    // Tried before the clock is checked, so a child that has already ended is reaped even with a
    // deadline of zero.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Its streams are closed (or handed on) but it has not ended yet: a moment at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joined before returning, so text() is complete once a status has been given.
  if (reader_.joinable()) reader_.join();
  return status_;
}

void ChildProcess::stop(int signal) {
  // Once reaped, the pid may belong to another process, so a known status rules out any further
  // signal.
  if (pid_ > 0 && !status_) {
    ::kill(own_process_group_ ? -pid_ : pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped(status);
  }
  // Needed on this path too, since destroying a std::thread that is still joinable ends the
  // program.
  if (reader_.joinable()) reader_.join();
}

}  // namespace sys
