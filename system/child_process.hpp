#pragma once
// ChildProcess: a program run as a child process (through spawn), its standard output and standard
// error collected by one background reader (so that neither pipe ever fills and stalls the child),
// every wait bounded by a deadline.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace sys {

class ChildProcess {
 public:
  enum class Stream { out, err };

  struct Launch {
    std::string binary;
    std::vector<std::string> arguments;
    // Written to the child's standard input, which is then closed; it must fit a pipe's buffer
    // (64 KiB). Without input, standard input is /dev/null.
    std::string input;
    // Runs in the child once its standard streams are in place, just before the program starts.
    std::function<void()> before_exec;
    // In a process group of its own, which stop signals whole.
    bool own_process_group = false;
  };

  // start runs launch.binary. Fails with spawn's text when no pipe or process can be made or the
  // program cannot be run.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> start(Launch launch);
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // wait_until waits until holds is true of what stream has collected; false at the deadline or
  // when the stream has ended without it.
  bool wait_until(Stream stream, const std::function<bool(const std::string&)>& holds,
                  std::chrono::milliseconds deadline);
  // wait_for_text: wait_until the stream holds text.
  bool wait_for_text(Stream stream, std::string_view text, std::chrono::milliseconds deadline);
  // text: what stream has collected so far.
  std::string text(Stream stream);

  // wait_for_exit waits for the child to end by itself and for the reader to collect all it
  // wrote; its exit status (128 + the signal when a signal ended it), or nullopt at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline);
  // stop sends signal to the child (to its group, when it has one) if it still runs, and waits
  // for it and for the reader.
  void stop(int signal = SIGKILL);

 private:
  void read_streams(int out_fd, int err_fd);
  void reaped(int wait_status);

  pid_t pid_ = -1;
  bool own_process_group_ = false;
  std::optional<int> status_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string collected_[2];
  bool ended_[2] = {false, false};
  std::thread reader_;
};

}  // namespace sys
