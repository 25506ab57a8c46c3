/*
 * Turns the results of a grading run into three renderings: a CSV table, a JSON record and an HTML
 * report. summarize condenses one SubmissionResult into the Summary that each of the three draws
 * on, so that scores, notes and hints agree between them; JSON and HTML add details straight from
 * the result. Text passes through valid_utf8 on its way out, then through the escaping of its
 * format: csv_field, json_string or html. write_gradebook builds the three texts in memory and
 * then writes them to the folder. Nothing here changes a score or picks the scored connection;
 * both arrive decided in the result.
 */
#include "gradebook.hpp"

#include "hints.hpp"
#include "reasons.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/text.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace grade {
namespace {

// Names, error texts and client output may hold any bytes, while the three formats need valid
// UTF-8. The cast only views the same bytes as unsigned, without a copy.
std::string valid_utf8(std::string_view text) {
  return protocol::decode_utf8_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Joins a known hint to one sentence pair, "cause. Fix: fix.", for the table and the page. An
// error with no known hint gives an empty string, which callers take as no hint.
std::string hint_for(std::string_view error) {
  const auto hint = find_hint(error);
  return hint ? hint->cause + ". Fix: " + hint->fix + "." : std::string();
}

// Points into result, so it is valid only while result lives and its connections are unchanged.
// Null when no connection was scored; the index itself is not checked against the list.
const Connection* scored(const SubmissionResult& result) {
  return result.scored_connection ? &result.connections[*result.scored_connection] : nullptr;
}

// Fixed to three decimals, so 1.5 becomes "1.500"; the JSON uses it as a number and the page as
// text.
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// ---- CSV

std::string csv_field(std::string_view text) {
  // A field is quoted only if it holds a comma, a quote or a line break. Quotes inside are
  // doubled: say "hi", ok becomes "say ""hi"", ok".
  const std::string valid = valid_utf8(text);
  if (valid.find_first_of(",\"\r\n") == std::string::npos) return valid;
  std::string quoted = "\"";
  for (const char c : valid) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// ---- JSON

std::string json_string(std::string_view text) {
  // append_string is relied on to add the surrounding quotes, since callers put the result into
  // the JSON as a complete value or key.
  std::string out;
  protocol::json::append_string(out, valid_utf8(text));
  return out;
}

// A missing text becomes a bare null, which keeps it apart from an empty string, written as "".
std::string json_optional(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }
template <class Number>
std::string json_number(const std::optional<Number>& number) { return number ? std::to_string(*number) : "null"; }

// Writes JSON one member per line, so that a reader (and a diff) sees one fact per line.
class JsonWriter {
 public:
  // Opens an object or list as a member of the level around it, then starts a level of its own.
  // Each open needs a close with the matching bracket; the writer does not check the pair.
  void open(std::string_view key, char bracket) {
    start(key);
    out_ += bracket;
    firsts_.push_back(true);
  }
  // The level is popped before the indent is computed, so the bracket lines up with the line that
  // opened it and not with its members.
  void close(char bracket) {
    firsts_.pop_back();
    out_ += '\n' + std::string(2 * firsts_.size(), ' ') + bracket;
  }
  // rendered goes in untouched, so it must already be JSON: the result of json_string, a number or
  // a literal such as null. Raw text passed here would break the document.
  void value(std::string_view key, std::string_view rendered) {
    start(key);
    out_ += rendered;
  }
  std::string text() const { return out_ + "\n"; }

 private:
  // Puts what must stand before a member: a comma unless it is the level's first, a new line, two
  // spaces per open level, and the key. At depth 2 a second member thus starts with a comma, a
  // line feed and four spaces. The outermost value has no level around it and gets none of this.
  // An empty key means a list element or the outermost value.
  void start(std::string_view key) {
    if (!firsts_.empty()) {
      if (!firsts_.back()) out_ += ',';
      firsts_.back() = false;
      out_ += '\n' + std::string(2 * firsts_.size(), ' ');
    }
    if (!key.empty()) out_ += json_string(key) + ": ";
  }
  std::string out_;
  // One entry per open bracket, true until that level has its first member. Its size is the
  // nesting depth, from which the indent is computed.
  std::vector<bool> firsts_;
};

// item_reasons gives the reasons by item index, so reasons[i] belongs to items[i].
void json_items(JsonWriter& json, const SubmissionResult& result, const Connection& connection) {
  const auto reasons = item_reasons(result, connection);
  json.open("items", '[');
  for (std::size_t i = 0; i < connection.items.size(); ++i) {
    const RubricItem& item = connection.items[i];
    json.open("", '{');
    json.value("name", json_string(item.name));
    json.value("points", item.passed ? "20" : "0");
    // A passed item has no reason member at all. The index check keeps a list of reasons shorter
    // than the items from being read past its end.
    if (!item.passed && i < reasons.size()) json.value("reason", json_string(reasons[i]));
    json.close('}');
  }
  json.close(']');
}

void json_connection(JsonWriter& json, const SubmissionResult& result, const Connection& connection) {
  json.open("", '{');
  json.value("address", json_string(connection.address));
  json.value("score", json_number(connection.score));
  json_items(json, result, connection);
  json.value("messages", std::to_string(connection.messages));
  json.value("error", json_optional(connection.error));
  // Looked up from this connection's own error, so each connection carries its own hint, split
  // into cause and fix. The submission's hint member holds the joined text for the first error
  // instead.
  const auto hint = connection.error ? find_hint(*connection.error) : std::nullopt;
  if (hint) {
    json.open("hint", '{');
    json.value("cause", json_string(hint->cause));
    json.value("fix", json_string(hint->fix));
    json.close('}');
  } else {
    // Written as null and not left out, so that each connection has the same members for whoever
    // reads the file.
    json.value("hint", "null");
  }
  json.open("lines", '[');
  for (const std::string& line : connection.lines) json.value("", json_string(line));
  json.close(']');
  json.value("lines_left_out", std::to_string(connection.lines_left_out));
  json.close('}');
}

// ---- HTML

std::string html(std::string_view text) {
  // Control characters are made visible first, then the five characters with a meaning in HTML are
  // replaced. Both kinds of quote are among them, so the result can also stand inside an attribute
  // value. Going byte by byte does no harm to longer characters, whose UTF-8 bytes are all 0x80 or
  // above and match no case.
  std::string out;
  for (const char c : visible_text(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Output for a <pre>: line feeds and tabs kept, everything else made visible and escaped.
std::string html_block(std::string_view text) {
  std::string out;
  // The text is split at line feeds before html sees it, because html would turn them into visible
  // pictures. The loop also runs for start equal to the size: "a\n" gives the line "a", its line
  // feed and a last empty line, so a final line feed is kept and none is added.
  std::size_t start = 0;
  for (std::size_t end; start <= text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = html(text.substr(start, end - start));
    // html has turned each tab into the picture U+2409, three bytes in UTF-8, which is put back as
    // a real tab.
    for (std::size_t tab; (tab = line.find("\u2409")) != std::string::npos;) line.replace(tab, 3, "\t");
    out += line;
    if (end < text.size()) out += '\n';
  }
  return out;
}

// A raw string, so that the backslash in "\25B2" reaches the browser as a CSS escape. The rules
// for #class and aria-sort work together with page_script, which sets that attribute on the
// heading last clicked; a rename must be made in both and in report_html.
constexpr std::string_view page_style = R"(
body { font: 15px/1.4 system-ui, sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
#class th { cursor: pointer; background: #f0f0f0; user-select: none; }
#class th[aria-sort=ascending]::after { content: " \25B2"; }
#class th[aria-sort=descending]::after { content: " \25BC"; }
td.number { text-align: right; }
.histogram { display: flex; align-items: flex-end; gap: 6px; height: 160px; margin: 0.5em 0 0.2em; }
.histogram div { width: 56px; background: #4a78c2; color: #fff; text-align: center; font-size: 12px; }
.histogram-labels { display: flex; gap: 6px; margin-bottom: 1.5em; }
.histogram-labels span { width: 56px; text-align: center; font-size: 12px; }
.rate { display: inline-block; height: 0.8em; background: #5a9e5a; }
pre { background: #f7f7f7; padding: 0.5em; overflow-x: auto; white-space: pre-wrap; word-break: break-all; }
details { margin: 0.4em 0; }
summary { cursor: pointer; }
.problem { color: #a00; }
)";

// Sorts the class table by the heading clicked: ascending at first, descending when that column is
// already ascending. A cell's data-value is preferred to its text, and headings with data-type
// "number" compare as numbers, so that 100 does not come before 20. Appending a row that is
// already in the table moves it, so no row is doubled. The script looks up the table as soon as it
// runs, so it must stand after the table in the page. At the end it marks the body with
// data-script, which shows that it ran through.
constexpr std::string_view page_script = R"(
(function () {
  var table = document.getElementById("class");
  var headers = table.tHead.rows[0].cells;
  function key(row, column, numeric) {
    var cell = row.cells[column];
    var value = cell.getAttribute("data-value");
    if (value === null) value = cell.textContent;
    return numeric ? parseFloat(value) : value.toLowerCase();
  }
  Array.prototype.forEach.call(headers, function (header, column) {
    header.addEventListener("click", function () {
      var numeric = header.getAttribute("data-type") === "number";
      var ascending = header.getAttribute("aria-sort") !== "ascending";
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = key(a, column, numeric), y = key(b, column, numeric);
        var order = x < y ? -1 : x > y ? 1 : 0;
        return ascending ? order : -order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
      Array.prototype.forEach.call(headers, function (other) { other.removeAttribute("aria-sort"); });
      header.setAttribute("aria-sort", ascending ? "ascending" : "descending");
    });
  });
  document.body.setAttribute("data-script", "ran");
})();
)";

// Adds one folded section to page. index must be the submission's place in the results, since the
// links in the class table point to "submission-" plus that number.
void html_submission(std::string& page, const SubmissionResult& result, std::size_t index) {
  const Summary summary = summarize(result);
  page += "<section id=\"submission-" + std::to_string(index) + "\">\n<details>\n<summary><strong>" +
          html(result.submission.name) + "</strong>: " + std::to_string(summary.score) + "/100";
  if (!summary.reason.empty()) page += ": " + html(summary.reason);
  if (!summary.note.empty()) page += " (" + html(summary.note) + ")";
  page += "</summary>\n";
  page += "<p>Folder: <code>" + html(result.submission.folder.string()) + "</code>";
  if (!result.submission.start_text.empty()) page += "; started with <code>" + html(result.submission.start_text) + "</code>";
  // The time is shown only for a client that was started; otherwise there is no run to time.
  if (result.client.started) {
    page += "; ran " + seconds_text(result.client.wall_seconds) + " s";
  }
  page += ".</p>\n";
  if (result.not_run) page += "<p class=\"problem\">Not run: " + html(*result.not_run) + "</p>\n";
  if (!summary.first_error.empty()) {
    page += "<p class=\"problem\">First error: " + html(summary.first_error) + "</p>\n";
    if (!summary.hint.empty()) page += "<p>Hint: " + html(summary.hint) + "</p>\n";
  }
  for (std::size_t i = 0; i < result.connections.size(); ++i) {
    const Connection& connection = result.connections[i];
    // Headings count from 1, while scored_connection counts from 0. Comparing the optional with i
    // is false when it is empty, so without a scored connection no heading gets the mark.
    page += "<h4>Connection " + std::to_string(i + 1) + (result.scored_connection == i ? " (scored)" : "") + "</h4>\n<pre>";
    std::string lines;
    for (const std::string& line : connection.lines) lines += line + "\n";
    if (connection.lines_left_out > 0) lines += "(" + std::to_string(connection.lines_left_out) + " more lines not kept)\n";
    page += html_block(lines) + "</pre>\n";
  }
  // These are the server's lines kept with the submission and not with one of its connections; the
  // heading is dropped when there are none.
  if (!result.server_lines.empty()) {
    std::string lines;
    for (const std::string& line : result.server_lines) lines += line + "\n";
    page += "<h4>Other server lines</h4>\n<pre>" + html_block(lines) + "</pre>\n";
  }
  // head is the part of the stream that was kept and total the number of bytes there were. With
  // 5000 bytes and 4096 kept the title reads "(5000 bytes, the first 4096 shown)"; with nothing
  // cut, just the total.
  const auto output = [&](std::string_view title, const Capture& capture) {
    page += "<details><summary>" + std::string(title) + " (" + std::to_string(capture.total) + " bytes" +
            (capture.total > capture.head.size() ? ", the first " + std::to_string(capture.head.size()) + " shown" : "") +
            ")</summary>\n<pre>" + html_block(capture.head) + "</pre></details>\n";
  };
  output("Client's standard output", result.client.out);
  output("Client's standard error", result.client.err);
  page += "</details>\n</section>\n";
}

}  // namespace

std::string visible_text(std::string_view text) {
  std::string out;
  for (const char c : valid_utf8(text)) {
    // char may be signed, and then a byte of 0x80 or above would be negative and pass the test for
    // control characters below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      // U+2400 and on: the control pictures.
      out += "\xe2\x90";
      // The pictures' code points follow the control codes, so the last byte is 0x80 plus the
      // code: a tab, 0x09, gives E2 90 89, which is U+2409. Line feeds are replaced as well, so
      // the result is a single line.
      out += static_cast<char>(0x80 + byte);
    } else if (byte == 0x7f) {
      // DEL lies outside the run of codes below 0x20 and has a picture of its own, so it needs its
      // own case.
      out += "\u2421";
    } else {
      out += c;
    }
  }
  return out;
}

// The points and the message count come from the scored connection and stay 0 when there is none.
// The error and hint come from whichever connection failed first, and the notes from the run as a
// whole.
Summary summarize(const SubmissionResult& result) {
  Summary summary;
  summary.score = result.score;
  summary.connections = result.connections.size();
  summary.timed_out = result.client.timed_out;
  if (const Connection* connection = scored(result)) {
    // Bounded by both sizes: points has room for rubric_size entries, and items that a connection
    // lacks stay at 0.
    for (std::size_t i = 0; i < connection->items.size() && i < rubric_size; ++i) {
      summary.points[i] = connection->items[i].passed ? 20 : 0;
    }
    summary.messages = connection->messages;
  }
  // Takes the first connection in order that has an error, which need not be the scored one. A
  // full score can therefore stand beside a first error from an earlier attempt.
  for (const Connection& connection : result.connections) {
    if (!connection.error) continue;
    summary.first_error = *connection.error;
    summary.hint = hint_for(*connection.error);
    break;
  }
  std::vector<std::string> notes;
  if (result.not_run) notes.push_back("not run: " + *result.not_run);
  if (!result.sandboxed) notes.push_back("run without a sandbox");
  if (result.client.started && result.connections.empty()) notes.push_back("never connected");
  if (std::ranges::any_of(result.connections, [](const Connection& c) { return !c.reported(); })) {
    notes.push_back("a connection has no score report (still open when grading ended, or abandoned by the server)");
  }
  // At most one of these three is noted: a timeout goes before a signal, and a signal before an
  // exit status. A missing exit code counts as 0 here and adds no note.
  if (result.client.timed_out) {
    notes.push_back("timed out");
  } else if (result.client.exit.signal) {
    notes.push_back("killed by " + signal_name(*result.client.exit.signal));
  } else if (result.client.exit.code.value_or(0) != 0) {
    notes.push_back("exit status " + std::to_string(*result.client.exit.code));
  }
  // Notes are joined in the order found, for example "never connected; exit status 1".
  for (const std::string& note : notes) summary.note += (summary.note.empty() ? "" : "; ") + note;
  summary.reason = submission_reason(result);
  return summary;
}

// Rows end in CR LF, as the header does. The columns of the header and of the rows are written by
// separate statements, so a new column must go into both at the same place.
std::string gradebook_csv(std::span<const SubmissionResult> results) {
  std::string csv = "name,score";
  for (std::string_view header : connection::rubric_item_names) csv += "," + csv_field(header);
  csv += ",connections,messages,timed out,reason,first error,hint,note\r\n";
  for (const SubmissionResult& result : results) {
    const Summary summary = summarize(result);
    csv += csv_field(result.submission.name) + "," + std::to_string(summary.score);
    for (const int points : summary.points) csv += "," + std::to_string(points);
    csv += "," + std::to_string(summary.connections) + "," + std::to_string(summary.messages) + "," +
           (summary.timed_out ? "yes" : "no") + "," + csv_field(summary.reason) + "," + csv_field(summary.first_error) + "," +
           csv_field(summary.hint) + "," + csv_field(summary.note) + "\r\n";
  }
  return csv;
}

// rule is only recorded in the file, so that a reader knows how the score was chosen; it does not
// affect the scores written here.
std::string gradebook_json(std::span<const SubmissionResult> results, ScoreRule rule) {
  JsonWriter json;
  json.open("", '{');
  json.value("score_rule", rule == ScoreRule::best ? "\"best\"" : "\"last\"");
  json.open("submissions", '[');
  for (const SubmissionResult& result : results) {
    const Summary summary = summarize(result);
    json.open("", '{');
    json.value("name", json_string(result.submission.name));
    json.value("folder", json_string(result.submission.folder.string()));
    json.value("started_with", json_string(result.submission.start_text));
    json.value("not_run", json_optional(result.not_run));
    json.value("score", std::to_string(summary.score));
    // Counts from 0, as an index into the connections list below, or is null when no connection
    // was scored. The HTML report counts connections from 1.
    json.value("scored_connection", json_number(result.scored_connection));
    json.value("messages", std::to_string(summary.messages));
    json.value("first_error", json_string(summary.first_error));
    json.value("hint", json_string(summary.hint));
    json.value("reason", json_string(summary.reason));
    json.value("note", json_string(summary.note));
    json.open("client", '{');
    // Null when the client has no exit code; the signal below is likewise null unless a signal
    // ended it.
    json.value("exit_status", json_number(result.client.exit.code));
    json.value("signal", json_optional(result.client.exit.signal ? std::optional(signal_name(*result.client.exit.signal)) : std::nullopt));
    json.value("timed_out", result.client.timed_out ? "true" : "false");
    json.value("wall_seconds", seconds_text(result.client.wall_seconds));
    json.value("stdout", json_string(result.client.out.head));
    // The full size of the stream, which can be larger than the text above it, since that holds
    // just the part kept.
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

std::string report_html(std::span<const SubmissionResult> results) {
  std::vector<Summary> summaries;
  // Kept in the order of results, so that summaries[i] and results[i] are the same submission in
  // the tables and sections below.
  for (const SubmissionResult& result : results) summaries.push_back(summarize(result));
  const std::size_t count = results.size();
  // The policy in the head lets the page load nothing from elsewhere; only its own inline style
  // and script work. An image or a linked style sheet added later would be blocked until the
  // policy allows it.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'\">\n<title>Grades</title>\n<style>" +
      std::string(page_style) + "</style>\n</head>\n<body>\n<h1>Grades</h1>\n";
  double total = 0;
  for (const Summary& summary : summaries) total += summary.score;
  char mean[32];
  // An empty class shows a mean of 0.0, as 0 divided by 0 would print as not a number.
  std::snprintf(mean, sizeof mean, "%.1f", count ? total / static_cast<double>(count) : 0.0);
  page += "<p>" + std::to_string(count) + " submissions, mean score " + mean + ".</p>\n";

  page += "<h2>Scores</h2>\n<div class=\"histogram\">";
  std::array<std::size_t, 6> bins{};
  // One bin for each step of 20 points: 40 falls into bin 2, 95 into bin 4 and 100 into bin 5. The
  // clamp keeps an unexpected score inside the array.
  for (const Summary& summary : summaries) ++bins[std::clamp(summary.score / 20, 0, 5)];
  // At least 1, so that the division for the bar heights works with no submissions.
  const std::size_t tallest = std::max<std::size_t>(1, *std::ranges::max_element(bins));
  for (std::size_t bin = 0; bin < bins.size(); ++bin) {
    // The tallest bar is 151 px and an empty one 1 px, so that it can still be seen. With 3
    // submissions in a bin and 6 in the tallest, the height is 3 * 150 / 6 + 1 = 76 px.
    page += "<div title=\"" + std::to_string(bin * 20) + ": " + std::to_string(bins[bin]) + "\" style=\"height:" +
            std::to_string(bins[bin] * 150 / tallest + 1) + "px\">" + std::to_string(bins[bin]) + "</div>";
  }
  page += "</div>\n<div class=\"histogram-labels\">";
  for (std::size_t bin = 0; bin < bins.size(); ++bin) page += "<span>" + std::to_string(bin * 20) + "</span>";
  page += "</div>\n";

  page += "<h2>Rubric items</h2>\n<table id=\"items\">\n<tr><th>Item</th><th>Passed</th><th>Rate</th></tr>\n";
  for (std::size_t item = 0; item < rubric_size; ++item) {
    // An item counts as passed when the summary gives it 20 points, so a submission with no scored
    // connection counts as failing each item while still being part of the total.
    const auto passed = static_cast<std::size_t>(
        std::ranges::count_if(summaries, [&](const Summary& summary) { return summary.points[item] == 20; }));
    // Whole percent, rounded down: 2 of 3 is 66, drawn as a bar of 132 px at two pixels per
    // percent.
    const std::size_t percent = count ? passed * 100 / count : 0;
    page += "<tr><td>" + html(connection::rubric_item_names[item]) + "</td><td class=\"number\">" + std::to_string(passed) + " of " +
            std::to_string(count) + "</td><td><span class=\"rate\" style=\"width:" + std::to_string(percent * 2) +
            "px\"></span> " + std::to_string(percent) + " %</td></tr>\n";
  }
  page += "</table>\n";

  page += "<h2>Class</h2>\n<p>Click a heading to sort.</p>\n<table id=\"class\">\n<thead><tr><th data-type=\"text\">Name</th>"
          "<th data-type=\"number\">Score</th>";
  // The columns are headed by the item's number to stay narrow; the name shows as the heading's
  // tooltip. The numbers follow the row order of the table of items above.
  for (std::size_t item = 0; item < rubric_size; ++item) {
    page += "<th data-type=\"number\" title=\"" + html(connection::rubric_item_names[item]) + "\">" + std::to_string(item + 1) + "</th>";
  }
  page += "<th data-type=\"number\">Connections</th><th data-type=\"number\">Messages</th><th data-type=\"text\">Timed out</th>"
          "<th data-type=\"text\">Reason</th><th data-type=\"text\">First error</th><th data-type=\"text\">Note</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < count; ++i) {
    const Summary& summary = summaries[i];
    // The link's number must be the index given to html_submission below. The sort key is given as
    // data-value; the cells after it have none and are sorted by their text.
    page += "<tr class=\"submission\"><td data-value=\"" + html(results[i].submission.name) + "\"><a href=\"#submission-" +
            std::to_string(i) + "\">" + html(results[i].submission.name) + "</a></td><td class=\"number\">" +
            std::to_string(summary.score) + "</td>";
    for (const int points : summary.points) page += "<td class=\"number\">" + std::to_string(points) + "</td>";
    page += "<td class=\"number\">" + std::to_string(summary.connections) + "</td><td class=\"number\">" +
            std::to_string(summary.messages) + "</td><td>" + (summary.timed_out ? "yes" : "no") + "</td><td>" +
            html(summary.reason) + "</td><td>" + html(summary.first_error) + "</td><td>" + html(summary.note) +
            "</td></tr>\n";
  }
  page += "</tbody>\n</table>\n<h2>Submissions</h2>\n";
  for (std::size_t i = 0; i < count; ++i) html_submission(page, results[i], i);
  page += "<script>" + std::string(page_script) + "</script>\n</body>\n</html>\n";
  return page;
}

std::expected<void, std::string> write_gradebook(const std::filesystem::path& folder,
                                                 std::span<const SubmissionResult> results, ScoreRule rule) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("cannot make the folder " + folder.string() + ": " + error.message());
  // The three texts are complete before the first file is opened, so nothing is left half written
  // because a later rendering failed.
  const std::pair<std::string_view, std::string> files[] = {
      {"grades.csv", gradebook_csv(results)},
      {"grades.json", gradebook_json(results, rule)},
      {"report.html", report_html(results)},
  };
  // Files are written one after the other and the first failure ends the call; those already
  // written stay in the folder.
  for (const auto& [name, content] : files) {
    const std::filesystem::path path = folder / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Closing flushes what is still buffered, so a full disk shows up in the stream's state before
    // it is tested.
    file.close();
    if (!file) return std::unexpected("cannot write " + path.string());
  }
  return {};
}

}  // namespace grade
