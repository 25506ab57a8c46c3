/*
 * Runs the server as a child process and turns what it prints into conditions a test can wait for.
 * The waits for output hand their condition to ChildProcess, which checks it again as text
 * arrives, while the free functions count and pick out parts of such text. Stopping, by hand or
 * through the destructor, also searches standard error once for a sanitizer's finding.
 */
#include "server_process.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

#include "expected_lines.hpp"

namespace testing_support {

using Stream = sys::ChildProcess::Stream;

ServerProcess::ServerProcess(std::vector<std::string> arguments, void (*before_exec)()) {
  // Read before arguments is moved from below. The flag counts only as the first argument.
  grading_ = !arguments.empty() && arguments.front() == "--grade";
  auto started = sys::ChildProcess::start({SERVER_BINARY, std::move(arguments), "", before_exec});
  // After a throw here the destructor does not run, so stop() can rely on process_ being set.
  if (!started) throw std::runtime_error(started.error());
  process_ = std::move(*started);
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::wait_until_listening() {
  // Both parts are searched for as one string, so the banner has to follow the listening line
  // directly.
  return wait_for_stdout(grading_ ? listening_line + grading_banner : listening_line);
}

bool ServerProcess::wait_for_report(const std::string& address, std::chrono::milliseconds deadline) {
  const std::string score_line = "[" + address + "] disconnected. Score: ";
  return process_->wait_until(
      Stream::out,
      [&](const std::string& out) {
        const auto at = out.find(score_line);
        // Counting starts at the score line itself, so its own newline is the first of the six.
        return at != std::string::npos && std::count(out.begin() + at, out.end(), '\n') >= 6;
      },
      deadline);
}

bool ServerProcess::wait_for_reports(std::size_t count, std::chrono::milliseconds deadline) {
  return process_->wait_until(
      Stream::out, [&](const std::string& out) { return count_of(out, "] disconnected. Score: ") >= count; },
      deadline);
}

bool ServerProcess::wait_for_complete_reports(std::size_t count, std::chrono::milliseconds deadline) {
  return process_->wait_until(
      Stream::out,
      [&](const std::string& out) { return count_of(out, "  " + last_rubric_item) >= count; },
      deadline);
}

bool ServerProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds deadline) {
  return process_->wait_for_text(Stream::out, text, deadline);
}

bool ServerProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline) {
  return process_->wait_for_text(Stream::err, text, deadline);
}

std::string ServerProcess::stdout_text() { return process_->text(Stream::out); }

std::string ServerProcess::stderr_text() { return process_->text(Stream::err); }

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  return process_->wait_for_exit(deadline);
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
  // Comes first because it also joins the reader, so the standard error searched below is
  // complete.
  process_->stop();
  // A sanitized server reports a finding on standard error and may go on serving; the test that
  // started it fails here whatever it checked itself.
  if (!sanitizer_checked_) {
    // The destructor calls stop() again after a test has done so; the flag keeps one finding from
    // failing the test twice.
    sanitizer_checked_ = true;
    const std::string report = first_sanitizer_report_line(stderr_text());
    if (!report.empty()) ADD_FAILURE() << "the server reported: " << report << "\n" << stderr_text();
  }
}

Finished run_to_exit(std::vector<std::string> arguments) {
  ServerProcess server(std::move(arguments));
  const std::optional<int> status = server.wait_for_exit();
  // Kills a server that outlived the deadline, whose status then becomes -1, and makes both texts
  // final before they are copied.
  server.stop();
  return {status.value_or(-1), server.stdout_text(), server.stderr_text()};
}

std::size_t process_entries(pid_t pid, const std::string& folder) {
  std::error_code unreadable;
  const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/" + folder, unreadable);
  if (unreadable) return 0;
  // The iterator leaves out "." and "..", so only real entries are counted.
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Stepping by the whole length rules out overlaps: "aa" in "aaaa" is found at 0 and 2, giving 2.
  // part must not be empty, or at would never advance.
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
