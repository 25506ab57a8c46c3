/*
 * Renders graded submissions as CSV and JSON text, and writes the class's folder with a pair of
 * feedback files for each submission. The renderers take the results, their summaries and, for the
 * CSV, the feedback file names as parallel sequences: index i must mean the same submission in
 * each. write_gradebook works summaries and names out once and hands them to the renderers, so
 * that its files agree; gradebook_csv and gradebook_json work out their own for a caller who wants
 * text alone. JSON goes through one JsonWriter in document order, and each function closes what it
 * opens.
 */
#include "gradebook/gradebook.hpp"

#include "files/out_folder.hpp"
#include "gradebook/hints.hpp"
#include "gradebook/reasons.hpp"
#include "gradebook/writers.hpp"
#include "system/signal_name.hpp"
#include "text/csv.hpp"
#include "text/json_writer.hpp"
#include "text/text.hpp"

#include <cstdio>

namespace grade {
namespace {

// Serves both the folder that write_gradebook creates and the paths in the CSV's feedback column,
// which must agree.
constexpr std::string_view feedback_folder = "feedback";

// Every cell through csv_cell: a student's name or output must not be a spreadsheet's formula.
std::string csv_field(std::string_view text) { return csv_cell(text); }

// An item is passed or lost as a whole, so it has 20 points or 0. The reader takes any points
// above 0 as passed, so a lost item has to stay at 0.
void json_items(JsonWriter& json, const SubmissionResult& result, const Connection& connection) {
  const auto reasons = item_reasons(result, connection);
  json.open("items", '[');
  for (std::size_t i = 0; i < connection.items.size(); ++i) {
    const ReportedItem& item = connection.items[i];
    json.open("", '{');
    json.value("name", json_string(item.name));
    json.value("points", item.passed ? "20" : "0");
    // reasons is matched to the items by index. Where it is shorter than the items, a lost item
    // beyond its end is written without a reason.
    if (!item.passed && i < reasons.size()) json.value("reason", json_string(reasons[i]));
    json.close('}');
  }
  json.close(']');
}

// The object is opened without a name because it is an element of the caller's connections array.
void json_connection(JsonWriter& json, const SubmissionResult& result, const Connection& connection) {
  json.open("", '{');
  json.value("address", json_string(connection.address));
  json.value("score", json_number(connection.score));
  json_items(json, result, connection);
  json.value("messages", std::to_string(connection.messages));
  json.value("error", json_optional(connection.error));
  // The lookup needs an error to start from. A connection without one, and an error for which no
  // hint is found, both end in the explicit null below, so the member hint is there in either
  // case.
  const auto hint = connection.error ? find_hint(*connection.error) : std::nullopt;
  if (hint) {
    json.open("hint", '{');
    json.value("cause", json_string(hint->cause));
    json.value("fix", json_string(hint->fix));
    json.close('}');
  } else {
    json.value("hint", "null");
  }
  json.open("lines", '[');
  for (const std::string& line : connection.lines) json.value("", json_string(line));
  json.close(']');
  json.value("lines_left_out", std::to_string(connection.lines_left_out));
  json.close('}');
}

// The reader refuses a gradebook without this member, and takes its started, finished and
// command_line for the list of earlier runs.
void json_run(JsonWriter& json, const RunRecord& run) {
  const GradeOptions& options = run.options;
  json.open("run", '{');
  json.value("started", json_string(run.started));
  json.value("finished", json_string(run.finished));
  json.value("interrupted_by", run.interrupted_by ? json_string(sys::signal_name(*run.interrupted_by)) : "null");
  json.value("grade_version", json_string(run.version));
  json.texts("command_line", run.command_line);
  // Holds the runs before this one only. This run's own times stay outside the list, and
  // earlier_runs in the reader appends them after it.
  json.open("earlier_runs", '[');
  for (const EarlierRun& earlier : run.earlier) {
    json.open("", '{');
    json.value("started", json_string(earlier.started));
    json.value("finished", json_string(earlier.finished));
    json.texts("command_line", earlier.command_line);
    json.close('}');
  }
  json.close(']');
  json.value("server", json_string(run.server));
  // The options become direct members of run, not an object of their own, so an option's key must
  // differ from the other keys written here.
  for (const auto& [key, value] : recorded_options(options)) {
    // A variant holds one alternative at a time, so at most one of these four tests writes the
    // value. An option of a further type would need its own line here to appear at all.
    if (const bool* flag = std::get_if<bool>(&value)) json.value(key, json_flag(*flag));
    if (const auto* number = std::get_if<std::size_t>(&value)) json.value(key, std::to_string(*number));
    if (const auto* text = std::get_if<std::string>(&value)) json.value(key, json_string(*text));
    if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) json.texts(key, *texts);
  }
  json.value("limits", json_string(run.limits));
  // Only a class graded in a container's own sandbox has it: other gradebooks are as they were.
  if (!run.guarantees.empty()) json.value("sandbox_guarantees", json_string(run.guarantees));
  json.close('}');
}

// The header and the rows are put together separately, so a column added to one must be added at
// the same place in the other.
std::string csv_of(std::span<const SubmissionResult> results, std::span<const Summary> summaries,
                   std::span<const std::string> feedback) {
  // Chosen over the whole class: one student with a column is enough to give it to every row. The
  // same index list drives header and rows, which keeps them aligned.
  const std::vector<std::size_t> student_columns = roster_columns_of(results);
  std::string csv = "name";
  for (const std::size_t c : student_columns) csv += "," + std::string(roster_columns[c]);
  csv += ",score";
  for (std::string_view header : connection::rubric_item_names) csv += "," + csv_field(header);
  csv += ",connections,messages,timed out,reason,first error,hint,note,feedback,graded at\r\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SubmissionResult& result = results[i];
    const Summary& summary = summaries[i];
    csv += csv_field(result.submission.name);
    // A submission without a student, or a student without this field, still gets an empty cell;
    // leaving it out would shift the row's later cells one column to the left.
    for (const std::size_t c : student_columns) csv += "," + csv_field(result.student ? result.student->fields[c].value_or("") : "");
    // An unscored submission gets empty cells, not zeros: a score of 0 adds ",0" here, no score
    // adds just ",".
    csv += "," + (summary.scored ? std::to_string(summary.score) : "");
    for (const int points : summary.points) csv += "," + (summary.scored ? std::to_string(points) : "");
    // The feedback cell is a path relative to the folder that holds grades.csv: the file name
    // "ann" gives feedback/ann.md.
    csv += "," + std::to_string(summary.connections) + "," + std::to_string(summary.messages) + "," +
           (summary.timed_out ? "yes" : "no") + "," + csv_field(summary.reason) + "," + csv_field(summary.first_error) + "," +
           csv_field(summary.hint) + "," + csv_field(summary.note) + "," +
           csv_field(std::string(feedback_folder) + "/" + feedback[i] + ".md") + "," + result.graded_at + "\r\n";
  }
  return csv;
}

