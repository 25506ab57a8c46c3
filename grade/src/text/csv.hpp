#pragma once
// CSV as spreadsheets and learning-management systems read it: RFC 4180, UTF-8, and no cell that
// a spreadsheet would take for a formula.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

// csv_cell: text as one cell: valid UTF-8 with its controls but tab and line breaks shown as
// visible_text shows them; a ' before =, +, -, @ where the cell or a piece of it a spreadsheet
// may split off (after a ; or a tab, spaces skipped) begins, and before a leading tab or
// carriage return, so that no spreadsheet runs what a student wrote; quoted when it holds a
// comma, a quote or a line break, or always when quote_always.
std::string csv_cell(std::string_view text, bool quote_always = false);

// csv_row: the cells, each made by csv_cell, joined by commas and ended by CR LF.
std::string csv_row(std::span<const std::string> cells, bool quote_always = false);

// parse_csv: the rows of a CSV text (RFC 4180; LF alone also ends a row; a UTF-8 byte-order mark
// is skipped; blank lines are skipped). Fails with the line where a quoted cell is not closed or
// a quote stands inside an unquoted cell.
std::expected<std::vector<std::vector<std::string>>, std::string> parse_csv(std::string_view text);

}  // namespace grade
