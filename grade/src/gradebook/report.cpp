/*
 * Builds the HTML page for a graded run as one string. report_html summarizes the results and
 * hands both to report_of, which appends in order the run's table, the mean, a histogram, the pass
 * rates of the rubric items, the sortable class table and one collapsible section per submission.
 * Results and summaries are matched by position, and that position also forms the id by which a
 * row of the class table links to its section. Text from submissions and clients goes through html
 * or html_block before it enters the page, and paths are shortened against the folder that
 * class_folder finds.
 */
#include "gradebook/writers.hpp"

#include "system/signal_name.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace grade {
namespace {

// The class table's headings: the item's full name shows on hover.
constexpr std::array<std::string_view, rubric_size> rubric_item_short_names = {"Hello", "Message", "Key", "Decrypted",
                                                                               "Fresh"};

// The names of --env's variables without the values given with them, which may be secrets.
// The class's folder: the common parent of every submission's folder, against which a page names
// them.
std::filesystem::path class_folder(std::span<const SubmissionResult> results) {
  std::optional<std::filesystem::path> common;
  for (const SubmissionResult& result : results) {
    // A roster's student who handed nothing in has no folder to share.
    if (result.submission.folder.empty()) continue;
    // Normalizing is done on the text of the path alone, without looking at the disk, so symbolic
    // links are not resolved and a folder that no longer exists is handled like any other.
    std::filesystem::path folder = result.submission.folder.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "class/alice/" is alice's folder
    const std::filesystem::path parent = folder.parent_path();
    // The first folder's parent is the starting guess, and later ones can only shorten it. A
    // single submission therefore gives its own parent.
    if (!common) {
      common = parent;
      continue;
    }
    std::filesystem::path shared;
    // Paths are compared part by part, not character by character: "/t/class/a" and "/t/class/b"
    // share "/t/class", while "/t/lab1" and "/t/lab10" share only "/t". An absolute and a relative
    // path share nothing, which leaves an empty path.
    for (auto a = common->begin(), b = parent.begin(); a != common->end() && b != parent.end() && *a == *b; ++a, ++b) {
      shared /= *a;
    }
    common = shared;
  }
  // Empty when there are no results or none of them has a folder; callers must cope with an empty
  // root.
  return common.value_or(std::filesystem::path());
}

// Names a submission's folder relative to root, so that alice's folder in the class's folder reads
// "alice". lexically_relative gives an empty path when no relative form exists, as between an
// absolute folder and a relative or empty root; the folder's last part is shown then, which still
// keeps the folders above it off the page.
std::string shown_folder(const SubmissionResult& result, const std::filesystem::path& root) {
  const std::filesystem::path relative = result.submission.folder.lexically_normal().lexically_relative(root);
  return relative.empty() ? result.submission.folder.filename().string() : relative.string();
}

// Sorting and opening of details, run in the browser. It depends on what report_of and
// html_submission write: the table id "class", data-type on the headings, data-value on cells
// whose sort key differs from their text, and links of the form "#submission-N" to a section
// holding a details element. Cells are found by their heading's position, so headings and row
// cells must keep the same order. The links have a click handler besides hashchange because
// clicking a link to the current hash changes nothing and fires no such event.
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
  // The order is kept but the positions shift as soon as one row is dropped, so the copy must not
  // be indexed together with the results.
  std::vector<Summary> scored;
  std::ranges::copy_if(summaries, std::back_inserter(scored), &Summary::scored);
  return scored;
}

// The parts of a note that its row's reason does not say already ("killed by SIGSEGV" beside
// "killed by SIGSEGV after message 1"), for a page that shows each thing once.
std::string note_beside(const std::string& reason, const std::string& note) {
  std::string shown;
  // The note is split at "; ", the separator summarize joins it with; the two must stay the same.
  // For the last part find returns npos, min turns that into the note's length, and the next start
  // lies past the end, which stops the loop.
  for (std::size_t start = 0, end; start < note.size(); start = end + 2) {
    end = std::min(note.find("; ", start), note.size());
    const std::string part = note.substr(start, end - start);
    // A reason may word an exit status differently from a note, so "exit status 3" is also looked
    // for as "exited with status 3"; 12 is the length of "exit status ".
    const std::string exited = part.starts_with("exit status ") ? "exited with status " + part.substr(12) : part;
    if (reason.find(part) != std::string::npos || reason.find(exited) != std::string::npos) continue;
    shown += (shown.empty() ? "" : "; ") + part;
  }
  return shown;
}

