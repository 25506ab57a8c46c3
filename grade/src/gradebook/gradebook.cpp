#include "gradebook/gradebook.hpp"
#include "text/text.hpp"

#include "text/csv.hpp"
#include "gradebook/hints.hpp"
#include "files/out_folder.hpp"
#include "gradebook/reasons.hpp"
#include "sandbox/sandbox.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace grade {
namespace {

constexpr std::string_view feedback_folder = "feedback";
// The class table's headings: the item's full name shows on hover.
constexpr std::array<std::string_view, rubric_size> rubric_item_short_names = {"Hello", "Message", "Key", "Decrypted",
                                                                               "Fresh"};
constexpr std::size_t feedback_output_bytes = 8 * 1024;

std::string hint_for(std::string_view error) {
  const auto hint = find_hint(error);
  return hint ? hint->cause + ". Fix: " + hint->fix + "." : std::string();
}

const Connection* scored(const SubmissionResult& result) {
  return result.scored_connection ? &result.connections[*result.scored_connection] : nullptr;
}

// A row that holds no result of its own has a reason only when it scores: a missing folder counted
// as 0.
std::string reason_of(const SubmissionResult& result) {
  if (!result.ungraded) return submission_reason(result);
  return result.scored ? std::string(ungraded_text(*result.ungraded)) : std::string();
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// text with the folders the client ran in shown as ./: the sandbox's working folder, and the
// submission's own folder (a run without the sandbox), so that no path of the machine shows.
std::string without_machine_paths(std::string text, const SubmissionResult& result) {
  const std::string folder = result.submission.folder.string();
  for (const std::string& where : {folder, std::string(sandbox::working_folder)}) {
    if (where.empty()) continue;
    for (const std::string& from : {where + "/", where}) {
      const std::string to = from.ends_with('/') ? "./" : ".";
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
      }
    }
  }
  return text;
}

// The names of --env's variables without the values given with them, which may be secrets.
std::vector<std::string> variable_names(const std::vector<std::string>& variables) {
  std::vector<std::string> names;
  for (const std::string& variable : variables) names.push_back(variable.substr(0, variable.find('=')));
  return names;
}

// The class's folder: the common parent of every submission's folder, against which a page names
// them.
std::filesystem::path class_folder(std::span<const SubmissionResult> results) {
  std::optional<std::filesystem::path> common;
  for (const SubmissionResult& result : results) {
    // A roster's student who handed nothing in has no folder to share.
    if (result.submission.folder.empty()) continue;
    std::filesystem::path folder = result.submission.folder.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "class/alice/" is alice's folder
    const std::filesystem::path parent = folder.parent_path();
    if (!common) {
      common = parent;
      continue;
    }
    std::filesystem::path shared;
    for (auto a = common->begin(), b = parent.begin(); a != common->end() && b != parent.end() && *a == *b; ++a, ++b) {
      shared /= *a;
    }
    common = shared;
  }
  return common.value_or(std::filesystem::path());
}

std::string shown_folder(const SubmissionResult& result, const std::filesystem::path& root) {
  const std::filesystem::path relative = result.submission.folder.lexically_normal().lexically_relative(root);
  return relative.empty() ? result.submission.folder.filename().string() : relative.string();
}

// ---- CSV

// Every cell through csv_cell: a student's name or output must not be a spreadsheet's formula.
std::string csv_field(std::string_view text) { return csv_cell(text); }

// ---- JSON

std::string json_string(std::string_view text) {
  std::string out;
  protocol::json::append_string(out, valid_utf8(text));
  return out;
}

std::string json_optional(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }
template <class Number>
std::string json_number(const std::optional<Number>& number) { return number ? std::to_string(*number) : "null"; }

// Writes JSON one member per line, so that a reader (and a diff) sees one fact per line.
class JsonWriter {
 public:
  void open(std::string_view key, char bracket) {
    start(key);
    out_ += bracket;
    firsts_.push_back(true);
  }
  void close(char bracket) {
    firsts_.pop_back();
    out_ += '\n' + std::string(2 * firsts_.size(), ' ') + bracket;
  }
  void value(std::string_view key, std::string_view rendered) {
    start(key);
    out_ += rendered;
  }
  std::string text() const { return out_ + "\n"; }

