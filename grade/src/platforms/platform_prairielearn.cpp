// PrairieLearn's results.json for external grading: a score in [0, 1], a message, the feedback as
// output (plain text: PrairieLearn shows it preformatted, as it is) and one test per rubric item;
// a submission that cannot be graded at all is not gradable, with its format errors, so that it costs the student no attempt. The file stays under the size
// PrairieLearn reads.

#include "files/out_folder.hpp"
#include "gradebook/gradebook.hpp"
#include "platforms/platform.hpp"
#include "text/json_writer.hpp"

namespace grade {
namespace {

// cut: text made shorter by about excess bytes, with a note that says so, on a character's edge.
std::string cut(const std::string& text, std::size_t excess) {
  const std::string note = "\n\n(the rest, " + std::to_string(excess) + " bytes and more, left out to keep the result small)";
  std::size_t keep = text.size() > excess + note.size() ? text.size() - excess - note.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep) + note;
}

// The results with output as their feedback.
std::string results_with(const PlatformReport& report, const std::string& output) {
  JsonWriter json;
  json.open("", '{');
  const auto format_error = not_gradable(report);
  if (report.failure || format_error) {
    const std::string why = report.failure ? "grading failed: " + *report.failure : *format_error;
    json.value("gradable", "false");
    json.value("message", json_string(why));
    json.texts("format_errors", {why});
    json.value("output", json_string(output));
  } else {
    const std::vector<PlatformTest> tests = platform_tests(report);
    const Summary summary = summarize(*report.result);
    json.value("gradable", "true");
    json.value("score", json_decimal(platform_score(tests) / 100.0));
    json.value("message", json_string(summary.reason.empty() ? std::string("Every rubric item passed.") : summary.reason));
    json.value("output", json_string(output));
    json.open("tests", '[');
    for (const PlatformTest& test : tests) {
      json.open("", '{');
      json.value("name", json_string(test.name));
      json.value("points", std::to_string(test.points));
      json.value("max_points", "20");
      json.value("message", json_string(test.reason));
      json.value("output", json_string(test.hint));
      json.close('}');
    }
    json.close(']');
  }
  json.close('}');
  return json.text();
}

}  // namespace

std::string prairielearn_results(const PlatformReport& report) {
  const std::string output = platform_feedback(report, TextForm::plain);
  std::string text = results_with(report, output);
  // The feedback holds the client's output and the server's lines: it alone can grow that big.
  if (text.size() >= prairielearn_size_limit) text = results_with(report, cut(output, text.size() - prairielearn_size_limit + 1024));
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
