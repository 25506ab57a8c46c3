#pragma once
// Texts that grade shows or writes, whatever it writes them into.

#include <chrono>
#include <string>
#include <string_view>

namespace grade {

// valid_utf8: text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// visible_text: text as valid UTF-8 with control characters shown as their Unicode pictures, for
// a terminal or a web page.
std::string visible_text(std::string_view text);

// last_line: the last line of text that is not blank, without its line feed.
std::string last_line(std::string_view text);

// utc_text: the time as ISO 8601 UTC to the second, 2026-12-21T16:40:03Z.
std::string utc_text(std::chrono::system_clock::time_point time);

// base64: RFC 4648 with padding.
std::string base64(std::string_view bytes);

}  // namespace grade