 private:
  void start(std::string_view key) {
    if (!firsts_.empty()) {
      if (!firsts_.back()) out_ += ',';
      firsts_.back() = false;
      out_ += '\n' + std::string(2 * firsts_.size(), ' ');
    }
    if (!key.empty()) out_ += json_string(key) + ": ";
  }
  std::string out_;
  std::vector<bool> firsts_;
};

void json_items(JsonWriter& json, const SubmissionResult& result, const Connection& connection) {
  const auto reasons = item_reasons(result, connection);
  json.open("items", '[');
  for (std::size_t i = 0; i < connection.items.size(); ++i) {
    const ReportedItem& item = connection.items[i];
    json.open("", '{');
    json.value("name", json_string(item.name));
    json.value("points", item.passed ? "20" : "0");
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

void json_texts(JsonWriter& json, std::string_view key, const std::vector<std::string>& texts) {
  json.open(key, '[');
  for (const std::string& text : texts) json.value("", json_string(text));
  json.close(']');
}

std::string json_flag(bool flag) { return flag ? "true" : "false"; }

void json_run(JsonWriter& json, const RunRecord& run) {
  const GradeOptions& options = run.options;
  json.open("run", '{');
  json.value("started", json_string(run.started));
  json.value("finished", json_string(run.finished));
  json.value("interrupted_by", run.interrupted_by ? json_string(sys::signal_name(*run.interrupted_by)) : "null");
  json.value("grade_version", json_string(run.version));
  json_texts(json, "command_line", run.command_line);
  json.value("server", json_string(run.server));
  json.value("timeout_seconds", std::to_string(options.timeout.count()));
  json.value("memory_mib", std::to_string(options.memory_mib));
  json.value("processes", std::to_string(options.processes));
  json.value("disk_mib", std::to_string(options.disk_mib));
  json.value("sandbox", json_flag(!options.no_sandbox));
  // Only a class graded in a container's own sandbox has it: other gradebooks are as they were.
  if (!run.guarantees.empty()) json.value("sandbox_guarantees", json_string(run.guarantees));
  json_texts(json, "bind_ro", options.read_only);
  json_texts(json, "env", variable_names(options.environment));
  json.value("jobs", std::to_string(run.jobs));
  json.value("sequential", json_flag(options.sequential));
  json.value("score_rule", options.score == ScoreRule::best ? "\"best\"" : "\"last\"");
  json.value("update", json_flag(options.update));
  json.value("missing_as_zero", json_flag(options.missing_as_zero));
  json.close('}');
}

// ---- HTML

std::string html(std::string_view text) {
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
  std::size_t start = 0;
  for (std::size_t end; start <= text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = html(text.substr(start, end - start));
    for (std::size_t tab; (tab = line.find("\u2409")) != std::string::npos;) line.replace(tab, 3, "\t");
    out += line;
    if (end < text.size()) out += '\n';
  }
  return out;
}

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
  // A name in the table opens its submission's details, as does a link to it.
  function open_target() {
    var target = document.getElementById(location.hash.slice(1));
    var details = target && target.querySelector("details");
    if (details) details.open = true;
  }
  window.addEventListener("hashchange", open_target);
  Array.prototype.forEach.call(table.tBodies[0].querySelectorAll("a"), function (link) {
    link.addEventListener("click", function () {
      var details = document.getElementById(link.getAttribute("href").slice(1)).querySelector("details");
      details.open = true;
    });
  });
  open_target();
  document.body.setAttribute("data-script", "ran");
})();
)";

// Statistics count the rows with a score only: a row not graded is no 0.
std::vector<Summary> scored_only(const std::vector<Summary>& summaries) {
  std::vector<Summary> scored;
  std::ranges::copy_if(summaries, std::back_inserter(scored), &Summary::scored);
  return scored;
}

// "40/100", or for a row without a score what it is instead: "not submitted".
std::string score_text(const Summary& summary) {
  return summary.scored ? std::to_string(summary.score) + "/100" : summary.note;
}

