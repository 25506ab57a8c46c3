// GitHub Classroom's grading reporter reads, from a step's output named result, the Base64 of a
// JSON report: pass when every item passed, fail otherwise, error when grading itself failed; one
// test per rubric item with its score and, as its message, the reason and hint. The feedback goes
// to the run's log (standard output) and its summary page.

#include "platforms/platform.hpp"
#include "text/json_writer.hpp"
#include "text/text.hpp"

#include <cstdio>

namespace grade {

std::string github_results(const PlatformReport& report) {
  const std::vector<PlatformTest> tests = platform_tests(report);
  const int score = platform_score(tests);
  JsonWriter json;
  json.open("", '{');
  json.value("version", "1");
  json.value("status", json_string(report.failure ? "error" : score == 100 ? "pass" : "fail"));
  json.value("max_score", "100");
  json.open("tests", '[');
  // The five items are scored in one run: each shows that run's time.
  const std::string duration = json_decimal(report.seconds);
  const auto test_row = [&](std::string_view name, std::string_view status, int points, const std::string& message) {
    json.open("", '{');
    json.value("name", json_string(name));
    json.value("status", json_string(status));
    json.value("score", std::to_string(points));
    json.value("message", json_string(message));
    json.value("line_no", "null");
    json.value("duration", duration);
    json.close('}');
  };
  for (const PlatformTest& test : tests) test_row(test.name, test.passed ? "pass" : "fail", test.points, test.output());
  if (report.failure) test_row("Grading", "error", 0, "grading failed: " + *report.failure);
  json.close(']');
  json.close('}');
  return json.text();
}

std::expected<std::string, std::string> write_github(const PlatformPlace& place, const PlatformReport& report) {
  std::fputs(platform_feedback(report).c_str(), stdout);
  std::string where;
  if (const char* output = place.environment("GITHUB_OUTPUT"); output != nullptr && *output != '\0') {
    if (auto appended = append_to(output, "result=" + base64(github_results(report)) + "\n"); !appended) {
      return std::unexpected(appended.error());
    }
    where = output;
  }
  if (const char* summary = place.environment("GITHUB_STEP_SUMMARY"); summary != nullptr && *summary != '\0') {
    if (auto appended = append_to(summary, platform_feedback(report) + "\n"); !appended) return std::unexpected(appended.error());
  }
  return where;
}

}  // namespace grade
