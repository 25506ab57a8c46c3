#pragma once
// The class's gradebook: grades.csv, grades.json and report.html.

#include "options/options.hpp"
#include "run/runner.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

// One rubric item as a submission's feedback gives it: its points and, when they were lost, why.
struct FeedbackItem {
  std::string_view name;
  int points = 0;
  std::string reason;
};

// What a submission's files say, worked out once: every writer (CSV, JSON, the report, the
// feedback, a platform's file) renders this record and works nothing out again.
struct Summary {
  bool scored = true;                     // false: score and points are left empty
  int score = 0;
  std::array<int, rubric_size> points{};  // of the scored connection
  std::size_t connections = 0;
  std::uint64_t messages = 0;             // decrypted correctly on the scored connection
  bool timed_out = false;
  std::string first_error;                // the first error line's text of any connection
  std::string hint;                       // its cause and fix
  std::string reason;                     // what cost the points, when under 100
  std::string note;                       // how the run went: not run, never connected, crashed...
  // For the student: what cost the points in words that ask nothing of the instructor's tools,
  // and the five rubric items of the scored connection (all lost when it has none).
  std::string student_reason;
  std::array<FeedbackItem, rubric_size> items;
};

Summary summarize(const SubmissionResult& result);

// feedback_file_names: for each submission, the name of its feedback files without extension:
// its name made safe as a file name (letters of any script kept, each other character a _),
// short enough that the longest of its files, and that file's temporary name while it is
// written, fit the file system's limit of 255 bytes, and unique among them.
std::vector<std::string> feedback_file_names(std::span<const SubmissionResult> results);

// Whom a feedback file is for, as its title says: the student's name where it is known (a
// platform's metadata), the submission's in a class's gradebook; without one, "Your submission".
// with_score false: the file gives no score (a platform that grades no attempt of this one).
struct FeedbackTitle {
  std::optional<std::string> name;
  bool with_score = true;
};

// feedback_markdown, feedback_html: one submission's feedback, written for its student: score,
// rubric with reasons and hint, the server's lines, its own output (bounded). No path of the
// machine that graded it, nothing of another submission, nothing only the instructor can act on.
// Both render one document.
std::string feedback_markdown(const SubmissionResult& result, const FeedbackTitle& title);
std::string feedback_html(const SubmissionResult& result, const FeedbackTitle& title);
// feedback_text: the same document as plain text, for a platform that shows it as it is.
std::string feedback_text(const SubmissionResult& result, const FeedbackTitle& title);

// A run whose rows a gradebook updated with --update keeps: when it ran and how it was started.
struct EarlierRun {
  std::string started;
  std::string finished;
  std::vector<std::string> command_line;
};

// What one grade run was, for grades.json and the head of report.html.
struct RunRecord {
  std::string started;   // ISO 8601 UTC
  std::string finished;
  std::string version;   // grade's
  std::string server;    // the server binary
  GradeOptions options;  // as run: jobs is how many were graded at the same time
  std::optional<int> interrupted_by;      // the signal
  std::vector<std::string> command_line;  // as given, the program first, --env's values left out
  std::string limits;                     // where they held: "per submission, cgroup v2 at ..." or "per process: ..."
  std::string guarantees;                 // which of the sandbox's guarantees held, when not all
  std::size_t shards = 0;                 // merged from this many shards; 0: graded in one run
  std::vector<EarlierRun> earlier;        // with --update: the runs before it, oldest first
};

std::string gradebook_csv(std::span<const SubmissionResult> results);
std::string gradebook_json(std::span<const SubmissionResult> results, const RunRecord& run);
std::string report_html(std::span<const SubmissionResult> results, const RunRecord& run);

// write_gradebook writes the three files into folder, creating it, and each submission's feedback
// into its feedback folder, each file replaced whole or not at all. A file that cannot be written
// keeps none of the others from being written; fails naming each such file with the reason.
std::expected<void, std::string> write_gradebook(const std::filesystem::path& folder,
                                                 std::span<const SubmissionResult> results, const RunRecord& run);

// ungraded_text: "not submitted", "not graded (interrupted)".
std::string_view ungraded_text(Ungraded ungraded);

// roster_columns_of: the indices into roster_columns of the columns that some result's student
// has, in that order.
std::vector<std::size_t> roster_columns_of(std::span<const SubmissionResult> results);

}  // namespace grade