// A score's cell, empty for a row without one, which sorts below every score.
std::string number_cell(const Summary& summary, int number) {
  if (!summary.scored) return "<td class=\"number\" data-value=\"-1\"></td>";
  return "<td class=\"number\">" + std::to_string(number) + "</td>";
}

// A path as the page shows it: relative to the class's folder, so that the page names no path of
// the instructor's machine.
std::string for_the_page(const std::string& path, const std::filesystem::path& class_root) {
  if (!path.starts_with('/')) return path;
  const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(class_root);
  return relative.empty() ? std::filesystem::path(path).filename().string() : relative.string();
}

// An argument as a shell would need it typed.
std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%") ==
                           std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string joined_for_the_page(const std::vector<std::string>& paths, const std::filesystem::path& class_root) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + for_the_page(path, class_root);
  return text;
}

// The run at the head of the page, with every path relative to the class's folder.
std::string run_table_html(const RunRecord& run, const std::filesystem::path& class_root) {
  const GradeOptions& options = run.options;
  std::string graded = "from " + run.started + " to " + run.finished + " by grade " + run.version;
  if (run.interrupted_by) graded += ", interrupted by " + sys::signal_name(*run.interrupted_by);
  if (options.update) graded += "; an update: the rows of other submissions are kept from earlier runs";
  std::string command;
  for (const std::string& argument : run.command_line) {
    command += (command.empty() ? "" : " ") + shell_word(for_the_page(argument, class_root));
  }
  std::string limits = std::to_string(options.timeout.count()) + " s, " +
                       (options.memory_mib ? std::to_string(options.memory_mib) + " MiB of memory" : std::string("no memory limit")) +
                       ", " + std::to_string(options.processes) + " processes, " + std::to_string(options.disk_mib) +
                       " MiB of disk per submission";
  std::string sandbox = options.no_sandbox           ? std::string("none: clients ran unconfined")
                        : !run.guarantees.empty() ? run.guarantees
                                                  : std::string("every client in a sandbox of its own");
  if (!options.read_only.empty()) sandbox += "; shown read-only: " + joined_for_the_page(options.read_only, class_root);
  if (!options.environment.empty()) {
    sandbox += "; handed on: " + joined_for_the_page(variable_names(options.environment), class_root);
  }
  const std::string order = (options.sequential ? std::string("one at a time against one server")
                                                : std::to_string(run.jobs) + " at a time, each against a server of its own") +
                            "; a submission's score is its " + (options.score == ScoreRule::best ? "best" : "last") +
                            " connection's" + (options.missing_as_zero ? "; a missing folder scores 0" : "");
  std::string table = "<table id=\"run\">\n";
  const std::pair<std::string_view, std::string> rows[] = {
      {"Graded", html(graded)},
      {"Command", "<code>" + html(command) + "</code>"},
      {"Server", "<code>" + html(for_the_page(run.server, class_root)) + "</code>"},
      {"Limits", html(limits)},
      {"Sandbox", html(sandbox)},
      {"Order", html(order)},
  };
  for (const auto& [heading, cell] : rows) table += "<tr><th>" + std::string(heading) + "</th><td>" + cell + "</td></tr>\n";
  return table + "</table>\n";
}

void html_submission(std::string& page, const SubmissionResult& result, std::size_t index,
                     const std::filesystem::path& root) {
  const Summary summary = summarize(result);
  page += "<section id=\"submission-" + std::to_string(index) + "\">\n<details>\n<summary><strong>" +
          html(result.submission.name) + "</strong>: " + html(score_text(summary));
  if (!summary.reason.empty()) page += ": " + html(summary.reason);
  if (summary.scored && !summary.note.empty()) page += " (" + html(summary.note) + ")";
  page += "</summary>\n";
  page += "<p>Folder: <code>" + html(shown_folder(result, root)) + "</code>";
  if (!result.submission.start_text.empty()) page += "; started with <code>" + html(result.submission.start_text) + "</code>";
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
    page += "<h4>Connection " + std::to_string(i + 1) + (result.scored_connection == i ? " (scored)" : "") + "</h4>\n<pre>";
    std::string lines;
    for (const std::string& line : connection.lines) lines += line + "\n";
    if (connection.lines_left_out > 0) lines += "(" + std::to_string(connection.lines_left_out) + " more lines not kept)\n";
    page += html_block(lines) + "</pre>\n";
  }
  if (!result.server_lines.empty()) {
    std::string lines;
    for (const std::string& line : result.server_lines) lines += line + "\n";
    page += "<h4>Other server lines</h4>\n<pre>" + html_block(lines) + "</pre>\n";
  }
  const auto output = [&](std::string_view title, const Capture& capture) {
    page += "<details><summary>" + std::string(title) + " (" + std::to_string(capture.total) + " bytes" +
            (capture.total > capture.head.size() ? ", the first " + std::to_string(capture.head.size()) + " shown" : "") +
            ")</summary>\n<pre>" + html_block(without_machine_paths(capture.head, result)) + "</pre></details>\n";
  };
  output("Client's standard output", result.client.out);
  output("Client's standard error", result.client.err);
  page += "</details>\n</section>\n";
}

}  // namespace


