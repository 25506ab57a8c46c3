#pragma once
// Checks shared by the fuzz targets: a broken invariant prints what broke and aborts, which the
// fuzzer reports as a finding with the input that caused it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"
#include "protocol/text.hpp"

namespace fuzz {

inline void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// require_well_placed checks that a failure points at a byte offset within the message: its
// line exists, its column stays on that line, and a failure for the end of the bytes points at
// their end.
inline void require_well_placed(const protocol::JsonError& error,
                                std::span<const std::uint8_t> bytes) {
  require(!error.text.empty(), "a failure has a text");
  require(error.line >= 1, "line numbers start at 1");
  std::size_t line_start = 0;
  for (std::uint64_t line = 1; line < error.line; ++line) {
    const auto feed = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(line_start),
                                bytes.end(), std::uint8_t{'\n'});
    require(feed != bytes.end(), "the line of a failure exists");
    line_start = static_cast<std::size_t>(feed - bytes.begin()) + 1;
  }
  require(line_start + error.column <= bytes.size(), "a failure points within the bytes");
  const auto line_bytes = bytes.subspan(line_start, error.column);
  require(std::find(line_bytes.begin(), line_bytes.end(), std::uint8_t{'\n'}) == line_bytes.end(),
          "the column of a failure stays on its line");
  if (error.text.starts_with("EOF while parsing")) {
    require(line_start + error.column == bytes.size(), "an end-of-input failure is at the end");
  }
}

// require_one_line_quotes checks that lossy decoding gives UTF-8 and that its quoted form holds no
// raw line break.
inline void require_one_line_quotes(std::span<const std::uint8_t> bytes) {
  const std::string text = protocol::decode_utf8_lossy(bytes);
  require(protocol::is_valid_utf8(as_bytes(text)), "lossy decoding gives UTF-8");
  const std::string quoted = protocol::quote_text(text);
  require(quoted.find_first_of("\n\r") == std::string::npos, "a quoted text holds no line break");
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
          "a quoted text stands between double quotes");
}

// require_round_trip checks that a decoded message, rendered, decodes to the same message, and
// that trailing whitespace changes nothing.
template <class Message, class Decode, class Render>
void require_round_trip(const Message& message, std::span<const std::uint8_t> bytes,
                        Decode decode, Render render) {
  const std::string rendered = render(message);
  require(rendered.find_first_of("\n\r\t") == std::string::npos, "a rendering is on one line");
  const auto again = decode(as_bytes(rendered));
  require(again.has_value(), "a rendered message decodes");
  require(*again == message, "a rendered message decodes to itself");
  std::string padded(bytes.begin(), bytes.end());
  padded += " \r\n\t";
  const auto with_whitespace = decode(as_bytes(padded));
  require(with_whitespace.has_value() && *with_whitespace == message,
          "whitespace after a message changes nothing");
}

}  // namespace fuzz
