/*
 * Turns text into forms that can be shown or stored. The two functions that replace hidden
 * characters walk UTF-8 one sequence at a time and share one test for what to replace; they differ
 * in what they put in its place. visible_text first mends its input, while the JSON one relies on
 * its caller for valid UTF-8, as json_string provides it.
 */
#include "text/text.hpp"

#include "protocol/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>

namespace grade {

std::string valid_utf8(std::string_view text) {
  return protocol::decode_utf8_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Holds for lead bytes only: a continuation byte such as 0x80 would count as the start of two.
std::size_t sequence_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

namespace {

// Joins the payload bits, six from each continuation byte: C2 9B gives 2 << 6 | 0x1B, which is
// 0x9B.
char32_t code_point(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// The C1 controls and the characters that reorder or hide text around them (bidirectional
// embeddings, overrides and isolates, marks, line and paragraph separators, zero-width format
// characters): none has a picture of its own, so each shows as its code.
bool shown_by_code(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

std::string code_text(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(c));
  return text;
}

}  // namespace

std::string visible_text(std::string_view text, std::string_view kept) {
  const std::string valid = valid_utf8(text);
  std::string out;
  for (std::size_t at = 0; at < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[at]);
    const std::string_view sequence = std::string_view(valid).substr(at, sequence_length(lead));
    at += sequence.size();
    if (lead < 0x20 && kept.find(static_cast<char>(lead)) == std::string_view::npos) {
      // U+2400 and on: the control pictures.
      out += "\xe2\x90";
      // The third byte carries the control's number: escape, 0x1B, gives 0x9B, so E2 90 9B, which
      // is U+241B.
      out += static_cast<char>(0x80 + lead);
    } else if (lead == 0x7f) {
      out += "\u2421";
    } else if (const char32_t c = code_point(sequence); shown_by_code(c)) {
      out += code_text(c);
    } else {
      out += sequence;
    }
  }
  return out;
}

std::string with_hidden_characters_escaped(std::string_view json) {
  std::string out;
  for (std::size_t at = 0; at < json.size();) {
    const auto lead = static_cast<unsigned char>(json[at]);
    const std::string_view sequence = json.substr(at, std::min(sequence_length(lead), json.size() - at));
    at += sequence.size();
    const char32_t c = code_point(sequence);
    // The highest character shown_by_code accepts is U+FEFF, so four hex digits are enough and no
    // surrogate pair is needed; the six characters and their null fit in escape.
    if (lead >= 0x80 && shown_by_code(c)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += sequence;
    }
  }
  return out;
}

bool is_shown_control(std::string_view character) {
  const std::string valid = valid_utf8(character);
  if (valid.empty()) return false;
  const auto lead = static_cast<unsigned char>(valid[0]);
  // The same tests as in visible_text with nothing kept, so a tab or a line feed counts too.
  return lead < 0x20 || lead == 0x7f || shown_by_code(code_point(std::string_view(valid).substr(0, sequence_length(lead))));
}

std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // Trailing blanks are gone, so the last line feed left stands just before the line wanted;
  // without one, the whole text is that line.
  const std::size_t start = text.rfind('\n');
  std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string utc_text(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // A group of n bytes fills n + 1 digits and the rest is padding: the single byte M, 0x4D,
    // makes the group 0x4D0000, whose digits 19 and 16 give TQ==.
    for (std::size_t k = 0; k < 4; ++k) out += k <= left ? digits[group >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

}  // namespace grade