Summary summarize(const SubmissionResult& result) {
  Summary summary;
  summary.scored = result.scored;
  summary.score = result.score;
  summary.connections = result.connections.size();
  summary.timed_out = result.client.timed_out;
  if (const Connection* connection = scored(result)) {
    for (std::size_t i = 0; i < connection->items.size() && i < rubric_size; ++i) {
      summary.points[i] = connection->items[i].passed ? 20 : 0;
    }
    summary.messages = connection->messages;
  }
  for (const Connection& connection : result.connections) {
    if (!connection.error) continue;
    summary.first_error = *connection.error;
    summary.hint = hint_for(*connection.error);
    if (const std::string likely = likely_cause(result, connection); !likely.empty()) {
      summary.hint = "Most likely: " + likely + ". In general: " + summary.hint;
    }
    break;
  }
  std::vector<std::string> notes;
  if (result.ungraded) notes.emplace_back(ungraded_text(*result.ungraded));
  if (result.submission.start_note) notes.push_back(*result.submission.start_note);
  if (result.not_run) notes.push_back("not run: " + *result.not_run);
  if (!result.sandboxed) notes.push_back("run without a sandbox");
  if (result.student && !result.student->on_roster) notes.push_back("not on the roster");
  if (result.client.started && result.connections.empty()) notes.push_back("never connected");
  if (std::ranges::any_of(result.connections, [](const Connection& c) { return !c.reported(); })) {
    notes.push_back("a connection has no score report (still open when grading ended, or abandoned by the server)");
  }
  if (result.client.timed_out) {
    notes.push_back("timed out");
  } else if (result.client.exit.signal) {
    notes.push_back("killed by " + sys::signal_name(*result.client.exit.signal));
  } else if (result.client.exit.code.value_or(0) != 0) {
    notes.push_back("exit status " + std::to_string(*result.client.exit.code));
  }
  for (const std::string& note : notes) summary.note += (summary.note.empty() ? "" : "; ") + note;
  summary.reason = reason_of(result);
  return summary;
}

std::string gradebook_csv(std::span<const SubmissionResult> results) {
  const std::vector<std::size_t> student_columns = roster_columns_of(results);
  std::string csv = "name";
  for (const std::size_t c : student_columns) csv += "," + std::string(roster_columns[c]);
  csv += ",score";
  for (std::string_view header : connection::rubric_item_names) csv += "," + csv_field(header);
  csv += ",connections,messages,timed out,reason,first error,hint,note,feedback,graded at\r\n";
  const std::vector<std::string> feedback = feedback_file_names(results);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SubmissionResult& result = results[i];
    const Summary summary = summarize(result);
    csv += csv_field(result.submission.name);
    for (const std::size_t c : student_columns) csv += "," + csv_field(result.student ? result.student->fields[c].value_or("") : "");
    csv += "," + (summary.scored ? std::to_string(summary.score) : "");
    for (const int points : summary.points) csv += "," + (summary.scored ? std::to_string(points) : "");
    csv += "," + std::to_string(summary.connections) + "," + std::to_string(summary.messages) + "," +
           (summary.timed_out ? "yes" : "no") + "," + csv_field(summary.reason) + "," + csv_field(summary.first_error) + "," +
           csv_field(summary.hint) + "," + csv_field(summary.note) + "," +
           csv_field(std::string(feedback_folder) + "/" + feedback[i] + ".md") + "," + result.graded_at + "\r\n";
  }
  return csv;
}

