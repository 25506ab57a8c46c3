#pragma once
// The gradebook as learning-management systems import grades: one CSV file each, one row per
// student of the roster, the score in the assignment's column.

#include "options/options.hpp"
#include "run/runner.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

// export_file_name: canvas.csv, moodle.csv, blackboard.csv.
std::string export_file_name(Export format);

// check_export: whether rows of these roster columns (indices into roster_columns) let the LMS
// find each student. Fails naming the columns it needs: Canvas one of id, sis_id, login; Moodle
// email, sis_id or id; Blackboard login.
std::expected<void, std::string> check_export(Export format, std::span<const std::size_t> columns);

// export_csv: the file for the LMS: a header, then one row per result whose student is on the
// roster, its score empty when it has none.
//   canvas:     Student, ID, SIS User ID, SIS Login ID, Section, then assignment
//   moodle:     email and idnumber (sis_id, else id) as the roster has them, assignment, feedback
//   blackboard: Username, assignment; every cell quoted, as Blackboard's upload wants
std::string export_csv(Export format, std::span<const SubmissionResult> results, std::string_view assignment);

// write_exports writes each format's file into folder, each replaced whole. Fails with the file
// and the reason.
std::expected<void, std::string> write_exports(const std::filesystem::path& folder, std::span<const Export> formats,
                                               std::span<const SubmissionResult> results, std::string_view assignment);

}  // namespace grade
