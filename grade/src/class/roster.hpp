#pragma once
// The class's roster: who the students are for the learning-management system, by the name of
// each one's submission.

#include "run/runner.hpp"
#include "run/student.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

struct RosterRow {
  std::string name;  // the submission's name
  Student student;
};

struct Roster {
  std::vector<RosterRow> rows;  // in the file's order
};

// parse_roster: the roster of a CSV text whose header names the column name and any of
// roster_columns (in any order and case; other columns are passed over). Fails with the line and
// what is wrong: no header, no name column, an empty or repeated name.
std::expected<Roster, std::string> parse_roster(std::string_view text);

// read_roster: parse_roster of the file at path. Fails with the path and what is wrong.
std::expected<Roster, std::string> read_roster(const std::filesystem::path& path);

// apply_roster: results, each with its student (on_roster false when no row names it), then a
// row "not submitted" for each roster row that names no result and that belongs (the shard's
// own), scored 0 when missing_as_zero and otherwise with an empty score.
std::vector<SubmissionResult> apply_roster(std::vector<SubmissionResult> results, const Roster& roster,
                                           const std::function<bool(std::string_view)>& belongs, bool missing_as_zero);

// columns_of: the indices into roster_columns of the columns the roster has.
std::vector<std::size_t> columns_of(const Roster& roster);

// not_on_roster: the names of the results that no roster row names, for one line of warning.
std::vector<std::string> not_on_roster(const std::vector<SubmissionResult>& results);

}  // namespace grade
