#include "platforms/platform.hpp"
#include "text/text.hpp"

#include "gradebook/gradebook.hpp"
#include "files/out_folder.hpp"

#include <fstream>

namespace grade {

std::string PlatformTest::output() const {
  if (hint.empty()) return reason;
  return reason + (reason.empty() ? "" : "\n\n") + "Hint: " + hint;
}

std::vector<PlatformTest> platform_tests(const PlatformReport& report) {
  std::vector<PlatformTest> tests;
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

int platform_score(const std::vector<PlatformTest>& tests) {
  int score = 0;
  for (const PlatformTest& test : tests) score += test.points;
  return score;
}

std::optional<std::string> not_gradable(const PlatformReport& report) {
  if (report.failure || !report.result || !report.result->submission.problem) return std::nullopt;
  return report.result->submission.problem_for_student.value_or(*report.result->submission.problem);
}

std::string platform_feedback(const PlatformReport& report) {
  std::string text;
  if (report.failure) {
    text = "# Grading failed\n\nYour submission could not be graded, through no fault of its own: " + *report.failure +
           ".\n\nNo score was given for it; your instructor can grade it again.\n";
  } else if (report.result) {
    text = feedback_markdown(*report.result, {report.student_name, !not_gradable(report)});
  }
  return text;
}

std::filesystem::path platform_default_root(Platform platform) {
  switch (platform) {
    case Platform::gradescope: return "/autograder";
    case Platform::prairielearn: return "/grade";
    case Platform::github: return ".";
  }
  return ".";
}

std::filesystem::path platform_submission_folder(Platform platform, const std::filesystem::path& root) {
  switch (platform) {
    case Platform::gradescope: return root / "submission";
    case Platform::prairielearn: return root / "student";
    case Platform::github: return root;
  }
  return root;
}


namespace {

std::expected<void, std::string> append_to(const char* path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file << text;
  file.close();
  if (!file) return std::unexpected("cannot append to " + std::string(path));
  return {};
}

}  // namespace

std::expected<std::string, std::string> write_platform_result(Platform platform, const std::filesystem::path& root,
                                                              const PlatformReport& report,
                                                              const EnvironmentReader& environment) {
  if (platform == Platform::github) {
    std::string where;
    if (const char* output = environment("GITHUB_OUTPUT"); output != nullptr && *output != '\0') {
      if (auto appended = append_to(output, "result=" + base64(github_results(report)) + "\n"); !appended) {
        return std::unexpected(appended.error());
      }
      where = output;
    }
    if (const char* summary = environment("GITHUB_STEP_SUMMARY"); summary != nullptr && *summary != '\0') {
      if (auto appended = append_to(summary, platform_feedback(report) + "\n"); !appended) return std::unexpected(appended.error());
    }
    return where;
  }
  const std::filesystem::path folder = root / "results";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("cannot make the folder " + folder.string() + ": " + error.message());
  const std::string text = platform == Platform::gradescope ? gradescope_results(report) : prairielearn_results(report);
  if (auto written = write_whole(folder / "results.json", text); !written) return std::unexpected(written.error());
  return (folder / "results.json").string();
}

}  // namespace grade
