/*
 * Checks, repairs and quotes UTF-8 text. The functions that walk text rely on next_utf8_sequence,
 * which measures the sequence at a position and tells whether it is well formed; they advance by
 * its length in either case. Lossy decoding and quoting put a replacement character where a
 * sequence is ill-formed, whereas validation stops there. Quoting also consults ICU's character
 * properties to decide which code points are shown as they are and which are escaped.
 */
#include "protocol/text.hpp"

#include <unicode/uchar.h>

namespace protocol {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The well-formed byte sequences of UTF-8: the range allowed for the second byte depends on the
// first, which is how overlong forms, surrogates and code points above U+10FFFF are excluded.
struct LeadByte {
  std::uint8_t length;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

// Length 0 marks a byte that cannot start a multi-byte sequence: 0x80 to 0xC1 and 0xF5 upwards.
// 0xED must be tested before the range 0xE1 to 0xEF that contains it, or surrogates would pass.
constexpr LeadByte lead_byte(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Needs a well-formed sequence of the given length, as nothing is checked here. For E2 82 AC the
// lead gives 2, the next byte makes it 0x82 and the last 0x20AC.
std::uint32_t code_point_of(std::span<const std::uint8_t> bytes, std::size_t at,
                            std::size_t length) {
  static constexpr std::uint8_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t code_point = bytes[at] & lead_mask[length];
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (bytes[at + i] & 0x3F);
  return code_point;
}

bool is_printable(std::uint32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    // Among the space separators only the plain space counts as printable; U+00A0, for instance,
    // is escaped.
    case U_SPACE_SEPARATOR:
      return code_point == ' ';
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  static constexpr char digits[] = "0123456789abcdef";
  char hex[8];
  std::size_t count = 0;
  do {
    hex[count++] = digits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (count > 0) out += hex[--count];
  out += '}';
}

}  // namespace

// The position must lie inside bytes. An ill-formed result covers the lead and the continuation
// bytes accepted so far, but not the offending byte, which may start a sequence itself: E2 82 41
// gives length 2, then 41 is read as "A". The length is at least 1, so callers' loops always
// advance.
Utf8Sequence next_utf8_sequence(std::span<const std::uint8_t> bytes, std::size_t at) {
  const std::uint8_t first = bytes[at];
  if (first < 0x80) return {1, true};
  const LeadByte lead = lead_byte(first);
  if (lead.length == 0) return {1, false};
  std::size_t length = 1;
  for (; length < lead.length; ++length) {
    if (at + length >= bytes.size()) return {length, false};
    const std::uint8_t next = bytes[at + length];
    const bool allowed = length == 1 ? next >= lead.second_low && next <= lead.second_high
                                     : next >= 0x80 && next <= 0xBF;
    if (!allowed) return {length, false};
  }
  return {length, true};
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    const Utf8Sequence sequence = next_utf8_sequence(bytes, at);
    if (!sequence.well_formed) return false;
    at += sequence.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Only a first estimate: a replacement takes three bytes and may stand for a single one.
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Sequence sequence = next_utf8_sequence(bytes, at);
    if (sequence.well_formed) {
      out.append(reinterpret_cast<const char*>(bytes.data() + at), sequence.length);
    } else {
      out += replacement_character;
    }
    at += sequence.length;
  }
  return out;
}

std::string quote_text(std::string_view utf8_text) {
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(utf8_text.data()), utf8_text.size());
  std::string out;
  out.reserve(utf8_text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Sequence sequence = next_utf8_sequence(bytes, at);
    if (!sequence.well_formed) {
      out += replacement_character;
      at += sequence.length;
      continue;
    }
    const std::uint32_t code_point = code_point_of(bytes, at, sequence.length);
    switch (code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (!is_printable(code_point) ||
            u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_GRAPHEME_EXTEND)) {
          append_hex_escape(out, code_point);
        } else {
          out.append(utf8_text.substr(at, sequence.length));
        }
    }
    at += sequence.length;
  }
  out += '"';
  return out;
}

std::string message_prefix(std::uint64_t number) { return "message " + std::to_string(number) + ": "; }

}  // namespace protocol
