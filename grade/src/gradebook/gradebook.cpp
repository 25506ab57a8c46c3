#include "gradebook/gradebook.hpp"
#include "system/signal_name.hpp"
#include "text/text.hpp"
#include "text/json_writer.hpp"

#include "text/csv.hpp"
#include "gradebook/hints.hpp"
#include "files/out_folder.hpp"
#include "gradebook/reasons.hpp"
#include "sandbox/sandbox.hpp"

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

void json_run(JsonWriter& json, const RunRecord& run) {
  const GradeOptions& options = run.options;
  json.open("run", '{');
  json.value("started", json_string(run.started));
  json.value("finished", json_string(run.finished));
  json.value("interrupted_by", run.interrupted_by ? json_string(sys::signal_name(*run.interrupted_by)) : "null");
  json.value("grade_version", json_string(run.version));
  json.texts("command_line", run.command_line);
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
  for (const auto& [key, value] : recorded_options(options)) {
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

// ---- HTML

std::string html(std::string_view text, std::string_view kept = {}) {
  std::string out;
  for (const char c : visible_text(text, kept)) {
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
    out += html(text.substr(start, end - start), "\t");
    if (end < text.size()) out += '\n';
  }
  return out;
}

// The connections a gradebook counts but does not show, as a sentence; empty when it shows all.
std::string connections_left_out_text(const SubmissionResult& result) {
  if (!result.connections_left_out) return {};
  return std::to_string(result.connections_left_out) + " more connections are counted but not shown: of many, only the first " +
         std::to_string(first_connections_kept) + ", the best and the last are kept.";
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
std::vector<Summary> scored_only(std::span<const Summary> summaries) {
  std::vector<Summary> scored;
  std::ranges::copy_if(summaries, std::back_inserter(scored), &Summary::scored);
  return scored;
}

// The parts of a note that its row's reason does not say already ("killed by SIGSEGV" beside
// "killed by SIGSEGV after message 1"), for a page that shows each thing once.
std::string note_beside(const std::string& reason, const std::string& note) {
  std::string shown;
  for (std::size_t start = 0, end; start < note.size(); start = end + 2) {
    end = std::min(note.find("; ", start), note.size());
    const std::string part = note.substr(start, end - start);
    const std::string exited = part.starts_with("exit status ") ? "exited with status " + part.substr(12) : part;
    if (reason.find(part) != std::string::npos || reason.find(exited) != std::string::npos) continue;
    shown += (shown.empty() ? "" : "; ") + part;
  }
  return shown;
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

// A path as the page shows it: relative to the class's folder when it is inside it, so that the
// page names no folder of the instructor's above the class; a path elsewhere (the installed
// server) as it is, since "../../../usr/bin" says it less plainly.
std::string for_the_page(const std::string& path, const std::filesystem::path& class_root) {
  if (!path.starts_with('/')) return path;
  const std::filesystem::path relative = std::filesystem::path(path).lexically_normal().lexically_relative(class_root);
  if (relative.empty() || *relative.begin() == "..") return std::filesystem::path(path).lexically_normal().string();
  return relative.string();
}

// Where the limits held, as the page shows it: the control groups' folders are the machine's own,
// so each is named by its last part ("grade.PID").
std::string limits_held_for_the_page(const std::string& limits) {
  std::string text;
  for (std::size_t at = 0; at < limits.size();) {
    if (limits[at] == '/' && (at == 0 || limits[at - 1] == ' ')) {
      const std::size_t end = std::min(limits.find_first_of(" ,:;)", at), limits.size());
      text += std::filesystem::path(limits.substr(at, end - at)).filename().string();
      at = end;
    } else {
      text += limits[at++];
    }
  }
  return text;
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
  const auto command_of = [&](const std::vector<std::string>& command_line) {
    std::string command;
    for (const std::string& argument : command_line) {
      command += (command.empty() ? "" : " ") + shell_word(for_the_page(argument, class_root));
    }
    return "<code>" + html(command) + "</code>";
  };
  // An update shows every run its rows come from, the earliest first.
  std::string commands;
  for (const EarlierRun& earlier : run.earlier) {
    commands += command_of(earlier.command_line) + " (" + html(earlier.started) + " to " + html(earlier.finished) + ")<br>";
  }
  commands += command_of(run.command_line);
  std::string limits = std::to_string(options.timeout.count()) + " s, " +
                       (options.memory_mib ? std::to_string(options.memory_mib) + " MiB of memory" : std::string("no memory limit")) +
                       ", " + std::to_string(options.processes) + " processes, " + std::to_string(options.disk_mib) +
                       " MiB of disk per submission";
  std::string sandbox = options.no_sandbox ? "none: clients ran unconfined" : "every client in a sandbox of its own";
  if (!options.read_only.empty()) sandbox += "; shown read-only: " + joined_for_the_page(options.read_only, class_root);
  if (!options.environment.empty()) {
    sandbox += "; handed on: " + joined_for_the_page(variable_names(options.environment), class_root);
  }
  std::string order = options.sequential ? std::string("one at a time against one server")
                                         : std::to_string(options.jobs) + " at a time, each against a server of its own";
  if (run.shards > 0) order = "in " + std::to_string(run.shards) + " shards, merged; in each, " + order;
  order = order +
                            "; a submission's score is its " + (options.score == ScoreRule::best ? "best" : "last") +
                            " connection's" + (options.missing_as_zero ? "; a missing folder scores 0" : "");
  std::string table = "<table id=\"run\">\n";
  const std::pair<std::string_view, std::string> rows[] = {
      {"Graded", html(graded)},
      {run.earlier.empty() ? "Command" : "Commands", commands},
      {"Server", "<code>" + html(for_the_page(run.server, class_root)) + "</code>"},
      {"Limits", html(limits)},
      {"Limits held", html(run.limits.empty() ? std::string("not recorded") : limits_held_for_the_page(run.limits))},
      {"Sandbox", html(sandbox)},
      {"Order", html(order)},
  };
  for (const auto& [heading, cell] : rows) table += "<tr><th>" + std::string(heading) + "</th><td>" + cell + "</td></tr>\n";
  return table + "</table>\n";
}

void html_submission(std::string& page, const SubmissionResult& result, const Summary& summary, std::size_t index,
                     const std::filesystem::path& root) {
  page += "<section id=\"submission-" + std::to_string(index) + "\">\n<details>\n<summary><strong>" +
          html(result.submission.name) + "</strong>: " + html(score_text(summary));
  if (!summary.reason.empty()) page += ": " + html(summary.reason);
  if (const std::string note = note_beside(summary.reason, summary.note); summary.scored && !note.empty()) {
    page += " (" + html(note) + ")";
  }
  page += "</summary>\n";
  page += "<p>Folder: <code>" + html(shown_folder(result, root)) + "</code>";
  if (!result.submission.start_text.empty()) page += "; started with <code>" + html(result.submission.start_text) + "</code>";
  if (result.client.started) {
    page += "; ran " + seconds_text(result.client.wall_seconds) + " s";
  }
  page += ".</p>\n";
  // The summary line above gives the reason; the first error only when it says something else.
  if (!summary.first_error.empty() && summary.first_error != summary.reason) {
    page += "<p class=\"problem\">First error: " + html(summary.first_error) + "</p>\n";
  }
  if (!summary.hint.empty()) page += "<p>Hint: " + html(summary.hint) + "</p>\n";
  for (std::size_t i = 0; i < result.connections.size(); ++i) {
    const Connection& connection = result.connections[i];
    page += "<h4>Connection " + std::to_string(i + 1) + (result.scored_connection == i ? " (scored)" : "") + "</h4>\n<pre>";
    std::string lines;
    for (const std::string& line : connection.lines) lines += line + "\n";
    if (connection.lines_left_out > 0) lines += "(" + std::to_string(connection.lines_left_out) + " more lines not kept)\n";
    page += html_block(lines) + "</pre>\n";
  }
  if (const std::string left_out = connections_left_out_text(result); !left_out.empty()) page += "<p>" + html(left_out) + "</p>\n";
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

// What cost the points, said to the student: a folder that could not be run in the student's own
// terms, and a failure of the grader's as none of theirs.
std::string student_reason_of(const SubmissionResult& result, const std::string& reason) {
  if (result.ungraded == Ungraded::interrupted) return "grading was interrupted before it had graded your submission";
  if (result.not_run) {
    return result.not_run_for_student.value_or("grading could not run your client, through no fault of yours: your "
                                               "instructor can grade it again");
  }
  return reason;
}

// The rubric's rows for the student: a connection's reasons where it has them, else the
// submission's reason on the first row and "not reached" on the others.
std::array<FeedbackItem, rubric_size> items_of(const SubmissionResult& result, const std::string& student_reason) {
  std::array<FeedbackItem, rubric_size> items;
  const Connection* connection = scored(result);
  const auto reasons = connection ? item_reasons(result, *connection) : std::array<std::string, rubric_size>{};
  for (std::size_t i = 0; i < rubric_size; ++i) {
    const bool passed = connection && i < connection->items.size() && connection->items[i].passed;
    std::string reason = passed               ? ""
                         : !reasons[i].empty() ? reasons[i]
                         : i == 0              ? student_reason
                                               : "not reached";
    items[i] = {connection::rubric_item_names[i], passed ? 20 : 0, std::move(reason)};
  }
  return items;
}

}  // namespace


Summary summarize(const SubmissionResult& result) {
  Summary summary;
  summary.scored = result.scored;
  summary.score = result.score;
  summary.connections = result.connections.size() + result.connections_left_out;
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
  // A client its time limit ended: the error, if any, is the kill's, and so is not what to fix.
  if (!result.connections.empty() && (summary.first_error.empty() || result.connections.back().error == summary.first_error)) {
    if (const std::string hang = hang_hint(result, result.connections.back()); !hang.empty()) summary.hint = hang;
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
  } else if (result.client.ended_by) {
    notes.push_back(*result.client.ended_by);
  } else if (result.client.exit.signal) {
    notes.push_back("killed by " + sys::signal_name(*result.client.exit.signal));
  } else if (result.client.exit.code.value_or(0) != 0) {
    notes.push_back("exit status " + std::to_string(*result.client.exit.code));
  }
  for (const std::string& note : notes) summary.note += (summary.note.empty() ? "" : "; ") + note;
  summary.reason = reason_of(result);
  summary.student_reason = student_reason_of(result, summary.reason);
  summary.items = items_of(result, summary.student_reason);
  return summary;
}

namespace {

std::vector<Summary> summaries_of(std::span<const SubmissionResult> results) {
  std::vector<Summary> summaries;
  for (const SubmissionResult& result : results) summaries.push_back(summarize(result));
  return summaries;
}

std::string csv_of(std::span<const SubmissionResult> results, std::span<const Summary> summaries,
                   std::span<const std::string> feedback) {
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
    json.value("not_graded", json_optional(result.ungraded ? std::optional(std::string(ungraded_text(*result.ungraded))) : std::nullopt));
    json.value("graded_at", result.graded_at.empty() ? "null" : json_string(result.graded_at));
    json.value("sandboxed", result.sandboxed ? "true" : "false");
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
    json.value("signal", json_optional(result.client.exit.signal ? std::optional(sys::signal_name(*result.client.exit.signal)) : std::nullopt));
    json.value("timed_out", result.client.timed_out ? "true" : "false");
    json.value("time_limit_seconds", std::to_string(result.client.time_limit_seconds));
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

std::string report_of(std::span<const SubmissionResult> results, std::span<const Summary> summaries, const RunRecord& run) {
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
            html(summary.reason) + "</td><td>" + html(summary.first_error == summary.reason ? "" : summary.first_error) +
            "</td><td>" + html(summary.scored ? note_beside(summary.reason, summary.note) : summary.note) +
            "</td></tr>\n";
  }
  page += "</tbody>\n</table>\n<h2>Submissions</h2>\n";
  const std::filesystem::path root = class_folder(results);
  for (std::size_t i = 0; i < count; ++i) html_submission(page, results[i], summaries[i], i, root);
  page += "<script>" + std::string(page_script) + "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace

std::string gradebook_csv(std::span<const SubmissionResult> results) {
  return csv_of(results, summaries_of(results), feedback_file_names(results));
}

std::string gradebook_json(std::span<const SubmissionResult> results, const RunRecord& run) {
  return json_of(results, summaries_of(results), run);
}

std::string report_html(std::span<const SubmissionResult> results, const RunRecord& run) {
  return report_of(results, summaries_of(results), run);
}

namespace {

// The longest name a feedback file's may have: 255 bytes, the limit of Linux's file systems, less
// its longest extension (".html") and write_whole's temporary form of it ("." and ".XXXXXX").
constexpr std::size_t file_name_bytes = 255 - std::string_view(".html").size() - std::string_view("..XXXXXX").size();

// name cut to at most bytes, on a character's edge.
std::string cut_to(std::string name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  std::size_t keep = bytes;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

// A submission's name as a file's: letters and digits of any script, - and _ and a . not first
// kept; every other character (a space, a slash, a control) a _.
std::string file_name_of(std::string_view submission_name) {
  const std::string valid = valid_utf8(submission_name);
  std::string name;
  for (std::size_t at = 0; at < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[at]);
    const std::string_view character = std::string_view(valid).substr(at, sequence_length(lead));
    at += character.size();
    const bool safe = lead >= 0x80 ? !is_shown_control(character) && character != "\uFFFD" && character != "\u00A0"
                                   : std::isalnum(lead) || lead == '-' || lead == '_' || (lead == '.' && !name.empty());
    name += safe ? std::string(character) : std::string("_");
  }
  return name.empty() ? "submission" : cut_to(std::move(name), file_name_bytes);
}

}  // namespace

std::vector<std::string> feedback_file_names(std::span<const SubmissionResult> results) {
  std::vector<std::string> names;
  for (const SubmissionResult& result : results) {
    const std::string base = file_name_of(result.submission.name);
    std::string name = base;
    for (int n = 2; std::ranges::find(names, name) != names.end(); ++n) {
      const std::string suffix = "-" + std::to_string(n);
      name = cut_to(base, file_name_bytes - suffix.size()) + suffix;
    }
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

std::string connection_lines(const Connection& connection) {
  std::string lines;
  for (const std::string& line : connection.lines) lines += line + "\n";
  if (connection.lines_left_out > 0) lines += "(" + std::to_string(connection.lines_left_out) + " more lines not kept)\n";
  return lines;
}

// One submission's feedback as a document, which the Markdown and the HTML writers render as
// they are: every text here is plain, in the student's terms.
struct FeedbackDocument {
  struct Block {
    std::string heading;
    std::string text;  // shown as it is, line by line
  };
  std::string title;
  std::string cost;                 // what cost the points; empty at 100
  std::vector<FeedbackItem> items;  // none for a row that holds no grade
  std::string error;                // the server's first error line
  std::string hint;
  std::string no_run;               // in place of the server's and the client's sections
  std::vector<Block> connections;   // what the server saw; empty: never connected
  std::string connections_left_out; // how many more there were, not kept
  std::vector<Block> outputs;       // the client's standard output and error
};

FeedbackDocument feedback_document(const SubmissionResult& result, const Summary& summary, const FeedbackTitle& title) {
  FeedbackDocument document;
  document.title = title.name.value_or("Your submission") + ": " +
                   (!title.with_score        ? std::string("not graded")
                    : summary.scored         ? std::to_string(summary.score) + "/100"
                    : result.ungraded        ? std::string(ungraded_text(*result.ungraded))
                                             : summary.note);
  document.cost = summary.student_reason;
  if (!summary.scored || !title.with_score) {
    // No grade: nothing was lost, and nothing ran that a student could learn from.
    document.no_run = result.ungraded == Ungraded::interrupted
                          ? "Grading was interrupted before it had graded your submission, so this is no grade of "
                            "it: your instructor can grade it again."
                      : result.ungraded ? "No submission of yours was found."
                                        : "Your submission was not graded: " + summary.student_reason + ".";
    document.cost.clear();
    return document;
  }
  document.items.assign(summary.items.begin(), summary.items.end());
  document.error = summary.first_error;
  document.hint = summary.hint;
  if (result.not_run || result.ungraded) {
    document.no_run = "Your client was not run.";
    return document;
  }
  for (std::size_t i = 0; i < result.connections.size(); ++i) {
    document.connections.push_back({"Connection " + std::to_string(i + 1) + (result.scored_connection == i ? " (scored)" : ""),
                                    connection_lines(result.connections[i])});
  }
  document.connections_left_out = connections_left_out_text(result);
  for (const auto& [heading, capture] : {std::pair{"Standard output", &result.client.out}, std::pair{"Standard error", &result.client.err}}) {
    document.outputs.push_back({std::string(heading) + " (" + std::to_string(capture->total) + " bytes)",
                                capture->total ? bounded_output(*capture, result) : std::string()});
  }
  return document;
}

// A fenced block that no backtick run of text can close early.
std::string markdown_block(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t run = 0; const char c : text) longest = std::max(longest, run = c == '`' ? run + 1 : 0);
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  const std::string shown = visible_text(text, "\n");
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

std::string markdown_of(const FeedbackDocument& document) {
  std::string text = "# " + markdown_cell(document.title) + "\n\n";
  if (!document.cost.empty()) text += "**What cost the points:** " + markdown_cell(document.cost) + "\n\n";
  if (!document.items.empty()) {
    text += "| Rubric item | Points | Why it scored 0 |\n|---|---:|---|\n";
    for (const FeedbackItem& item : document.items) {
      text += "| " + markdown_cell(item.name) + " | " + std::to_string(item.points) + "/20 | " + markdown_cell(item.reason) + " |\n";
    }
  }
  if (!document.error.empty()) text += "\n**The server's error:** " + markdown_cell(document.error) + "\n";
  if (!document.hint.empty()) text += "\n**Hint:** " + markdown_cell(document.hint) + "\n";
  if (!document.no_run.empty()) return text + (document.items.empty() ? "" : "\n") + markdown_cell(document.no_run) + "\n";
  text += "\n## What the server saw\n\n";
  if (document.connections.empty()) text += "Your client never connected.\n";
  for (const auto& [heading, lines] : document.connections) text += heading + ":\n\n" + markdown_block(lines) + "\n";
  if (!document.connections_left_out.empty()) text += markdown_cell(document.connections_left_out) + "\n";
  text += "\n## Your client's output\n\n";
  for (const auto& [heading, output] : document.outputs) {
    text += heading + ":\n\n" + (output.empty() ? std::string() : markdown_block(output) + "\n");
  }
  return text;
}

std::string html_of(const FeedbackDocument& document) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n<title>" +
      html(document.title) + "</title>\n<style>" + std::string(page_style) + "</style>\n</head>\n<body>\n<h1>" +
      html(document.title) + "</h1>\n";
  if (!document.cost.empty()) page += "<p class=\"problem\">What cost the points: " + html(document.cost) + "</p>\n";
  if (!document.items.empty()) {
    page += "<table>\n<tr><th>Rubric item</th><th>Points</th><th>Why it scored 0</th></tr>\n";
    for (const FeedbackItem& item : document.items) {
      page += "<tr><td>" + html(item.name) + "</td><td class=\"number\">" + std::to_string(item.points) + "/20</td><td>" +
              html(item.reason) + "</td></tr>\n";
    }
    page += "</table>\n";
  }
  if (!document.error.empty()) page += "<p class=\"problem\">The server's error: " + html(document.error) + "</p>\n";
  if (!document.hint.empty()) page += "<p>Hint: " + html(document.hint) + "</p>\n";
  if (!document.no_run.empty()) return page + "<p>" + html(document.no_run) + "</p>\n</body>\n</html>\n";
  page += "<h2>What the server saw</h2>\n";
  if (document.connections.empty()) page += "<p>Your client never connected.</p>\n";
  for (const auto& [heading, lines] : document.connections) page += "<h3>" + html(heading) + "</h3>\n<pre>" + html_block(lines) + "</pre>\n";
  if (!document.connections_left_out.empty()) page += "<p>" + html(document.connections_left_out) + "</p>\n";
  page += "<h2>Your client's output</h2>\n";
  for (const auto& [heading, output] : document.outputs) {
    page += "<h3>" + html(heading) + "</h3>\n" + (output.empty() ? std::string() : "<pre>" + html_block(output) + "</pre>\n");
  }
  return page + "</body>\n</html>\n";
}

// Plain text, shown as it is: each line's controls made visible, the items as aligned rows.
std::string text_of(const FeedbackDocument& document) {
  std::string text = visible_text(document.title) + "\n\n";
  if (!document.cost.empty()) text += "What cost the points: " + visible_text(document.cost) + "\n\n";
  for (const FeedbackItem& item : document.items) {
    text += std::string(item.points < 10 ? " " : "") + std::to_string(item.points) + "/20  " + std::string(item.name) +
            (item.reason.empty() ? "" : ": " + visible_text(item.reason)) + "\n";
  }
  if (!document.error.empty()) text += "\nThe server's error: " + visible_text(document.error) + "\n";
  if (!document.hint.empty()) text += "\nHint: " + visible_text(document.hint) + "\n";
  if (!document.no_run.empty()) return text + (document.items.empty() ? "" : "\n") + visible_text(document.no_run) + "\n";
  const auto block = [](std::string_view lines) {
    const std::string shown = visible_text(lines, "\n");
    return shown + (shown.empty() || shown.ends_with('\n') ? "" : "\n");
  };
  text += "\nWhat the server saw\n\n";
  if (document.connections.empty()) text += "Your client never connected.\n";
  for (const auto& [heading, lines] : document.connections) text += heading + ":\n" + block(lines) + "\n";
  if (!document.connections_left_out.empty()) text += visible_text(document.connections_left_out) + "\n";
  text += "Your client's output\n";
  for (const auto& [heading, output] : document.outputs) text += "\n" + heading + ":\n" + block(output);
  return text;
}

}  // namespace

std::string feedback_text(const SubmissionResult& result, const FeedbackTitle& title) {
  return text_of(feedback_document(result, summarize(result), title));
}

std::string feedback_markdown(const SubmissionResult& result, const FeedbackTitle& title) {
  return markdown_of(feedback_document(result, summarize(result), title));
}

std::string feedback_html(const SubmissionResult& result, const FeedbackTitle& title) {
  return html_of(feedback_document(result, summarize(result), title));
}

std::expected<void, std::string> write_gradebook(const std::filesystem::path& folder,
                                                 std::span<const SubmissionResult> results, const RunRecord& run) {
  std::error_code error;
  const std::filesystem::path feedback = folder / feedback_folder;
  std::filesystem::create_directories(feedback, error);
  if (error) return std::unexpected("cannot make the folder " + feedback.string() + ": " + error.message());
  const std::vector<Summary> summaries = summaries_of(results);
  const std::vector<std::string> names = feedback_file_names(results);
  std::vector<std::pair<std::filesystem::path, std::string>> files = {
      {folder / "grades.csv", csv_of(results, summaries, names)},
      {folder / "grades.json", json_of(results, summaries, run)},
      {folder / "report.html", report_of(results, summaries, run)},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    const FeedbackDocument document = feedback_document(results[i], summaries[i], {results[i].submission.name});
    files.emplace_back(feedback / (names[i] + ".md"), markdown_of(document));
    files.emplace_back(feedback / (names[i] + ".html"), html_of(document));
  }
  // One file that cannot be written (a name the file system refuses) costs its student alone.
  std::string failures;
  for (const auto& [path, content] : files) {
    if (auto written = write_whole(path, content); !written) failures += (failures.empty() ? "" : "; ") + visible_text(written.error());
  }
  for (const std::filesystem::path& written : {feedback, folder}) {
    if (auto synced = sync_folder(written); !synced) failures += (failures.empty() ? "" : "; ") + synced.error();
  }
  if (!failures.empty()) return std::unexpected(failures);
  return {};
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
