// GitHub Classroom's grading reporter reads, from a step's output named result, the Base64 of a
// JSON report: pass when every item passed, fail otherwise, error when grading itself failed; one
// test per rubric item with its score and, as its message, the reason and hint.

#include "platforms/platform.hpp"

#include <cmath>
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

}  // namespace grade
