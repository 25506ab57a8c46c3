/*
 * Reads a class roster from CSV and joins it to graded results by submission name. read_roster
 * loads the file and hands its text to parse_roster, and apply_roster then attaches a student to
 * each result and appends rows for students without one. A column that the header lacks leaves its
 * field unset, while an empty cell sets it to an empty string; columns_of and apply_roster rely on
 * that difference. Since parse_roster sets the same fields in each row, they look at the first row
 * alone to learn the columns.
 */
#include "class/roster.hpp"

#include "system/os_error.hpp"

#include "text/csv.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

namespace grade {
namespace {

// Trims outer whitespace and lowers the case, so " SIS_ID " matches sis_id. The casts to unsigned
// char are needed because isspace and tolower are undefined for negative char values, which bytes
// above 127 can be.
std::string header_key(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string key;
  for (const char c : text) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

std::expected<Roster, std::string> parse_roster(std::string_view text) {
  const auto rows = parse_csv(text);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(std::string("it has no header line"));
  const std::vector<std::string>& header = rows->front();
  std::optional<std::size_t> name_column;
  std::array<std::optional<std::size_t>, roster_columns.size()> columns;
  // A later match overwrites an earlier one, so with a repeated column the last counts: for
  // name,email,email the email is read from index 2.
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string key = header_key(header[i]);
    if (key == "name") name_column = i;
    for (std::size_t c = 0; c < roster_columns.size(); ++c) {
      if (key == roster_columns[c]) columns[c] = i;
    }
  }
  if (!name_column) {
    return std::unexpected(std::string("line 1: the header has no column name (the submission's name), beside any of id, "
                                       "sis_id, login, email, section"));
  }
  Roster roster;
  std::map<std::string, std::size_t> lines;  // of each name
  for (std::size_t r = 1; r < rows->size(); ++r) {
    const std::vector<std::string>& row = (*rows)[r];
    // Rows count from 1 with the header as row 1, so the first student is row 2.
    const std::string where = "row " + std::to_string(r + 1);
    // A row shorter than the header reads as empty cells at its end. It is refused only when the
    // name is among the cells it lacks.
    const auto cell = [&](std::size_t i) { return i < row.size() ? row[i] : std::string(); };
    RosterRow entry;
    entry.name = cell(*name_column);
    if (entry.name.empty()) return std::unexpected(where + ": the name is empty");
    // emplace leaves an existing entry alone, so at still points to the row that used the name
    // first, and the message can give both rows.
    if (const auto [at, added] = lines.emplace(entry.name, r + 1); !added) {
      return std::unexpected(where + ": the name " + entry.name + " is on row " + std::to_string(at->second) + " already");
    }
    for (std::size_t c = 0; c < roster_columns.size(); ++c) {
      // Set even when the cell is empty, which marks the column as present in the roster.
      if (columns[c]) entry.student.fields[c] = cell(*columns[c]);
    }
    roster.rows.push_back(std::move(entry));
  }
  return roster;
}

std::expected<Roster, std::string> read_roster(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // A file that did not open leaves the stream failed. An empty one does not, and goes on to
  // parse_roster.
  if (!file) return std::unexpected("cannot read the roster " + path.string() + ": " + sys::os_error_text(errno));
  auto roster = parse_roster(text.str());
  if (!roster) return std::unexpected("the roster " + path.string() + ", " + roster.error());
  return roster;
}

std::vector<SubmissionResult> apply_roster(std::vector<SubmissionResult> results, const Roster& roster,
                                           const std::function<bool(std::string_view)>& belongs, bool missing_as_zero) {
  // Stands in for the student of a result that no row names. It gets an empty string in each
  // column the roster has, so such results show the same columns as the others.
  Student absent;
  if (!roster.rows.empty()) {
    for (std::size_t c = 0; c < roster_columns.size(); ++c) {
      if (roster.rows.front().student.fields[c]) absent.fields[c] = "";
    }
  }
  absent.on_roster = false;
  // The keys and pointers refer into roster.rows, which must not change while the map is in use.
  std::map<std::string_view, const RosterRow*> by_name;
  for (const RosterRow& row : roster.rows) by_name.emplace(row.name, &row);
  std::vector<bool> named(roster.rows.size(), false);
  for (SubmissionResult& result : results) {
    const auto found = by_name.find(result.submission.name);
    if (found == by_name.end()) {
      result.student = absent;
      continue;
    }
    result.student = found->second->student;
    // Subtracting the start of the array turns the row's pointer into its index: a match on the
    // fourth row marks named[3].
    named[static_cast<std::size_t>(found->second - roster.rows.data())] = true;
  }
  for (std::size_t i = 0; i < roster.rows.size(); ++i) {
    // belongs is asked only about rows that no result matched. Without it, each shard would report
    // the other shards' students as not submitted.
    if (named[i] || !belongs(roster.rows[i].name)) continue;
    SubmissionResult missing;
    missing.submission.name = roster.rows[i].name;
    missing.submission.missing = true;
    missing.ungraded = Ungraded::not_submitted;
    missing.scored = missing_as_zero;
    missing.student = roster.rows[i].student;
    results.push_back(std::move(missing));
  }
  return results;
}

std::vector<std::size_t> columns_of(const Roster& roster) {
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < roster_columns.size(); ++c) {
    // A roster with a header but no students has no first row to look at, so it yields no columns.
    if (!roster.rows.empty() && roster.rows.front().student.fields[c]) columns.push_back(c);
  }
  return columns;
}

std::vector<std::string> not_on_roster(const std::vector<SubmissionResult>& results) {
  std::vector<std::string> names;
  for (const SubmissionResult& result : results) {
    // A result without any student is passed over, as no roster was applied to it.
    if (result.student && !result.student->on_roster) names.push_back(result.submission.name);
  }
  return names;
}

}  // namespace grade