// Member names and kinds here are a contract with the reader. The summary's messages, first_error,
// hint, reason and note are for other users of the file: the reader does not load them.
std::string json_of(std::span<const SubmissionResult> results, std::span<const Summary> summaries, const RunRecord& run) {
  JsonWriter json;
  json.open("", '{');
  json_run(json, run);
  json.open("submissions", '[');
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SubmissionResult& result = results[i];
    const Summary& summary = summaries[i];
    json.open("", '{');
    json.value("name", json_string(result.submission.name));
    // Left out, not null, when there is no student, and likewise for each field the student lacks.
    // The reader asks whether the member exists and then fails on a null.
    if (result.student) {
      json.open("student", '{');
      json.value("on_roster", result.student->on_roster ? "true" : "false");
      for (std::size_t c = 0; c < roster_columns.size(); ++c) {
        if (result.student->fields[c]) json.value(roster_columns[c], json_string(*result.student->fields[c]));
      }
      json.close('}');
    }
    json.value("folder", json_string(result.submission.folder.string()));
    json.value("started_with", json_string(result.submission.start_text));
    json.value("start_note", json_optional(result.submission.start_note));
    json.value("not_run", json_optional(result.not_run));
    json.value("not_run_for_student", json_optional(result.not_run_for_student));
    // The reader compares this text word for word with ungraded_text to find the kind again.
    json.value("not_graded", json_optional(result.ungraded ? std::optional(std::string(ungraded_text(*result.ungraded))) : std::nullopt));
    json.value("graded_at", result.graded_at.empty() ? "null" : json_string(result.graded_at));
    json.value("sandboxed", result.sandboxed ? "true" : "false");
    // null keeps a submission without a score apart from one that scored 0; the reader sets its
    // scored flag from that difference.
    json.value("score", summary.scored ? std::to_string(summary.score) : "null");
    json.value("scored_connection", json_number(result.scored_connection));
    // Only a client that connected many times has connections left out of the gradebook.
    if (result.connections_left_out) json.value("connections_left_out", std::to_string(result.connections_left_out));
    json.value("messages", std::to_string(summary.messages));
    json.value("first_error", json_string(summary.first_error));
    json.value("hint", json_string(summary.hint));
    json.value("reason", json_string(summary.reason));
    json.value("note", json_string(summary.note));
    json.open("client", '{');
    json.value("started", result.client.started ? "true" : "false");
    json.value("exit_status", json_number(result.client.exit.code));
    // Stored by name, since a signal's number can differ between platforms. The reader searches
    // for the number that has this name.
    json.value("signal", json_optional(result.client.exit.signal ? std::optional(sys::signal_name(*result.client.exit.signal)) : std::nullopt));
    json.value("timed_out", result.client.timed_out ? "true" : "false");
    json.value("time_limit_seconds", std::to_string(result.client.time_limit_seconds));
    json.value("wall_seconds", seconds_text(result.client.wall_seconds));
    // head is the text that was kept and total a count of its own, so both are written; the reader
    // finds the count under the stream's name plus "_bytes".
    json.value("stdout", json_string(result.client.out.head));
    json.value("stdout_bytes", std::to_string(result.client.out.total));
    json.value("stderr", json_string(result.client.err.head));
    json.value("stderr_bytes", std::to_string(result.client.err.total));
    json.close('}');
    json.open("connections", '[');
    for (const Connection& connection : result.connections) json_connection(json, result, connection);
    json.close(']');
    json.open("server_lines", '[');
    for (const std::string& line : result.server_lines) json.value("", json_string(line));
    json.close(']');
    json.close('}');
  }
  json.close(']');
  json.close('}');
  return json.text();
}

}  // namespace

