/*
 * Turns graded results into the CSV files that learning-management systems import. write_exports
 * takes the formats one by one, builds each file's text with export_csv and writes it under the
 * name from export_file_name. export_csv first works out which roster columns the results carry
 * and then keeps header and rows to that same choice. write_exports does not ask check_export, so
 * a roster that lacks the identifying columns is reported only when the caller runs check_export
 * first.
 */
#include "class/exports.hpp"

#include "text/csv.hpp"
#include "gradebook/gradebook.hpp"
#include "files/out_folder.hpp"
#include "class/roster.hpp"

#include <algorithm>

namespace grade {
namespace {

// Positions in roster_columns. They must keep that array's order, or check_export and the Moodle
// cells would test the wrong column.
constexpr std::size_t id = 0, sis_id = 1, login = 2, email = 3, section = 4;

bool has(std::span<const std::size_t> columns, std::size_t column) { return std::ranges::find(columns, column) != columns.end(); }

// A result without a score gives an empty cell, not 0, so an ungraded student stays distinct from
// one who earned nothing.
std::string score_cell(const Summary& summary) { return summary.scored ? std::to_string(summary.score) : std::string(); }

}  // namespace

std::string export_file_name(Export format) { return std::string(export_name(format)) + ".csv"; }

std::expected<void, std::string> check_export(Export format, std::span<const std::size_t> columns) {
  // One column of the list is enough. For Canvas, columns {2} (login) pass, while {3, 4} (email
  // and section) fail with the message.
  const auto needs = [&](std::initializer_list<std::size_t> any, std::string_view how) -> std::expected<void, std::string> {
    if (std::ranges::any_of(any, [&](std::size_t column) { return has(columns, column); })) return {};
    return std::unexpected("--export " + std::string(export_name(format)) + " needs a roster with " + std::string(how));
  };
  switch (format) {
    case Export::canvas: return needs({id, sis_id, login}, "a column id, sis_id or login: Canvas finds students by them");
    case Export::moodle: return needs({email, sis_id, id}, "a column email, sis_id or id: Moodle maps students by email or ID number");
    case Export::blackboard: return needs({login}, "a column login: Blackboard finds students by their username");
  }
  return {};
}

std::string export_csv(Export format, std::span<const SubmissionResult> results, std::string_view assignment) {
  const std::vector<std::size_t> columns = roster_columns_of(results);
  std::vector<std::string> header;
  // Header and rows both test these two flags, so a Moodle row has as many cells as the header. A
  // roster with email and id but no sis_id gives email, idnumber, assignment, feedback.
  const bool moodle_email = has(columns, email);
  const bool moodle_idnumber = has(columns, sis_id) || has(columns, id);
  switch (format) {
    case Export::canvas: header = {"Student", "ID", "SIS User ID", "SIS Login ID", "Section", std::string(assignment)}; break;
    case Export::moodle:
      if (moodle_email) header.emplace_back("email");
      if (moodle_idnumber) header.emplace_back("idnumber");
      header.emplace_back(assignment);
      header.emplace_back("feedback");
      break;
    case Export::blackboard: header = {"Username", std::string(assignment)}; break;
  }
  const bool quote_always = format == Export::blackboard;
  std::string csv = csv_row(header, quote_always);
  for (const SubmissionResult& result : results) {
    // Results with no student attached, or whose name no roster row matched, are left out.
    if (!result.student || !result.student->on_roster) continue;
    const Student& student = *result.student;
    const Summary summary = summarize(result);
    std::vector<std::string> row;
    switch (format) {
      case Export::canvas:
        row = {result.submission.name, student.field("id"), student.field("sis_id"), student.field("login"),
               student.field("section"), score_cell(summary)};
        break;
      case Export::moodle:
        if (moodle_email) row.push_back(student.field("email"));
        // The choice between sis_id and id holds for the whole file: a student with an empty
        // sis_id gets an empty idnumber even when id is filled, so the two kinds of number never
        // mix in one column.
        if (moodle_idnumber) row.push_back(has(columns, sis_id) ? student.field("sis_id") : student.field("id"));
        row.push_back(score_cell(summary));
        // Moodle shows the feedback column to the student.
        row.push_back(summary.student_reason);
        break;
      case Export::blackboard: row = {student.field("login"), score_cell(summary)}; break;
    }
    csv += csv_row(row, quote_always);
  }
  return csv;
}

std::expected<void, std::string> write_exports(const std::filesystem::path& folder, std::span<const Export> formats,
                                               std::span<const SubmissionResult> results, std::string_view assignment) {
  for (const Export format : formats) {
    // The first failed write ends the loop. Files of the formats before it stay in the folder.
    if (auto written = write_whole(folder / export_file_name(format), export_csv(format, results, assignment)); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace grade
