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

// What one gradebook row says about a submission.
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
};

Summary summarize(const SubmissionResult& result);

// feedback_file_names: for each submission, the name of its feedback files without extension:
// its name made safe as a file name, and unique among them.
std::vector<std::string> feedback_file_names(std::span<const SubmissionResult> results);

// One rubric item as a submission's feedback gives it: its points and, when they were lost, why.
struct FeedbackItem {
  std::string_view name;
  int points;
  std::string reason;
};

// feedback_items: the five rubric items of the submission's scored connection (all lost when it
// has none), the same rows every writer of feedback shows.
std::vector<FeedbackItem> feedback_items(const SubmissionResult& result);

// feedback_markdown, feedback_html: one submission's feedback, written for its student: score,
// rubric with reasons and hint, the server's lines, its own output (bounded). No path of the
// machine that graded it, nothing of another submission.
std::string feedback_markdown(const SubmissionResult& result);
std::string feedback_html(const SubmissionResult& result);
// feedback_text: the same as plain text, for a platform that shows its feedback as it is.
std::string feedback_text(const SubmissionResult& result);

// What one grade run was, for grades.json and the head of report.html.
struct RunRecord {
  std::string started;   // ISO 8601 UTC
  std::string finished;
  std::string version;   // grade's
  std::string server;    // the server binary
  GradeOptions options;
  std::size_t jobs = 1;  // submissions graded at the same time
  std::optional<int> interrupted_by;      // the signal
  std::vector<std::string> command_line;  // as given, the program first, --env's values left out
  std::string guarantees;                 // which of the sandbox's guarantees held, when not all
};

std::string gradebook_csv(std::span<const SubmissionResult> results);
std::string gradebook_json(std::span<const SubmissionResult> results, const RunRecord& run);
std::string report_html(std::span<const SubmissionResult> results, const RunRecord& run);

// write_gradebook writes the three files into folder, creating it, and each submission's feedback
// into its feedback folder, each file replaced whole or not at all. Fails with the file's name and
// the reason.
std::expected<void, std::string> write_gradebook(const std::filesystem::path& folder,
                                                 std::span<const SubmissionResult> results, const RunRecord& run);

// ungraded_text: "not submitted", "not graded (interrupted)".
std::string_view ungraded_text(Ungraded ungraded);

// roster_columns_of: the indices into roster_columns of the columns that some result's student
// has, in that order.
std::vector<std::size_t> roster_columns_of(std::span<const SubmissionResult> results);

}  // namespace grade
