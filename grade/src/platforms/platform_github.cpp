// GitHub Classroom's grading reporter reads, from a step's output named result, the Base64 of a
// JSON report: pass when every item passed, fail otherwise, error when grading itself failed; one
// test per rubric item with its score and, as its message, the reason and hint. The feedback goes
// to the run's log (standard output) and its summary page.

#include "platforms/platform.hpp"
#include "text/text.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace grade {

std::string github_results(const PlatformReport& report) {
  using Json = nlohmann::ordered_json;
  const std::vector<PlatformTest> tests = platform_tests(report);
  const int score = platform_score(tests);
  const std::string status = report.failure ? "error" : score == 100 ? "pass" : "fail";
  Json results = {{"version", 1}, {"status", status}, {"max_score", 100}, {"tests", Json::array()}};
  // The five items are scored in one run: each shows that run's time.
  const double duration = std::round(report.seconds * 1000) / 1000;
  for (const PlatformTest& test : tests) {
    results["tests"].push_back({{"name", test.name},
                                {"status", test.passed ? "pass" : "fail"},
                                {"score", test.points},
                                {"message", test.output()},
                                {"line_no", nullptr},
                                {"duration", duration}});
  }
  if (report.failure) {
    results["tests"].push_back({{"name", "Grading"},
                                {"status", "error"},
                                {"score", 0},
                                {"message", "grading failed: " + *report.failure},
                                {"line_no", nullptr},
                                {"duration", duration}});
  }
  return results.dump(-1, ' ', false, Json::error_handler_t::replace);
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
