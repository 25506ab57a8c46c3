// Gradescope's results.json, as its autograder documentation lays it out: the score, the time, the feedback as
// Markdown and one test per rubric item with the visibility the instructor chose. The platform's
// own output of run_autograder stays hidden: what the student sees is in this file. A grading
// that failed writes no results.json: Gradescope then reports that the autograder failed to
// execute correctly and records no score, and run_autograder's output, which it keeps for the
// instructor, says why.

#include "files/out_folder.hpp"
#include "gradebook/gradebook.hpp"
#include "platforms/platform.hpp"

#include <cmath>
#include <fstream>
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
  return results.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// submission_metadata.json names the submitters (several for a group), each with a name.
std::optional<std::string> gradescope_student(const PlatformPlace& place) {
  std::ifstream file(place.root / "submission_metadata.json", std::ios::binary);
  const auto metadata = nlohmann::json::parse(file, nullptr, false);
  if (metadata.is_discarded() || !metadata.contains("users") || !metadata["users"].is_array()) return std::nullopt;
  std::string names;
  for (const auto& user : metadata["users"]) {
    if (!user.is_object() || !user.contains("name") || !user["name"].is_string()) continue;
    const std::string name = user["name"].get<std::string>();
    if (!name.empty()) names += (names.empty() ? "" : ", ") + name;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::expected<std::string, std::string> write_gradescope(const PlatformPlace& place, const PlatformReport& report) {
  const std::filesystem::path folder = place.root / "results";
  const std::filesystem::path file = folder / "results.json";
  std::error_code error;
  if (report.failure) {
    // An earlier file would be read as this grading's.
    std::filesystem::remove(file, error);
    if (error) return std::unexpected("cannot remove " + file.string() + ": " + error.message());
    std::fputs(platform_feedback(report).c_str(), stdout);
    return std::string();
  }
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("cannot make the folder " + folder.string() + ": " + error.message());
  if (auto written = write_whole(file, gradescope_results(report)); !written) return std::unexpected(written.error());
  return file.string();
}

}  // namespace grade
