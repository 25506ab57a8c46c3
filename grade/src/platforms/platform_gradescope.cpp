// Gradescope's results.json, as its autograder documentation lays it out: the score, the time, the feedback as
// Markdown and one test per rubric item with the visibility the instructor chose. The platform's
// own output of run_autograder stays hidden: what the student sees is in this file.

#include "gradebook/gradebook.hpp"
#include "platforms/platform.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace grade {

std::string gradescope_results(const PlatformReport& report) {
  using Json = nlohmann::ordered_json;
  const std::vector<PlatformTest> tests = platform_tests(report);
  const int score = platform_score(tests);
  Json results = {
      {"score", score},
      {"execution_time", static_cast<long>(std::lround(report.seconds))},
      {"output", platform_feedback(report)},
      {"output_format", "md"},
      {"stdout_visibility", "hidden"},
      {"tests", Json::array()},
  };
  const std::string visibility(visibility_name(report.visibility));
  for (const PlatformTest& test : tests) {
    results["tests"].push_back({{"name", test.name},
                                {"score", test.points},
                                {"max_score", 20},
                                {"status", test.passed ? "passed" : "failed"},
                                {"output", test.output()},
                                {"output_format", "text"},
                                {"visibility", visibility}});
  }
  if (report.failure) {
    // Without a test the page would show no reason for its 0; this one names the failure.
    results["tests"].push_back({{"name", "Grading"},
                                {"score", 0},
                                {"max_score", 100},
                                {"status", "failed"},
                                {"output", "grading failed: " + *report.failure},
                                {"output_format", "text"},
                                {"visibility", visibility}});
  }
  return results.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace grade
