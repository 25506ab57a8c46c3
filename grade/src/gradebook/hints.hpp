#pragma once
// What an error line of the server usually means and how a student fixes it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

// One row of the students' guide's error tables (docs/protocol.md), its cells exactly as the
// guide writes them (Markdown). patterns, when not empty, are the error texts the row stands for;
// otherwise the row's text itself is the pattern. In a pattern, "…" stands for any text.
struct Hint {
  std::string_view text;
  std::string_view cause;
  std::string_view fix;
  std::vector<std::string_view> patterns = {};
};

// hint_table: every row of the guide's error tables, in the guide's order, which is also the
// order in which error texts are matched.
std::span<const Hint> hint_table();

// The cause and the fix for an error text, as plain text.
struct HintText {
  std::string cause;
  std::string fix;
};

// find_hint: the hint for the error text of a "[address] ...; closing the connection" line (the
// part between the address and "; closing the connection"); nullopt when no row matches.
std::optional<HintText> find_hint(std::string_view error_text);

// core_error_text: the error text without its "message N: " and "invalid ... message: " prefixes
// and without a decoding error's " at line L column C".
std::string_view core_error_text(std::string_view error_text);

// plain_text: a Markdown table cell as plain text: code spans, emphasis and backslash escapes
// resolved, links reduced to their text, a link into the guide followed by the guide's place.
std::string plain_text(std::string_view markdown);

// guide_sections_linked: each section of the guide a hint links to, as its anchor
// ("#4-the-cryptography") and its heading's title ("The cryptography").
std::span<const std::pair<std::string_view, std::string_view>> guide_sections_linked();

// Where the class reads the guide (--guide), which hints name after the section they point to;
// empty until set: "the guide".
void set_guide_location(std::string location);

// matches_pattern: true when text is pattern with each "…" standing for one or more characters.
bool matches_pattern(std::string_view text, std::string_view pattern);

}  // namespace grade
