/*
 * Writes the feedback one student gets, as plain text, Markdown or HTML. feedback_document decides
 * what is said and gathers it in a FeedbackDocument; text_of, markdown_of and html_of only lay
 * that document out and escape it for their format, so a change of content belongs in the first
 * and a change of looks in the others. An empty field means that its part is left out, and a
 * filled no_run ends the document early. feedback_file_names separately gives each submission a
 * distinct file name, in the order of the results.
 */
#include "gradebook/writers.hpp"

#include "files/out_folder.hpp"
#include "gradebook/reasons.hpp"
#include "sandbox/sandbox.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cctype>

namespace grade {
namespace {

// The limit for each of the two output streams, 8192 bytes, counted before the text is repaired or
// its paths are shortened.
constexpr std::size_t feedback_output_bytes = 8 * 1024;

// The longest name a feedback file's may have: 255 bytes, the limit of Linux's file systems, less
// its longest extension (".html") and write_whole's temporary form of it ("." and ".XXXXXX").
constexpr std::size_t file_name_bytes = 255 - std::string_view(".html").size() - std::string_view("..XXXXXX").size();

// name cut to at most bytes, on a character's edge.
std::string cut_to(std::string name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  // name[keep] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // lies inside a character, so it moves back to that character's start: "aé" cut to 2 bytes
  // becomes "a".
  std::size_t keep = bytes;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

// A submission's name as a file's: letters and digits of any script, - and _ and a . not first
// kept; every other character (a space, a slash, a control) a _.
std::string file_name_of(std::string_view submission_name) {
  const std::string valid = valid_utf8(submission_name);
  std::string name;
  // Goes character by character, not byte by byte, so that one replaced character gives one
  // underscore. This needs the valid UTF-8 made above, as the length is taken from the first byte
  // alone.
  for (std::size_t at = 0; at < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[at]);
    const std::string_view character = std::string_view(valid).substr(at, sequence_length(lead));
    at += character.size();
    // isalnum is asked about ASCII bytes only; longer characters are kept except controls, the
    // replacement character and the no-break space. A leading dot is replaced, so no name is
    // hidden or is "..": "../a b" becomes "_._a_b".
    const bool safe = lead >= 0x80 ? !is_shown_control(character) && character != "\uFFFD" && character != "\u00A0"
                                   : std::isalnum(lead) || lead == '-' || lead == '_' || (lead == '.' && !name.empty());
    name += safe ? std::string(character) : std::string("_");
  }
  return name.empty() ? "submission" : cut_to(std::move(name), file_name_bytes);
}

// The first bytes of a client's output, for its student, and how much there was.
std::string bounded_output(const Capture& capture, const SubmissionResult& result) {
  // The cut is made on raw bytes and may split a character, so the repair to valid UTF-8 has to
  // come after it.
  std::string text = without_machine_paths(valid_utf8(capture.head.substr(0, feedback_output_bytes)), result);
  if (capture.total > feedback_output_bytes) {
    // With 10000 bytes in total the line says 10000 - 8192 = 1808 more bytes.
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

// A fenced block that no backtick run of text can close early.
std::string markdown_block(std::string_view text) {
  // The fence must be longer than the longest run of backticks in the text: a run of 4 gets a
  // fence of 5, and a text without any gets the least Markdown allows, 3.
  std::size_t longest = 0;
  for (std::size_t run = 0; const char c : text) longest = std::max(longest, run = c == '`' ? run + 1 : 0);
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  const std::string shown = visible_text(text, "\n");
  // The closing fence counts only at the start of a line, so a line feed is added when the text
  // lacks one at its end.
  return fence + "text\n" + shown + (shown.empty() || shown.ends_with('\n') ? "" : "\n") + fence + "\n";
}

// A table cell's text: one line, the table's own marks escaped.
std::string markdown_cell(std::string_view text) {
  std::string out;
  for (const char c : visible_text(text)) {
    // An unescaped | would end the cell, and the other marks would start formatting, code, a tag
    // or a link. The backslash is escaped too, or one in the text would cancel the escape after
    // it. Titles, errors and hints outside the table go through here as well.
    if (c == '|' || c == '\\' || c == '`' || c == '*' || c == '_' || c == '<' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

// Plain text, shown as it is: each line's controls made visible, the items as aligned rows.
std::string text_of(const FeedbackDocument& document) {
  std::string text = visible_text(document.title) + "\n\n";
  if (!document.cost.empty()) text += "What cost the points: " + visible_text(document.cost) + "\n\n";
  for (const FeedbackItem& item : document.items) {
    // Points below 10 get a space in front, so that " 0/20" and "20/20" line up.
    text += std::string(item.points < 10 ? " " : "") + std::to_string(item.points) + "/20  " + std::string(item.name) +
            (item.reason.empty() ? "" : ": " + visible_text(item.reason)) + "\n";
  }
  if (!document.error.empty()) text += "\nThe server's error: " + visible_text(document.error) + "\n";
  if (!document.hint.empty()) text += "\nHint: " + visible_text(document.hint) + "\n";
  // Nothing ran, so the text ends here, without the parts on connections and output. The blank
  // line is needed only after a list of items.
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

// text with the folders the client ran in shown as ./: the sandbox's working folder, and the
// submission's own folder (a run without the sandbox), so that no path of the machine shows.
std::string without_machine_paths(std::string text, const SubmissionResult& result) {
  const std::string folder = result.submission.folder.string();
  for (const std::string& where : {folder, std::string(sandbox::working_folder)}) {
    // An empty folder would make the patterns "/" and "", which match in places that have nothing
    // to do with a path.
    if (where.empty()) continue;
    for (const std::string& from : {where + "/", where}) {
      const std::string to = from.ends_with('/') ? "./" : ".";
      // The search goes on behind the text just put in, so the loop ends even when the replacement
      // contains what is searched for, as with a folder given as ".".
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
      }
    }
  }
  return text;
}

std::vector<std::string> feedback_file_names(std::span<const SubmissionResult> results) {
  std::vector<std::string> names;
  for (const SubmissionResult& result : results) {
    const std::string base = file_name_of(result.submission.name);
    std::string name = base;
    // Tests against all names given so far, the numbered ones included. Three submissions named
    // Ann get Ann, Ann-2 and Ann-3, and a later one really named Ann-2 gets Ann-2-2.
    for (int n = 2; std::ranges::find(names, name) != names.end(); ++n) {
      const std::string suffix = "-" + std::to_string(n);
      // The base is shortened to make room for the suffix, so a name already at the limit does not
      // grow past it.
      name = cut_to(base, file_name_bytes - suffix.size()) + suffix;
    }
    names.push_back(name);
  }
  return names;
}

FeedbackDocument feedback_document(const SubmissionResult& result, const Summary& summary, const FeedbackTitle& title) {
  FeedbackDocument document;
  // The title ends in the score only if there is one and the caller wants it shown; otherwise it
  // says why there is none, taking the reason for an ungraded submission before the general note.
  document.title = title.name.value_or("Your submission") + ": " +
                   (!title.with_score        ? std::string("not graded")
                    : summary.scored         ? std::to_string(summary.score) + "/100"
                    : result.ungraded        ? std::string(ungraded_text(*result.ungraded))
                                             : summary.note);
  document.cost = summary.student_reason;
  // Leaves with just the title and no_run filled. The cost set above is cleared because its text
  // is already part of the no_run sentence or does not apply.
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
  // There is a grade here but no run: the items, error and hint stay, and the parts on connections
  // and output are skipped.
  if (result.not_run || result.ungraded) {
    document.no_run = "Your client was not run.";
    return document;
  }
  for (std::size_t i = 0; i < result.connections.size(); ++i) {
    document.connections.push_back({"Connection " + std::to_string(i + 1) + (result.scored_connection == i ? " (scored)" : ""),
                                    connection_lines(result.connections[i])});
  }
  document.connections_left_out = connections_left_out_text(result);
  // The heading gives the stream's full size even when the text below it is cut. Pointers are
  // paired with the headings so that the captures are not copied.
  for (const auto& [heading, capture] : {std::pair{"Standard output", &result.client.out}, std::pair{"Standard error", &result.client.err}}) {
    document.outputs.push_back({std::string(heading) + " (" + std::to_string(capture->total) + " bytes)",
                                capture->total ? bounded_output(*capture, result) : std::string()});
  }
  return document;
}

// Has the same parts in the same order as text_of and html_of, so a field added to the document
// needs a place in all three.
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
    // A stream without output keeps its heading, which says 0 bytes, and gets no empty block.
    text += heading + ":\n\n" + (output.empty() ? std::string() : markdown_block(output) + "\n");
  }
  return text;
}

std::string html_of(const FeedbackDocument& document) {
  // The policy allows inline style and nothing else, so a script added to this page would not run.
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
  // This early end has to close body and html itself, as the last line of the function is not
  // reached.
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

// Summary and document are built anew for each call, here and in the two functions below; the
// three differ only in the layout they choose.
std::string feedback_text(const SubmissionResult& result, const FeedbackTitle& title) {
  return text_of(feedback_document(result, summarize(result), title));
}

std::string feedback_markdown(const SubmissionResult& result, const FeedbackTitle& title) {
  return markdown_of(feedback_document(result, summarize(result), title));
}

std::string feedback_html(const SubmissionResult& result, const FeedbackTitle& title) {
  return html_of(feedback_document(result, summarize(result), title));
}

}  // namespace grade
