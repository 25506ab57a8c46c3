/*
 * Appends compact JSON values to a string the caller owns, leaving the text already in it
 * untouched. Byte arrays take their digits from a table built at compile time, while strings are
 * copied in runs that break only at a byte needing an escape.
 */
#include "protocol/json_writer.hpp"

#include <array>
#include <cstring>

namespace protocol::json {

namespace {

// Each byte value in decimal followed by a comma, so that an array is written one copy per byte.
struct ByteText {
  std::array<char, 4> text;
  std::uint8_t length;
};

// Value 7 becomes "7," with length 2 and 255 becomes "255," with length 4; unused characters stay
// zero.
constexpr std::array<ByteText, 256> byte_texts = [] {
  std::array<ByteText, 256> texts{};
  for (unsigned value = 0; value < 256; ++value) {
    ByteText& entry = texts[value];
    std::uint8_t length = 0;
    if (value >= 100) entry.text[length++] = static_cast<char>('0' + value / 100);
    if (value >= 10) entry.text[length++] = static_cast<char>('0' + value / 10 % 10);
    entry.text[length++] = static_cast<char>('0' + value % 10);
    entry.text[length++] = ',';
    entry.length = length;
  }
  return texts;
}();

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Worst case: two brackets and four characters per byte. This also leaves room for the last
  // entry's full four-character copy.
  out.resize(start + 2 + 4 * bytes.size());
  char* next = out.data() + start;
  *next++ = '[';
  for (const std::uint8_t byte : bytes) {
    const ByteText& entry = byte_texts[byte];
    // The copy has a fixed size, so a short entry leaves surplus zeros that the next entry or the
    // bracket overwrites, or the final resize cuts off.
    std::memcpy(next, entry.text.data(), entry.text.size());
    next += entry.length;
  }
  // An empty array has no comma, and stepping back would overwrite the opening bracket.
  if (!bytes.empty()) --next;  // the comma after the last value
  *next++ = ']';
  out.resize(static_cast<std::size_t>(next - out.data()));
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  // Start of the run not yet copied to out.
  std::size_t chunk = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, chunk, i - chunk);
    chunk = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex_digits[byte >> 4];
        out += hex_digits[byte & 0xF];
    }
  }
  out.append(text, chunk);
  out += '"';
}

}  // namespace protocol::json