std::string gradebook_json(std::span<const SubmissionResult> results, const RunRecord& run) {
  JsonWriter json;
  json.open("", '{');
  json_run(json, run);
  json.open("submissions", '[');
  for (const SubmissionResult& result : results) {
    const Summary summary = summarize(result);
    json.open("", '{');
    json.value("name", json_string(result.submission.name));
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
    json.value("not_graded", json_optional(result.ungraded ? std::optional(std::string(ungraded_text(*result.ungraded))) : std::nullopt));
    json.value("graded_at", result.graded_at.empty() ? "null" : json_string(result.graded_at));
    json.value("sandboxed", result.sandboxed ? "true" : "false");
    json.value("score", summary.scored ? std::to_string(summary.score) : "null");
    json.value("scored_connection", json_number(result.scored_connection));
    json.value("messages", std::to_string(summary.messages));
    json.value("first_error", json_string(summary.first_error));
    json.value("hint", json_string(summary.hint));
    json.value("reason", json_string(summary.reason));
    json.value("note", json_string(summary.note));
    json.open("client", '{');
    json.value("started", result.client.started ? "true" : "false");
    json.value("exit_status", json_number(result.client.exit.code));
    json.value("signal", json_optional(result.client.exit.signal ? std::optional(sys::signal_name(*result.client.exit.signal)) : std::nullopt));
    json.value("timed_out", result.client.timed_out ? "true" : "false");
    json.value("wall_seconds", seconds_text(result.client.wall_seconds));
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

std::string report_html(std::span<const SubmissionResult> results, const RunRecord& run) {
  std::vector<Summary> summaries;
  for (const SubmissionResult& result : results) summaries.push_back(summarize(result));
  const std::size_t count = results.size();
  const std::vector<Summary> scored = scored_only(summaries);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'\">\n<title>Grades</title>\n<style>" +
      std::string(page_style) + "</style>\n</head>\n<body>\n<h1>Grades</h1>\n";
  page += run_table_html(run, class_folder(results));
  double total = 0;
  for (const Summary& summary : scored) total += summary.score;
  char mean[32];
  std::snprintf(mean, sizeof mean, "%.1f", scored.empty() ? 0.0 : total / static_cast<double>(scored.size()));
  page += "<p>" + std::to_string(count) + " submissions" +
          (scored.size() < count ? ", " + std::to_string(scored.size()) + " with a score" : std::string()) +
          ", mean score " + mean + ".</p>\n";

  page += "<h2>Scores</h2>\n<div class=\"histogram\">";
  std::array<std::size_t, 6> bins{};
  for (const Summary& summary : scored) ++bins[std::clamp(summary.score / 20, 0, 5)];
  const std::size_t tallest = std::max<std::size_t>(1, *std::ranges::max_element(bins));
  for (std::size_t bin = 0; bin < bins.size(); ++bin) {
    page += "<div title=\"" + std::to_string(bin * 20) + ": " + std::to_string(bins[bin]) + "\" style=\"height:" +
            std::to_string(bins[bin] * 150 / tallest + 1) + "px\">" + std::to_string(bins[bin]) + "</div>";
  }
  page += "</div>\n<div class=\"histogram-labels\">";
  for (std::size_t bin = 0; bin < bins.size(); ++bin) page += "<span>" + std::to_string(bin * 20) + "</span>";
  page += "</div>\n";

  page += "<h2>Rubric items</h2>\n<table id=\"items\">\n<tr><th>Item</th><th>Passed</th><th>Rate</th></tr>\n";
  for (std::size_t item = 0; item < rubric_size; ++item) {
    const auto passed = static_cast<std::size_t>(
        std::ranges::count_if(scored, [&](const Summary& summary) { return summary.points[item] == 20; }));
    const std::size_t rated = scored.size();
    const std::size_t percent = rated ? (passed * 200 + rated) / (2 * rated) : 0;  // to the nearest
    page += "<tr><td>" + html(connection::rubric_item_names[item]) + "</td><td class=\"number\">" + std::to_string(passed) + " of " +
            std::to_string(scored.size()) + "</td><td><span class=\"rate\" style=\"width:" + std::to_string(percent * 2) +
            "px\"></span> " + std::to_string(percent) + " %</td></tr>\n";
  }
  page += "</table>\n";

  page += "<h2>Class</h2>\n<p>Click a heading to sort.</p>\n<table id=\"class\">\n<thead><tr><th data-type=\"text\">Name</th>"
          "<th data-type=\"number\">Score</th>";
  for (std::size_t item = 0; item < rubric_size; ++item) {
    page += "<th data-type=\"number\" title=\"" + html(connection::rubric_item_names[item]) + "\">" +
            std::string(rubric_item_short_names[item]) + "</th>";
  }
  page += "<th data-type=\"number\">Connections</th><th data-type=\"number\">Messages</th><th data-type=\"text\">Timed out</th>"
          "<th data-type=\"text\">Reason</th><th data-type=\"text\">First error</th><th data-type=\"text\">Note</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < count; ++i) {
    const Summary& summary = summaries[i];
    page += "<tr class=\"submission\"><td data-value=\"" + html(results[i].submission.name) + "\"><a href=\"#submission-" +
            std::to_string(i) + "\">" + html(results[i].submission.name) + "</a></td>" + number_cell(summary, summary.score);
    for (const int points : summary.points) page += number_cell(summary, points);
    page += "<td class=\"number\">" + std::to_string(summary.connections) + "</td><td class=\"number\">" +
            std::to_string(summary.messages) + "</td><td>" + (summary.timed_out ? "yes" : "no") + "</td><td>" +
            html(summary.reason) + "</td><td>" + html(summary.first_error) + "</td><td>" + html(summary.note) +
            "</td></tr>\n";
  }
  page += "</tbody>\n</table>\n<h2>Submissions</h2>\n";
  const std::filesystem::path root = class_folder(results);
  for (std::size_t i = 0; i < count; ++i) html_submission(page, results[i], i, root);
  page += "<script>" + std::string(page_script) + "</script>\n</body>\n</html>\n";
  return page;
}

std::vector<std::string> feedback_file_names(std::span<const SubmissionResult> results) {
  std::vector<std::string> names;
  for (const SubmissionResult& result : results) {
    std::string name;
    for (const char c : result.submission.name) {
      const bool safe = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || (c == '.' && !name.empty());
      name += safe ? c : '_';
    }
    if (name.empty()) name = "submission";
    const std::string base = name;
    for (int n = 2; std::ranges::find(names, name) != names.end(); ++n) name = base + "-" + std::to_string(n);
    names.push_back(name);
  }
  return names;
}

namespace {

// The first bytes of a client's output, for its student, and how much there was.
std::string bounded_output(const Capture& capture, const SubmissionResult& result) {
  std::string text = without_machine_paths(valid_utf8(capture.head.substr(0, feedback_output_bytes)), result);
  if (capture.total > feedback_output_bytes) {
    text += "\n(" + std::to_string(capture.total - std::min(capture.total, feedback_output_bytes)) + " more bytes not shown)";
  }
  return text;
}

// A fenced block that no backtick run of text can close early.
std::string markdown_block(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t run = 0; const char c : text) longest = std::max(longest, run = c == '`' ? run + 1 : 0);
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string shown;
  for (std::size_t start = 0, end; start <= text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    shown += visible_text(text.substr(start, end - start)) + (end < text.size() ? "\n" : "");
  }
  return fence + "text\n" + shown + (shown.empty() || shown.ends_with('\n') ? "" : "\n") + fence + "\n";
}

// A table cell's text: one line, the table's own marks escaped.
std::string markdown_cell(std::string_view text) {
  std::string out;
  for (const char c : visible_text(text)) {
    if (c == '|' || c == '\\' || c == '`' || c == '*' || c == '_' || c == '<' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

std::string connection_lines(const Connection& connection) {
  std::string lines;
  for (const std::string& line : connection.lines) lines += line + "\n";
  if (connection.lines_left_out > 0) lines += "(" + std::to_string(connection.lines_left_out) + " more lines not kept)\n";
  return lines;
}

}  // namespace

std::vector<FeedbackItem> feedback_items(const SubmissionResult& result) {
  std::vector<FeedbackItem> items;
  const Connection* connection = scored(result);
  const auto reasons = connection ? item_reasons(result, *connection) : std::array<std::string, rubric_size>{};
  const std::string fallback = submission_reason(result);
  for (std::size_t i = 0; i < rubric_size; ++i) {
    const bool passed = connection && i < connection->items.size() && connection->items[i].passed;
    std::string reason = passed               ? ""
                         : !reasons[i].empty() ? reasons[i]
                         : i == 0 || result.ungraded ? fallback
                                                     : "not reached: " + fallback;
    items.push_back({connection::rubric_item_names[i], passed ? 20 : 0, std::move(reason)});
  }
  return items;
}

std::string feedback_markdown(const SubmissionResult& result) {
  const Summary summary = summarize(result);
  std::string text = "# " + markdown_cell(result.submission.name) + ": " + markdown_cell(score_text(summary)) + "\n\n";
  if (!summary.reason.empty()) text += "**What cost the points:** " + markdown_cell(summary.reason) + "\n\n";
  text += "| Rubric item | Points | Why it scored 0 |\n|---|---:|---|\n";
  for (const FeedbackItem& item : feedback_items(result)) {
    text += "| " + markdown_cell(item.name) + " | " + std::to_string(item.points) + "/20 | " + markdown_cell(item.reason) + " |\n";
  }
  if (!summary.first_error.empty()) {
    text += "\n**The server's error:** " + markdown_cell(summary.first_error) + "\n";
    if (!summary.hint.empty()) text += "\n**Hint:** " + markdown_cell(summary.hint) + "\n";
  }
  text += "\n## What the server saw\n\n";
  if (result.connections.empty()) text += "Your client never connected.\n";
  for (std::size_t i = 0; i < result.connections.size(); ++i) {
    text += "Connection " + std::to_string(i + 1) + (result.scored_connection == i ? " (scored)" : "") + ":\n\n" +
            markdown_block(connection_lines(result.connections[i])) + "\n";
  }
  text += "\n## Your client's output\n\n";
  for (const auto& [title, capture] : {std::pair{"Standard output", &result.client.out}, std::pair{"Standard error", &result.client.err}}) {
    text += std::string(title) + " (" + std::to_string(capture->total) + " bytes):\n\n" +
            (capture->total ? markdown_block(bounded_output(*capture, result)) + "\n" : std::string());
  }
  return text;
}

std::string feedback_text(const SubmissionResult& result) {
  const auto visible_lines = [](std::string_view text) {
    std::string shown;
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
      end = std::min(text.find('\n', start), text.size());
      shown += visible_text(text.substr(start, end - start)) + "\n";
    }
    return shown;
  };
  const Summary summary = summarize(result);
  std::string text = visible_text(result.submission.name) + ": " + score_text(summary) + "\n\n";
  if (!summary.reason.empty()) text += "What cost the points: " + visible_text(summary.reason) + "\n\n";
  for (const FeedbackItem& item : feedback_items(result)) {
    text += std::string(item.points < 10 ? " " : "") + std::to_string(item.points) + "/20  " + std::string(item.name) +
            (item.reason.empty() ? "" : ": " + visible_text(item.reason)) + "\n";
  }
  if (!summary.first_error.empty()) {
    text += "\nThe server's error: " + visible_text(summary.first_error) + "\n";
    if (!summary.hint.empty()) text += "\nHint: " + visible_text(summary.hint) + "\n";
  }
  text += "\nWhat the server saw\n\n";
  if (result.connections.empty()) text += "Your client never connected.\n";
  for (std::size_t i = 0; i < result.connections.size(); ++i) {
    text += "Connection " + std::to_string(i + 1) + (result.scored_connection == i ? " (scored)" : "") + ":\n" +
            visible_lines(connection_lines(result.connections[i])) + "\n";
  }
  text += "Your client's output\n";
  for (const auto& [title, capture] : {std::pair{"Standard output", &result.client.out}, std::pair{"Standard error", &result.client.err}}) {
    text += "\n" + std::string(title) + " (" + std::to_string(capture->total) + " bytes):\n" +
            (capture->total ? visible_lines(bounded_output(*capture, result)) : std::string());
  }
  return text;
}

std::string feedback_html(const SubmissionResult& result) {
  const Summary summary = summarize(result);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n<title>" +
      html(result.submission.name) + ": " + html(score_text(summary)) + "</title>\n<style>" +
      std::string(page_style) + "</style>\n</head>\n<body>\n<h1>" + html(result.submission.name) + ": " +
      html(score_text(summary)) + "</h1>\n";
  if (!summary.reason.empty()) page += "<p class=\"problem\">What cost the points: " + html(summary.reason) + "</p>\n";
  page += "<table>\n<tr><th>Rubric item</th><th>Points</th><th>Why it scored 0</th></tr>\n";
  for (const FeedbackItem& item : feedback_items(result)) {
    page += "<tr><td>" + html(item.name) + "</td><td class=\"number\">" + std::to_string(item.points) + "/20</td><td>" +
            html(item.reason) + "</td></tr>\n";
  }
  page += "</table>\n";
  if (!summary.first_error.empty()) {
    page += "<p class=\"problem\">The server's error: " + html(summary.first_error) + "</p>\n";
    if (!summary.hint.empty()) page += "<p>Hint: " + html(summary.hint) + "</p>\n";
  }
  page += "<h2>What the server saw</h2>\n";
  if (result.connections.empty()) page += "<p>Your client never connected.</p>\n";
  for (std::size_t i = 0; i < result.connections.size(); ++i) {
    page += "<h3>Connection " + std::to_string(i + 1) + (result.scored_connection == i ? " (scored)" : "") + "</h3>\n<pre>" +
            html_block(connection_lines(result.connections[i])) + "</pre>\n";
  }
  page += "<h2>Your client's output</h2>\n";
  for (const auto& [title, capture] : {std::pair{"Standard output", &result.client.out}, std::pair{"Standard error", &result.client.err}}) {
    page += "<h3>" + std::string(title) + " (" + std::to_string(capture->total) + " bytes)</h3>\n<pre>" +
            html_block(bounded_output(*capture, result)) + "</pre>\n";
  }
  return page + "</body>\n</html>\n";
}

std::expected<void, std::string> write_gradebook(const std::filesystem::path& folder,
                                                 std::span<const SubmissionResult> results, const RunRecord& run) {
  std::error_code error;
  const std::filesystem::path feedback = folder / feedback_folder;
  std::filesystem::create_directories(feedback, error);
  if (error) return std::unexpected("cannot make the folder " + feedback.string() + ": " + error.message());
  std::vector<std::pair<std::filesystem::path, std::string>> files = {
      {folder / "grades.csv", gradebook_csv(results)},
      {folder / "grades.json", gradebook_json(results, run)},
      {folder / "report.html", report_html(results, run)},
  };
  const std::vector<std::string> names = feedback_file_names(results);
  for (std::size_t i = 0; i < results.size(); ++i) {
    files.emplace_back(feedback / (names[i] + ".md"), feedback_markdown(results[i]));
    files.emplace_back(feedback / (names[i] + ".html"), feedback_html(results[i]));
  }
  for (const auto& [path, content] : files) {
    if (auto written = write_whole(path, content); !written) return written;
  }
  if (auto synced = sync_folder(feedback); !synced) return synced;
  return sync_folder(folder);
}

std::string_view ungraded_text(Ungraded ungraded) {
  switch (ungraded) {
    case Ungraded::not_submitted: return "not submitted";
    case Ungraded::interrupted: return "not graded (interrupted)";
  }
  return {};
}

std::vector<std::size_t> roster_columns_of(std::span<const SubmissionResult> results) {
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < roster_columns.size(); ++c) {
    if (std::ranges::any_of(results, [&](const SubmissionResult& result) { return result.student && result.student->fields[c]; })) {
      columns.push_back(c);
    }
  }
  return columns;
}

}  // namespace grade
