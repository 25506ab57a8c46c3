#pragma once
// grade inside an autograding platform: the one submission the platform laid out, graded, and
// the platform's own result file, each rubric item one test of 20 points with its reason and hint
// as its output. Each platform is one row of the table in platform.cpp (where it lays out the
// submission, who submitted it, how its result is written) and one file of its own; this header
// is what they share.

#include "options/options.hpp"
#include "run/runner.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// platform_feedback: the top-level text for the student: the submission's feedback, or what
// failed and that the submission is not at fault; as Markdown, or as plain text for a platform
// that shows it as it is.
enum class TextForm { markdown, plain };
std::string platform_feedback(const PlatformReport& report, TextForm form = TextForm::markdown);

// Reads one environment variable: its value, or nullptr when it is not set.
using EnvironmentReader = std::function<const char*(const char*)>;

// Where a platform runs grade: its root (--platform-root) and its environment.
struct PlatformPlace {
  std::filesystem::path root;
  EnvironmentReader environment;
};

// One platform.
struct PlatformRow {
  Platform platform;
  std::string_view default_root;  // the root without --platform-root
  std::string_view submission;    // the submission's folder under the root ("." for the root itself)
  // student_name: who submitted, where the platform says so; the feedback is titled with it.
  std::optional<std::string> (*student_name)(const PlatformPlace& place);
  // write: the platform's result files for the report. Returns where it wrote (empty when
  // nowhere the platform reads); fails with the file and the reason.
  std::expected<std::string, std::string> (*write)(const PlatformPlace& place, const PlatformReport& report);
};

// platform_row: the platform's row of the table.
const PlatformRow& platform_row(Platform platform);

// The platform's root when --platform-root is not given, and the submission's folder under root.
std::filesystem::path platform_default_root(Platform platform);
std::filesystem::path platform_submission_folder(Platform platform, const std::filesystem::path& root);

// keep_from_clients: the platform's root, which holds the course's files (the autograder's own,
// hidden tests), the submission's original and the results, made the grader's alone (mode 0700)
// when grade runs as root: a client that runs in the container as another user then reads none
// of them. Its own copy of its folder lies elsewhere. Fails with the folder and the reason.
std::expected<void, std::string> keep_from_clients(const std::filesystem::path& root);

// write_platform_result: the platform's files for the report, its feedback titled with the
// student's name where the platform gives one. Returns where it wrote; fails with the file and
// the reason.
std::expected<std::string, std::string> write_platform_result(Platform platform, const PlatformPlace& place,
                                                              PlatformReport report);

// Each platform's own file, as JSON text, and its row's functions.
std::string gradescope_results(const PlatformReport& report);
std::optional<std::string> gradescope_student(const PlatformPlace& place);
std::expected<std::string, std::string> write_gradescope(const PlatformPlace& place, const PlatformReport& report);

std::string prairielearn_results(const PlatformReport& report);
std::expected<std::string, std::string> write_prairielearn(const PlatformPlace& place, const PlatformReport& report);
// prairielearn_size_limit: PrairieLearn reads a results file of at most this many bytes.
inline constexpr std::size_t prairielearn_size_limit = 1'000'000;

std::string github_results(const PlatformReport& report);
std::expected<std::string, std::string> write_github(const PlatformPlace& place, const PlatformReport& report);

// Classroom 50's autograder is told who submitted what by its runner's variables.
struct Classroom50Submission {
  std::string classroom, assignment, owner, submission, commit, release, review;
  std::string datetime;   // when it was submitted: the graded commit's time
  std::string graded_at;  // when it was graded
};
// classroom50_submission: the runner's variables; fails naming the first one missing.
std::expected<Classroom50Submission, std::string> classroom50_submission(const EnvironmentReader& environment,
                                                                        std::string graded_at);
std::string classroom50_results(const PlatformReport& report, const Classroom50Submission& submission);
std::optional<std::string> classroom50_student(const PlatformPlace& place);
std::expected<std::string, std::string> write_classroom50(const PlatformPlace& place, const PlatformReport& report);

// Shared by the writers: text appended to a file, the file named in a failure.
std::expected<void, std::string> append_to(const std::filesystem::path& path, const std::string& text);

}  // namespace grade