// "40/100", or for a row without a score what it is instead: "not submitted".
std::string score_text(const Summary& summary) {
  // A row without a score shows its note here, which is why html_submission adds the note in
  // parentheses to scored rows only.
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
  // Anything that does not begin with a slash is returned untouched, so options and plain words of
  // a command line can be passed through here as well as paths.
  if (!path.starts_with('/')) return path;
  const std::filesystem::path relative = std::filesystem::path(path).lexically_normal().lexically_relative(class_root);
  // With the class in "/home/t/class", "/home/t/class/alice" becomes "alice", while
  // "/usr/bin/server" would become "../../../usr/bin/server" and so stays absolute. An empty
  // result means that no relative form exists, as when class_root is itself relative or empty.
  if (relative.empty() || *relative.begin() == "..") return std::filesystem::path(path).lexically_normal().string();
  return relative.string();
}

// Where the limits held, as the page shows it: the control groups' folders are the machine's own,
// so each is named by its last part ("grade.PID").
std::string limits_held_for_the_page(const std::string& limits) {
  std::string text;
  for (std::size_t at = 0; at < limits.size();) {
    // A slash starts a path only at the beginning or after a space, so one inside a word is copied
    // as it stands. The path runs to the next delimiter: "in /a/b/grade.12, held" becomes "in
    // grade.12, held". The full stop is not a delimiter, since it is part of such names.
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
  // An empty word has to be quoted too, or it would vanish from the command. Quoting a word that
  // does not need it does no harm, so the list holds only characters that have no special meaning
  // inside a word.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%") ==
                           std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Joins with ", " and shortens the entries that are absolute paths. The names of environment
// variables go through it too and come out unchanged, as they do not begin with a slash.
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
  // The path is shortened before it is quoted: for_the_page recognizes a path by its leading
  // slash, which a quotation mark would hide. Escaping for HTML comes last, over the whole
  // command.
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
  // A memory limit of 0 stands for no limit and is said in words.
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
  // The sequential or parallel order then describes what happened within a shard, so it is kept as
  // the end of the sentence.
  if (run.shards > 0) order = "in " + std::to_string(run.shards) + " shards, merged; in each, " + order;
  order = order +
                            "; a submission's score is its " + (options.score == ScoreRule::best ? "best" : "last") +
                            " connection's" + (options.missing_as_zero ? "; a missing folder scores 0" : "");
  std::string table = "<table id=\"run\">\n";
  // The second member of a row is finished HTML that the loop below inserts as it is. Plain text
  // is therefore escaped here, while commands already holds tags and was escaped piece by piece; a
  // new row has to do the same.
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

// Appends one submission's section to page. The summary must be the one made from result, and
// index its position in the results, because the class table links to "submission-" plus that
// number. The details element starts closed, so only the line with name, score and reason shows
// until it is opened.
void html_submission(std::string& page, const SubmissionResult& result, const Summary& summary, std::size_t index,
                     const std::filesystem::path& root) {
  page += "<section id=\"submission-" + std::to_string(index) + "\">\n<details>\n<summary><strong>" +
          html(result.submission.name) + "</strong>: " + html(score_text(summary));
  if (!summary.reason.empty()) page += ": " + html(summary.reason);
  // Only the parts of the note that the reason leaves unsaid are added, and only for a scored row:
  // without a score, score_text has already shown the whole note.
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
    // scored_connection is optional, and comparing an empty one with i is false, so no heading is
    // marked when no connection gave the score. The number shown counts from 1.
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
  // total counts what the client wrote and head holds what was kept of it, so the heading names
  // both when they differ. Machine paths are taken out before escaping, while the text is still
  // the client's own; the byte counts refer to the output before that step.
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

// Makes text fit for the page, with the characters in kept passed on to visible_text as ones to
// leave alone. Both kinds of quotation mark are escaped as well, so the result can stand inside a
// quoted attribute such as title or data-value, not only between tags.
std::string html(std::string_view text, std::string_view kept) {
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
  // Line feeds are cut out before html sees the text and put back between the pieces, so their
  // number stays the same. The test is <= so that text ending in a line feed still gets its last,
  // empty piece; after the final piece start is size + 1 and the loop ends.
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

// Assembles the page from results and summaries, which must have the same length and order: entry
// i of one describes entry i of the other. Averages and rates use the scored rows alone, while the
// class table and the sections cover the full list.
std::string report_of(std::span<const SubmissionResult> results, std::span<const Summary> summaries, const RunRecord& run) {
  const std::size_t count = results.size();
  const std::vector<Summary> scored = scored_only(summaries);
  // The policy lets the page load nothing from elsewhere and permits only inline style and script.
  // An image, font or separate script file added to the page would be blocked unless the policy is
  // changed with it.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'\">\n<title>Grades</title>\n<style>" +
      std::string(page_style) + "</style>\n</head>\n<body>\n<h1>Grades</h1>\n";
  page += run_table_html(run, class_folder(results));
  double total = 0;
  for (const Summary& summary : scored) total += summary.score;
  char mean[32];
  // Without a scored row the mean is given as 0.0, which avoids dividing by zero.
  std::snprintf(mean, sizeof mean, "%.1f", scored.empty() ? 0.0 : total / static_cast<double>(scored.size()));
  page += "<p>" + std::to_string(count) + " submissions" +
          (scored.size() < count ? ", " + std::to_string(scored.size()) + " with a score" : std::string()) +
          ", mean score " + mean + ".</p>\n";

  page += "<h2>Scores</h2>\n<div class=\"histogram\">";
  std::array<std::size_t, 6> bins{};
  // Bins are 20 points wide and a full score has the last one to itself: 95 / 20 is 4 and 100 / 20
  // is 5. The clamp keeps an unexpected score from indexing outside the array.
  for (const Summary& summary : scored) ++bins[std::clamp(summary.score / 20, 0, 5)];
  // At least 1, so that the bar heights below can be divided by it when no row has a score.
  const std::size_t tallest = std::max<std::size_t>(1, *std::ranges::max_element(bins));
  for (std::size_t bin = 0; bin < bins.size(); ++bin) {
    // The tallest bar is 151 pixels and an empty bin still shows a line of 1. With 3 as the
    // tallest, a bin of 1 gets 1 * 150 / 3 + 1 = 51.
    page += "<div title=\"" + std::to_string(bin * 20) + ": " + std::to_string(bins[bin]) + "\" style=\"height:" +
            std::to_string(bins[bin] * 150 / tallest + 1) + "px\">" + std::to_string(bins[bin]) + "</div>";
  }
  page += "</div>\n<div class=\"histogram-labels\">";
  for (std::size_t bin = 0; bin < bins.size(); ++bin) page += "<span>" + std::to_string(bin * 20) + "</span>";
  page += "</div>\n";

  page += "<h2>Rubric items</h2>\n<table id=\"items\">\n<tr><th>Item</th><th>Passed</th><th>Rate</th></tr>\n";
  for (std::size_t item = 0; item < rubric_size; ++item) {
    // 20 is what summarize gives for a passed item, so the two values must change together.
    const auto passed = static_cast<std::size_t>(
        std::ranges::count_if(scored, [&](const Summary& summary) { return summary.points[item] == 20; }));
    const std::size_t rated = scored.size();
    // Adding half the divisor before the integer division rounds to the nearest: 2 of 3 gives (400
    // + 3) / 6 = 67, where plain division would give 66.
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
  // These headings must match the cells written per row below in number and order, as the script
  // sorts by column position.
  page += "<th data-type=\"number\">Connections</th><th data-type=\"number\">Messages</th><th data-type=\"text\">Timed out</th>"
          "<th data-type=\"text\">Reason</th><th data-type=\"text\">First error</th><th data-type=\"text\">Note</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < count; ++i) {
    const Summary& summary = summaries[i];
    page += "<tr class=\"submission\"><td data-value=\"" + html(results[i].submission.name) + "\"><a href=\"#submission-" +
            std::to_string(i) + "\">" + html(results[i].submission.name) + "</a></td>" + number_cell(summary, summary.score);
    for (const int points : summary.points) page += number_cell(summary, points);
    // An error equal to the reason is left blank so that the row says it once. A row without a
    // score shows its whole note.
    page += "<td class=\"number\">" + std::to_string(summary.connections) + "</td><td class=\"number\">" +
            std::to_string(summary.messages) + "</td><td>" + (summary.timed_out ? "yes" : "no") + "</td><td>" +
            html(summary.reason) + "</td><td>" + html(summary.first_error == summary.reason ? "" : summary.first_error) +
            "</td><td>" + html(summary.scored ? note_beside(summary.reason, summary.note) : summary.note) +
            "</td></tr>\n";
  }
  page += "</tbody>\n</table>\n<h2>Submissions</h2>\n";
  const std::filesystem::path root = class_folder(results);
  for (std::size_t i = 0; i < count; ++i) html_submission(page, results[i], summaries[i], i, root);
  // The script comes last in the body because it looks up the class table and the sections as soon
  // as it runs.
  page += "<script>" + std::string(page_script) + "</script>\n</body>\n</html>\n";
  return page;
}

// Computes the summaries itself, in the order of results, which gives report_of the matching
// positions it needs.
std::string report_html(std::span<const SubmissionResult> results, const RunRecord& run) {
  return report_of(results, summaries_of(results), run);
}

}  // namespace grade
