#pragma once
// The class's gradebook: grades.csv, grades.json and report.html.

#include "options.hpp"
#include "runner.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace grade {

// What one gradebook row says about a submission.
struct Summary {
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

std::string gradebook_csv(std::span<const SubmissionResult> results);
std::string gradebook_json(std::span<const SubmissionResult> results, ScoreRule rule);
std::string report_html(std::span<const SubmissionResult> results);

// write_gradebook writes the three files into folder, creating it. Fails with the file's name
// and the reason.
std::expected<void, std::string> write_gradebook(const std::filesystem::path& folder,
                                                 std::span<const SubmissionResult> results, ScoreRule rule);

// visible_text: text as valid UTF-8 with control characters shown as their Unicode pictures, for
// a terminal or a web page.
std::string visible_text(std::string_view text);

}  // namespace grade
