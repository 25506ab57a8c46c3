#include "text/csv.hpp"

#include "protocol/text.hpp"

#include <cstdint>

namespace grade {

std::string csv_cell(std::string_view text, bool quote_always) {
  std::string cell = protocol::decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos) cell.insert(0, 1, '\'');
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
