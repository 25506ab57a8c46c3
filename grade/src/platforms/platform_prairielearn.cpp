// PrairieLearn's results.json for external grading: a score in [0, 1], a message, the feedback as
// output (plain text: PrairieLearn shows it preformatted, as it is) and one test per rubric item; a submission that cannot be graded at all is not gradable,
// with its format errors, so that it costs the student no attempt. The file stays under the size
// PrairieLearn reads.

#include "files/out_folder.hpp"
#include "gradebook/gradebook.hpp"
#include "platforms/platform.hpp"

#include <nlohmann/json.hpp>

namespace grade {
namespace {

using Json = nlohmann::ordered_json;

std::string dumped(const Json& json) { return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

// cut: text made shorter by about excess bytes, with a note that says so, on a character's edge.
std::string cut(const std::string& text, std::size_t excess) {
  const std::string note = "\n\n(the rest, " + std::to_string(excess) + " bytes and more, left out to keep the result small)";
  std::size_t keep = text.size() > excess + note.size() ? text.size() - excess - note.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep) + note;
}

}  // namespace

std::string prairielearn_results(const PlatformReport& report) {
  Json results;
  const auto format_error = not_gradable(report);
  if (report.failure || format_error) {
    const std::string why = report.failure ? "grading failed: " + *report.failure : *format_error;
    results = {{"gradable", false}, {"message", why}, {"format_errors", Json::array({why})}, {"output", platform_feedback(report, TextForm::plain)}};
  } else {
    const std::vector<PlatformTest> tests = platform_tests(report);
    const int points = platform_score(tests);
    const Summary summary = summarize(*report.result);
    results = {
        {"gradable", true},
        {"score", points / 100.0},
        {"message", summary.reason.empty() ? std::string("Every rubric item passed.") : summary.reason},
        {"output", platform_feedback(report, TextForm::plain)},
        {"tests", Json::array()},
    };
    for (const PlatformTest& test : tests) {
      results["tests"].push_back(
          {{"name", test.name}, {"points", test.points}, {"max_points", 20}, {"message", test.reason}, {"output", test.hint}});
    }
  }
  std::string text = dumped(results);
  if (text.size() >= prairielearn_size_limit) {
    // The feedback holds the client's output and the server's lines: it alone can grow that big.
    const std::string output = results["output"].get<std::string>();
    results["output"] = cut(output, text.size() - prairielearn_size_limit + 1024);
    text = dumped(results);
  }
  return text;
}

std::expected<std::string, std::string> write_prairielearn(const PlatformPlace& place, const PlatformReport& report) {
  const std::filesystem::path folder = place.root / "results";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("cannot make the folder " + folder.string() + ": " + error.message());
  if (auto written = write_whole(folder / "results.json", prairielearn_results(report)); !written) {
    return std::unexpected(written.error());
  }
  return (folder / "results.json").string();
}

}  // namespace grade
