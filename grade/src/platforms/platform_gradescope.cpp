// Gradescope's results.json, as its autograder documentation lays it out: the score, the time, the feedback as
// Markdown and one test per rubric item with the visibility the instructor chose. The platform's
// own output of run_autograder stays hidden: what the student sees is in this file. A grading
// that failed writes no results.json: Gradescope then reports that the autograder failed to
// execute correctly and records no score, and run_autograder's output, which it keeps for the
// instructor, says why.

#include "files/out_folder.hpp"
#include "gradebook/gradebook.hpp"
#include "platforms/platform.hpp"
#include "text/json_writer.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

namespace grade {

std::string gradescope_results(const PlatformReport& report) {
  const std::vector<PlatformTest> tests = platform_tests(report);
  JsonWriter json;
  json.open("", '{');
  json.value("score", std::to_string(platform_score(tests)));
  json.value("execution_time", std::to_string(std::lround(report.seconds)));
  json.value("output", json_string(platform_feedback(report)));
  json.value("output_format", json_string("md"));
  json.value("stdout_visibility", json_string("hidden"));
  json.open("tests", '[');
  const std::string visibility = json_string(visibility_name(report.visibility));
  for (const PlatformTest& test : tests) {
    json.open("", '{');
    json.value("name", json_string(test.name));
    json.value("score", std::to_string(test.points));
    json.value("max_score", "20");
    json.value("status", json_string(test.passed ? "passed" : "failed"));
    json.value("output", json_string(test.output()));
    json.value("output_format", json_string("text"));
    json.value("visibility", visibility);
    json.close('}');
  }
  json.close(']');
  json.close('}');
  return json.text();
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
