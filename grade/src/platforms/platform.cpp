/*
 * Turns one graded submission into what an autograding platform shows: tests with points, a
 * feedback text and the platform's result files. A constant table holds a row per platform with
 * its folders and functions, and platform_row is the lookup that the path helpers and
 * write_platform_result go through. The writers call back into platform_tests, platform_score and
 * platform_feedback, so a report's failure is handled alike for them: it outranks a result.
 */
#include "platforms/platform.hpp"
#include "text/text.hpp"

#include "gradebook/gradebook.hpp"
#include "files/out_folder.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace grade {

std::string PlatformTest::output() const {
  if (hint.empty()) return reason;
  return reason + (reason.empty() ? "" : "\n\n") + "Hint: " + hint;
}

std::vector<PlatformTest> platform_tests(const PlatformReport& report) {
  std::vector<PlatformTest> tests;
  // A failure discards even a result that is present, so the score summed from these tests is then
  // 0.
  if (!report.result || report.failure) return tests;
  const Summary summary = summarize(*report.result);
  bool hinted = false;
  for (const FeedbackItem& item : summary.items) {
    PlatformTest test{std::string(item.name), item.points, item.points > 0, item.reason, {}};
    // The hint belongs to the first item lost: the later ones were lost to the same error.
    if (!test.passed && !hinted) {
      test.hint = summary.hint;
      hinted = true;
    }
    tests.push_back(std::move(test));
  }
  return tests;
}

// With 20 points an item, three items passed and two lost give 60; an empty list gives 0.
int platform_score(const std::vector<PlatformTest>& tests) {
  int score = 0;
  for (const PlatformTest& test : tests) score += test.points;
  return score;
}

std::optional<std::string> not_gradable(const PlatformReport& report) {
  if (report.failure || !report.result || !report.result->submission.problem) return std::nullopt;
  // The wording meant for the student wins; without one, the problem's own text is used.
  return report.result->submission.problem_for_student.value_or(*report.result->submission.problem);
}

std::string platform_feedback(const PlatformReport& report, TextForm form) {
  std::string text;
  if (report.failure) {
    text = std::string(form == TextForm::markdown ? "# " : "") +
           "Grading failed\n\nYour submission could not be graded, through no fault of its own: " + *report.failure +
           ".\n\nNo score was given for it; your instructor can grade it again.\n";
  } else if (report.result) {
    // The title's second field is true when the submission could be graded. A report with neither
    // failure nor result skips both branches and yields empty text.
    const FeedbackTitle title{report.student_name, !not_gradable(report)};
    text = form == TextForm::markdown ? feedback_markdown(*report.result, title) : feedback_text(*report.result, title);
  }
  return text;
}

namespace {

// One row per platform. A platform that has none is a defect caught by the platforms' tests: no
// platform stands in for another.
const PlatformRow platform_rows[] = {
    {Platform::gradescope, "/autograder", "submission", gradescope_student, write_gradescope},
    {Platform::prairielearn, "/grade", "student", nullptr, write_prairielearn},
    {Platform::classroom50, ".", ".", classroom50_student, write_classroom50},
    {Platform::github, ".", ".", nullptr, write_github},
};

}  // namespace

// The reference stays valid for the whole run, since the table is static. A missing row aborts, as
// there is no row to return.
const PlatformRow& platform_row(Platform platform) {
  for (const PlatformRow& row : platform_rows) {
    if (row.platform == platform) return row;
  }
  std::fputs(("grade: the platform " + std::string(platform_name(platform)) + " has no row\n").c_str(), stderr);
  std::abort();
}

std::filesystem::path platform_default_root(Platform platform) { return platform_row(platform).default_root; }

std::filesystem::path platform_submission_folder(Platform platform, const std::filesystem::path& root) {
  const std::string_view submission = platform_row(platform).submission;
  // For "/autograder" and "submission" this gives "/autograder/submission"; "." returns root
  // unchanged, without a trailing "/." component.
  return submission == "." ? root : root / submission;
}

std::expected<void, std::string> append_to(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file << text;
  // Closing flushes the buffer, so a write that fails only then is still seen by the check below.
  file.close();
  if (!file) return std::unexpected("cannot append to " + path.string());
  return {};
}

std::expected<void, std::string> keep_from_clients(const std::filesystem::path& root) {
  if (geteuid() != 0) return {};
  std::error_code error;
  // This replaces the whole mode, dropping group and other access; the error_code overload reports
  // failure without throwing.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, error);
  if (error) return std::unexpected("cannot keep " + root.string() + " from the clients: " + error.message());
  return {};
}

std::expected<std::string, std::string> write_platform_result(Platform platform, const PlatformPlace& place,
                                                              PlatformReport report) {
  const PlatformRow& row = platform_row(platform);
  // The row's function may be null, and a name already in the report is kept. The report is a
  // by-value copy, so filling it in leaves the caller's untouched.
  if (row.student_name && !report.student_name) report.student_name = row.student_name(place);
  return row.write(place, report);
}

}  // namespace grade
