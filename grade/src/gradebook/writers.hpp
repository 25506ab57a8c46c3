#pragma once
// What the gradebook's writers share inside its library. Each file renders the one record a
// submission is worked out into (Summary): summary.cpp makes it, gradebook.cpp writes the CSV,
// the JSON and the files, report.cpp the class's page, feedback.cpp each student's feedback.

#include "gradebook/gradebook.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

const Connection* scored(const SubmissionResult& result);

std::string seconds_text(double seconds);

// text with the folders the client ran in shown as ./: the sandbox's working folder, and the
// submission's own folder (a run without the sandbox), so that no path of the machine shows.
std::string without_machine_paths(std::string text, const SubmissionResult& result);

// html: text escaped for a page, its controls made visible but those in kept.
std::string html(std::string_view text, std::string_view kept = {});

// Output for a <pre>: line feeds and tabs kept, everything else made visible and escaped.
std::string html_block(std::string_view text);

// The connections a gradebook counts but does not show, as a sentence; empty when it shows all.
std::string connections_left_out_text(const SubmissionResult& result);

inline constexpr std::string_view page_style = R"(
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

std::vector<Summary> summaries_of(std::span<const SubmissionResult> results);

std::string report_of(std::span<const SubmissionResult> results, std::span<const Summary> summaries, const RunRecord& run);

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

FeedbackDocument feedback_document(const SubmissionResult& result, const Summary& summary, const FeedbackTitle& title);

std::string markdown_of(const FeedbackDocument& document);

std::string html_of(const FeedbackDocument& document);

}  // namespace grade
