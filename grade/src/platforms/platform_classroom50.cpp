// Classroom 50's result contract: its runner starts the course's autograder with the student's
// checkout as the working folder and names the classroom, the assignment, the student and the
// submission in its variables; the autograder writes ./result.json ("classroom50/result/v1": the
// submission's identity, its score and one test per rubric item) and ./release-body.md, the
// Markdown of the submission's release, which the student reads. It exits 0 whenever grading
// ran; a grading that failed writes neither file and exits non-zero, which the runner reports as
// an error of the grading side, leaving the student's release as it was.

#include "files/out_folder.hpp"
#include "gradebook/gradebook.hpp"
#include "platforms/platform.hpp"
#include "text/json_writer.hpp"
#include "text/text.hpp"

#include <chrono>

namespace grade {
namespace {


// The variable's value, or the fallback's when it is unset or empty.
std::string value_of(const EnvironmentReader& environment, const char* name, const char* fallback = nullptr) {
  for (const char* variable : {name, fallback}) {
    if (variable == nullptr) continue;
    if (const char* value = environment(variable); value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

std::expected<Classroom50Submission, std::string> classroom50_submission(const EnvironmentReader& environment,
                                                                        std::string graded_at) {
  Classroom50Submission submission{value_of(environment, "CLASSROOM"),
                                   value_of(environment, "ASSIGNMENT"),
                                   value_of(environment, "USERNAME", "OWNER"),
                                   value_of(environment, "SUBMISSION_TAG"),
                                   value_of(environment, "COMMIT_URL"),
                                   value_of(environment, "RELEASE_URL"),
                                   // The runner leaves it empty where there is no starter code to compare with.
                                   value_of(environment, "REVIEW_URL", "COMMIT_URL"),
                                   value_of(environment, "COMMIT_DATETIME"),
                                   std::move(graded_at)};
  const std::pair<const char*, const std::string*> required[] = {
      {"CLASSROOM", &submission.classroom},       {"ASSIGNMENT", &submission.assignment},
      {"USERNAME", &submission.owner},            {"SUBMISSION_TAG", &submission.submission},
      {"COMMIT_URL", &submission.commit},         {"RELEASE_URL", &submission.release}};
  for (const auto& [name, value] : required) {
    if (value->empty()) {
      return std::unexpected(std::string(name) + " is not set: --platform classroom50 runs as the autograder of a "
                             "Classroom 50 runner, which sets it");
    }
  }
  if (submission.datetime.empty()) submission.datetime = submission.graded_at;
  return submission;
}

std::string classroom50_results(const PlatformReport& report, const Classroom50Submission& submission) {
  const std::vector<PlatformTest> tests = platform_tests(report);
  JsonWriter json;
  json.open("", '{');
  json.value("schema", json_string("classroom50/result/v1"));
  for (const auto& [key, value] : {std::pair{"classroom", &submission.classroom}, {"assignment", &submission.assignment},
                                   {"owner", &submission.owner}, {"submission", &submission.submission},
                                   {"commit", &submission.commit}, {"release", &submission.release},
                                   {"review", &submission.review}, {"datetime", &submission.datetime},
                                   {"graded_at", &submission.graded_at}}) {
    json.value(key, json_string(*value));
  }
  json.value("score", std::to_string(platform_score(tests)));
  json.value("max-score", std::to_string(20 * tests.size()));
  json.open("tests", '[');
  for (const PlatformTest& test : tests) {
    json.open("", '{');
    json.value("test-name", json_string(test.name));
    json.value("passed", json_flag(test.passed));
    json.value("score", std::to_string(test.points));
    json.value("max-score", "20");
    json.value("output", json_string(test.output()));
    json.close('}');
  }
  json.close(']');
  json.close('}');
  return json.text();
}

std::optional<std::string> classroom50_student(const PlatformPlace& place) {
  std::string owner = value_of(place.environment, "USERNAME", "OWNER");
  if (owner.empty()) return std::nullopt;
  return owner;
}

std::expected<std::string, std::string> write_classroom50(const PlatformPlace& place, const PlatformReport& report) {
  const std::filesystem::path result = place.root / "result.json";
  const std::filesystem::path release = place.root / "release-body.md";
  // A student's checkout may hold files of those names: they are never the grading's.
  std::error_code error;
  for (const auto& file : {result, release}) std::filesystem::remove(file, error);
  if (report.failure) {
    std::fputs(platform_feedback(report).c_str(), stdout);
    return std::string();
  }
  const auto submission = classroom50_submission(place.environment, utc_text(std::chrono::system_clock::now()));
  if (!submission) return std::unexpected(submission.error());
  if (auto written = write_whole(release, platform_feedback(report)); !written) return std::unexpected(written.error());
  if (auto written = write_whole(result, classroom50_results(report, *submission)); !written) return std::unexpected(written.error());
  return result.string();
}

}  // namespace grade
