#pragma once
// grade's command line.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The server's file name beside an installed grade; the build may set another.
#ifndef GRADE_INSTALLED_SERVER_NAME
#define GRADE_INSTALLED_SERVER_NAME "server"
#endif

namespace grade {

enum class ScoreRule { best, last };

struct GradeOptions {
  std::vector<std::string> submissions;  // folders, as given
  std::optional<std::string> command;    // --command, a shell command line
  std::optional<std::string> manifest;   // --manifest FILE
  std::optional<std::string> server;     // --server PATH
  std::chrono::seconds timeout{30};
  std::size_t memory_mib = 1024;  // 0: no limit
  std::size_t processes = 256;
  std::size_t disk_mib = 256;
  std::vector<std::string> read_only;    // --bind-ro, as given
  std::vector<std::string> environment;  // --env names, or NAME=VALUE
  bool no_sandbox = false;
  std::size_t jobs = 0;  // 0: the number of CPUs
  ScoreRule score = ScoreRule::best;
  std::string out = "grades";
  bool update = false;           // replace only the given submissions' rows of the gradebook in out
  bool missing_as_zero = false;  // a manifest's missing folder scores 0 rather than nothing
  bool sequential = false;
  bool help = false;
};

inline constexpr int graded_exit_status = 0;
inline constexpr int not_run_exit_status = 1;
inline constexpr int usage_exit_status = 2;
// An interrupted grade exits with 128 and the signal's number, as a shell reports it.
inline constexpr int interrupted_exit_base = 128;

// grade_usage_text: the text of grade --help, ending with a line feed, for the program run as
// program (its file name: "hecheck-grade" as installed).
std::string grade_usage_text(std::string_view program);

// parse_grade_options reads the arguments after the program name. Fails with one line of text
// (without line feed) that names what is wrong.
std::expected<GradeOptions, std::string> parse_grade_options(std::span<const std::string_view> arguments);

}  // namespace grade
