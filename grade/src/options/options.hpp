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
#include <variant>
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
  std::optional<std::string> guide;      // --guide URL: where the class reads the students' guide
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
  bool out_given = false;        // --out was on the command line, not the default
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

// A gradebook's run records the options that shaped the grading, each under its key, so that a
// merge of shards shows what they ran with.
using RecordedValue = std::variant<bool, std::size_t, std::string, std::vector<std::string>>;
struct RecordedOption {
  std::string_view key;
  RecordedValue value;
};

// recorded_options: the recorded options of options, in --help's order.
std::vector<RecordedOption> recorded_options(const GradeOptions& options);

// restore_recorded_option sets the option recorded under key from its recorded value; a key that
// names none, or a value of another kind, changes nothing.
void restore_recorded_option(GradeOptions& options, std::string_view key, const RecordedValue& value);

// variable_names: the names of --env's variables, without their values.
std::vector<std::string> variable_names(const std::vector<std::string>& variables);

// parse_grade_options reads the arguments after the program name. Fails with one line of text
// (without line feed) that names what is wrong. Options come before the first SUBMISSION; an
// option that is also the name of a file in the working folder is refused, so that a shell's *
// cannot turn a folder's name into one.
std::expected<GradeOptions, std::string> parse_grade_options(std::span<const std::string_view> arguments);

}  // namespace grade
