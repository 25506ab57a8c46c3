#pragma once
// grade inside an autograding platform: the one submission the platform laid out, graded, and
// the platform's own result file, each rubric item one test of 20 points with its reason and hint
// as its output. One file per platform writes that platform's format; this header is what they
// share.

#include "options/options.hpp"
#include "run/runner.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace grade {

// What a platform's result file is made from.
struct PlatformReport {
  std::optional<SubmissionResult> result;  // none when grading failed before the client could run
  std::optional<std::string> failure;      // grading itself failed (no server, no sandbox): why
  std::string guarantees;                  // which of the sandbox's guarantees held, when not all (the instructor's)
  std::optional<std::string> student_name; // as the platform gives it, for the feedback's title
  double seconds = 0;                      // the whole grading's wall time
  Visibility visibility = Visibility::visible;
};

// One rubric item as a platform's test.
struct PlatformTest {
  std::string name;
  int points = 0;
  bool passed = false;
  std::string reason;  // why it scored 0; empty when it passed
  std::string hint;    // the cause and fix of the error that cost the first lost item
  // output: the reason, and the hint after it.
  std::string output() const;
};

// platform_tests: the five rubric items of the report's result (the gradebook's feedback items);
// none when grading failed.
std::vector<PlatformTest> platform_tests(const PlatformReport& report);

// platform_score: the points of the tests, out of 100.
int platform_score(const std::vector<PlatformTest>& tests);

// not_gradable: why the submission itself cannot be graded (its folder gives no way to start its
// client), when that is so, said to its student.
std::optional<std::string> not_gradable(const PlatformReport& report);

// platform_feedback: the top-level text for the student: the submission's feedback (Markdown),
// or what failed and that the submission is not at fault.
std::string platform_feedback(const PlatformReport& report);

// The platform's root when --platform-root is not given, and the submission's folder under root.
std::filesystem::path platform_default_root(Platform platform);
std::filesystem::path platform_submission_folder(Platform platform, const std::filesystem::path& root);

// The three formats, as JSON text.
std::string gradescope_results(const PlatformReport& report);
std::string prairielearn_results(const PlatformReport& report);
std::string github_results(const PlatformReport& report);

// prairielearn_size_limit: PrairieLearn reads a results file of at most this many bytes.
inline constexpr std::size_t prairielearn_size_limit = 1'000'000;

// Reads one environment variable: its value, or nullptr when it is not set.
using EnvironmentReader = std::function<const char*(const char*)>;

// write_platform_result writes the platform's file: DIR/results/results.json (the folder made),
// or for github the result= line appended to the file GITHUB_OUTPUT names and the feedback to the
// one GITHUB_STEP_SUMMARY names, when they are set. Returns where it wrote; fails with the file
// and the reason.
std::expected<std::string, std::string> write_platform_result(Platform platform, const std::filesystem::path& root,
                                                              const PlatformReport& report,
                                                              const EnvironmentReader& environment);

}  // namespace grade
