#pragma once
// Texts that grade shows or writes, whatever it writes them into.

#include <chrono>
#include <string>
#include <string_view>

namespace grade {

// valid_utf8: text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// visible_text: text as valid UTF-8 that a terminal, a page or a spreadsheet shows as it is: C0
// controls (but those in kept) and DEL as their Unicode pictures, C1 controls and the characters
// that reorder or hide text (bidirectional controls, zero-width format characters) as their code,
// "<U+009B>".
std::string visible_text(std::string_view text, std::string_view kept = {});

// with_hidden_characters_escaped: JSON text (valid UTF-8) with each character that visible_text
// shows by its code written as a \u escape instead, so that the file shows as it is wherever
// it is printed and still reads back the same.
std::string with_hidden_characters_escaped(std::string_view json);

// sequence_length: the length of the UTF-8 sequence that starts with the byte lead, in valid
// UTF-8.
std::size_t sequence_length(unsigned char lead);

// is_shown_control: true when visible_text shows the one character that begins character (UTF-8)
// in place of itself.
bool is_shown_control(std::string_view character);

// last_line: the last line of text that is not blank, without its line feed.
std::string last_line(std::string_view text);

// utc_text: the time as ISO 8601 UTC to the second, 2026-12-21T16:40:03Z.
std::string utc_text(std::chrono::system_clock::time_point time);

// base64: RFC 4648 with padding.
std::string base64(std::string_view bytes);

}  // namespace grade
