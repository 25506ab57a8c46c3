#include "text/csv.hpp"

#include "text/text.hpp"

#include <cstdint>

namespace grade {

namespace {

// A piece of a cell a spreadsheet may take apart: after a semicolon (the separator where a comma
// is the decimal mark) or a tab, spaces perhaps trimmed.
constexpr std::string_view splits = ";\t";
constexpr std::string_view formula_starts = "=+-@";

// cell with a ' before every piece that would begin a formula.
std::string without_formulas(const std::string& cell) {
  std::string out;
  bool piece_starts = true;
  for (const char c : cell) {
    if (piece_starts && formula_starts.find(c) != std::string_view::npos) out += '\'';
    out += c;
    if (splits.find(c) != std::string_view::npos) {
      piece_starts = true;
    } else if (c != ' ') {
      piece_starts = false;
    }
  }
  return out;
}

}  // namespace

std::string csv_cell(std::string_view text, bool quote_always) {
  // A tab, line feed or carriage return is the cell's own; every other control would act on the
  // terminal or the page that shows the file.
  std::string cell = visible_text(text, "\t\n\r");
  if (!cell.empty() && (cell.front() == '\t' || cell.front() == '\r')) cell.insert(0, 1, '\'');
  cell = without_formulas(cell);
  if (!quote_always && cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csv_row(std::span<const std::string> cells, bool quote_always) {
  std::string row;
  for (std::size_t i = 0; i < cells.size(); ++i) row += (i ? "," : "") + csv_cell(cells[i], quote_always);
  return row + "\r\n";
}

std::expected<std::vector<std::vector<std::string>>, std::string> parse_csv(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  std::size_t line = 1;
  std::size_t quote_line = 0;
  bool quoted = false;  // inside a quoted cell
  bool was_quoted = false;
  const auto end_row = [&] {
    row.push_back(std::move(cell));
    cell.clear();
    was_quoted = false;
    if (row.size() > 1 || !row.front().empty()) rows.push_back(std::move(row));
    row.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        if (c == '\n') ++line;
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      if (!cell.empty() || was_quoted) return std::unexpected("line " + std::to_string(line) + ": a quote inside a cell that does not start with one");
      quoted = was_quoted = true;
      quote_line = line;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      was_quoted = false;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
      ++line;
    } else {
      if (was_quoted) return std::unexpected("line " + std::to_string(line) + ": text after a quoted cell's closing quote");
      cell += c;
    }
  }
  if (quoted) return std::unexpected("line " + std::to_string(quote_line) + ": a quoted cell is not closed");
  if (!cell.empty() || !row.empty() || was_quoted) end_row();
  return rows;
}

}  // namespace grade
