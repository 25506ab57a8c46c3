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

// Where grade runs for an autograding platform, which lays out one submission and reads one file.
enum class Platform { gradescope, prairielearn, classroom50, github };
// Gradescope's visibility of the tests' results to the student.
enum class Visibility { visible, after_due_date, after_published, hidden };
// A learning-management system's import file.
enum class Export { canvas, moodle, blackboard };

// --shard: shard index of count, or read from a cluster engine's variables.
struct ShardChoice {
  bool automatic = false;
  std::size_t index = 0;
  std::size_t count = 1;
};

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
  std::optional<Platform> platform;
  std::optional<std::string> platform_root;  // the platform's own root when not given
  Visibility visibility = Visibility::visible;
  std::optional<std::string> roster;      // --roster FILE
  std::vector<Export> exports;            // each once, in the order given
  std::optional<std::string> assignment;  // the score's column in the exports
  std::optional<ShardChoice> shard;
  std::optional<std::size_t> shards;      // --shards N, the count for --shard auto
  bool merge = false;                     // the SUBMISSIONs are shards' --out folders to join
  bool help = false;
};

// platform_name, visibility_name, export_name: as the command line spells them.
std::string_view platform_name(Platform platform);
std::string_view visibility_name(Visibility visibility);
std::string_view export_name(Export format);

inline constexpr int graded_exit_status = 0;
inline constexpr int not_run_exit_status = 1;
inline constexpr int usage_exit_status = 2;
// An interrupted grade exits with 128 and the signal's number, as a shell reports it.
inline constexpr int interrupted_exit_base = 128;
// On a platform: grading itself failed (no server, no sandbox), after a result file that says so.
inline constexpr int grading_failed_exit_status = 3;

// grade_usage_text: the text of grade --help, ending with a line feed, for the program run as
// program (its file name: "hecheck-grade" as installed).
std::string grade_usage_text(std::string_view program);

// parse_grade_options reads the arguments after the program name. Fails with one line of text
// (without line feed) that names what is wrong.
std::expected<GradeOptions, std::string> parse_grade_options(std::span<const std::string_view> arguments);

}  // namespace grade