// Rounds to three decimals: 1.23456 gives "1.235". snprintf writes no more than the buffer's size,
// its ending zero included.
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

std::string gradebook_csv(std::span<const SubmissionResult> results) {
  return csv_of(results, summaries_of(results), feedback_file_names(results));
}

std::string gradebook_json(std::span<const SubmissionResult> results, const RunRecord& run) {
  return json_of(results, summaries_of(results), run);
}

// An error does not mean that nothing was written: the files that could be written are in place.
std::expected<void, std::string> write_gradebook(const std::filesystem::path& folder,
                                                 std::span<const SubmissionResult> results, const RunRecord& run) {
  std::error_code error;
  const std::filesystem::path feedback = folder / feedback_folder;
  // Makes folder too, as the parent of feedback, and an existing folder is no error. Only a
  // failure here ends the work before any file is written.
  std::filesystem::create_directories(feedback, error);
  if (error) return std::unexpected("cannot make the folder " + feedback.string() + ": " + error.message());
  const std::vector<Summary> summaries = summaries_of(results);
  const std::vector<std::string> names = feedback_file_names(results);
  // Every content is rendered in memory before the first write, and the files are later written in
  // the order of this list, the class's own first.
  std::vector<std::pair<std::filesystem::path, std::string>> files = {
      {folder / "grades.csv", csv_of(results, summaries, names)},
      {folder / "grades.json", json_of(results, summaries, run)},
      {folder / "report.html", report_of(results, summaries, run)},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The braces make a FeedbackTitle of the name alone, so with_score keeps its default, true.
    const FeedbackDocument document = feedback_document(results[i], summaries[i], {results[i].submission.name});
    // The names are unique among the submissions, so no student's files replace another's.
    files.emplace_back(feedback / (names[i] + ".md"), markdown_of(document));
    files.emplace_back(feedback / (names[i] + ".html"), html_of(document));
  }
  // One file that cannot be written (a name the file system refuses) costs its student alone.
  std::string failures;
  for (const auto& [path, content] : files) {
    if (auto written = write_whole(path, content); !written) failures += (failures.empty() ? "" : "; ") + visible_text(written.error());
  }
  // Comes after the last write, so that the new files' names are already in the folders, and runs
  // even when some writes failed.
  for (const std::filesystem::path& written : {feedback, folder}) {
    if (auto synced = sync_folder(written); !synced) failures += (failures.empty() ? "" : "; ") + synced.error();
  }
  if (!failures.empty()) return std::unexpected(failures);
  return {};
}

}  // namespace grade
