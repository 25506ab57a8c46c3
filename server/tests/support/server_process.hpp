#pragma once
// The built server binary as a child process, for black-box tests: its standard output and
// standard error are collected by a background reader, and every wait is bounded.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "system/child_process.hpp"

namespace testing_support {

using namespace std::chrono_literals;

inline constexpr auto default_deadline = 60s;

class ServerProcess {
 public:
  // Starts SERVER_BINARY with arguments. before_exec, if given, runs in the child before exec.
  explicit ServerProcess(std::vector<std::string> arguments, void (*before_exec)() = nullptr);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard output (or error) holds text; false at the deadline.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds deadline = default_deadline);
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline = default_deadline);
  // Waits until the server listens, which also means the key pair exists, and in grading mode
  // until it has printed its banner too, so that all that follows on standard output is about
  // clients.
  bool wait_until_listening();
  // Waits until the score report of the client at address is complete (its six lines).
  bool wait_for_report(const std::string& address, std::chrono::milliseconds deadline = default_deadline);
  // Waits until count score reports have begun, that is until count connections have ended.
  bool wait_for_reports(std::size_t count, std::chrono::milliseconds deadline = default_deadline);
  // Waits until count score reports have ended, each with its last rubric line. The rubric lines
  // carry no address, so only their number shows that those of many clients at once are all out.
  bool wait_for_complete_reports(std::size_t count, std::chrono::milliseconds deadline = default_deadline);

  std::string stdout_text();
  std::string stderr_text();

  // Waits for the process to end by itself; its exit status, or nullopt at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = default_deadline);
  // Ends the process with SIGKILL (if it still runs) and waits for it and its reader. Fails the
  // running test when the server's standard error holds a sanitizer's report.
  void stop();

  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<sys::ChildProcess> process_;
  bool grading_ = false;
  bool sanitizer_checked_ = false;
};

// What a program run to its end printed, and its exit status (-1 when it did not end in time).
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// run_to_exit runs the server to its end (bounded) and gives its status and both streams.
Finished run_to_exit(std::vector<std::string> arguments);

// process_entries: how many entries /proc/<pid>/<folder> holds, e.g. the process's descriptors
// (fd) or its threads (task); 0 when it cannot be read.
std::size_t process_entries(pid_t pid, const std::string& folder);

// count_of: how many times part occurs in text, without overlaps.
std::size_t count_of(std::string_view text, std::string_view part);

// The lines of text that start with prefix, in order.
std::vector<std::string> lines_starting_with(const std::string& text, std::string_view prefix);

}  // namespace testing_support
