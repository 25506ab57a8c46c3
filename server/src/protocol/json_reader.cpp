/*
 * Decodes JSON values straight from the message bytes in one forward pass, without building a
 * tree. The reading methods start with the cursor on the first byte of a value or key and, on
 * success, leave it just after what they consumed; whitespace between tokens is skipped by the
 * methods that handle brackets, commas and colons. Wanted values go into the caller's output,
 * unwanted ones through skip_value, and a value of the wrong type through reject_value, which
 * reads it in order to name it. A failure is recorded in the cursor where it is found, and only
 * the FailureRecorded marker travels up, so callers must return at once rather than record
 * another.
 */
#include "protocol/json_reader.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include "protocol/text.hpp"

namespace protocol::json {

namespace {

bool is_digit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

// Gives -1 for a byte that is no hex digit, which scan_hex_digits treats like the end of the
// bytes.
int hex_value(std::uint8_t byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// The code point picks the length of one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0
// 9F 98 80. The caller must not pass a lone surrogate, which would give invalid UTF-8; scan_escape
// rejects or combines surrogates first.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A number that the standard conversion finds out of range is either too large for a double or
// so small that it rounds to zero; which one follows from the decimal exponent of its first
// significant digit. The text is a syntactically valid JSON number.
bool is_beyond_double_range(std::span<const std::uint8_t> text) {
  std::size_t at = text[0] == '-' ? 1 : 0;
  bool significant = false;
  long long magnitude = 0;  // decimal exponent of the first significant digit
  long long integer_digits = 0;
  for (; at < text.size() && is_digit(text[at]); ++at, ++integer_digits) {
    if (!significant && text[at] != '0') {
      significant = true;
      magnitude = -integer_digits;
    }
  }
  // A digit at index i of n integer digits has exponent n - 1 - i, so the 1 of 123 gets 2. If the
  // integer part is 0, the fraction loop sets the magnitude anew: in 0.001 it becomes -3.
  magnitude += integer_digits - 1;
  if (at < text.size() && text[at] == '.') {
    ++at;
    for (long long place = 1; at < text.size() && is_digit(text[at]); ++at, ++place) {
      if (!significant && text[at] != '0') {
        significant = true;
        magnitude = -place;
      }
    }
  }
  // With zeros alone the value is zero whatever the exponent says, as in 0e999.
  if (!significant) return false;
  long long exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    // text[at] exists here, because scan_number accepts an 'e' only when a digit follows, with or
    // without a sign.
    const bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+') ++at;
    // Saturating: any exponent beyond a few thousand decides the matter on its own.
    for (; at < text.size(); ++at) {
      // Growth stops at 9,999,999 at the latest, so a long run of exponent digits cannot overflow.
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[at] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Numbers that get here lie far from 1 on either side, so the sign of the sum is enough: 123e400
  // gives 402 and is too large, 0.001e-400 gives -403 and is too small.
  return magnitude + exponent >= 0;
}

}  // namespace

// Consumes the opening bracket under the cursor. True means that an element or key comes next and
// is under the cursor; false means that the container was empty and its closing bracket is
// consumed too.
Result<bool> Reader::open_container(bool object) {
  cursor_.advance();
  cursor_.skip_whitespace();
  if (cursor_.at_end()) {
    return cursor_.fail_here(object ? FailureKind::eof_while_parsing_object
                                    : FailureKind::eof_while_parsing_list);
  }
  if (cursor_.peek() == (object ? '}' : ']')) {
    cursor_.advance();
    return false;
  }
  return true;
}

// Called just after an element. Next::closed means the closing bracket is consumed; Next::element
// means the comma and the whitespace behind it are consumed, so the cursor is on the next element
// or key.
Result<Reader::Next> Reader::after_element_in_general(bool object) {
  const std::uint8_t close = object ? '}' : ']';
  cursor_.skip_whitespace();
  if (cursor_.at_end()) {
    return cursor_.fail_here(object ? FailureKind::eof_while_parsing_object
                                    : FailureKind::eof_while_parsing_list);
  }
  if (cursor_.peek() == close) {
    cursor_.advance();
    return Next::closed;
  }
  if (cursor_.peek() != ',') {
    return cursor_.fail_at_byte(object ? FailureKind::expected_object_comma_or_end
                                       : FailureKind::expected_list_comma_or_end,
                                FailureKind::eof_while_parsing_value);
  }
  cursor_.advance();
  cursor_.skip_whitespace();
  // The text depends on where the bytes end: "[1" reports the end of a list, "[1," the end of a
  // value.
  if (cursor_.at_end()) return cursor_.fail_here(FailureKind::eof_while_parsing_value);
  // Only the matching bracket counts as a trailing comma. In "[1,}" the brace is handed on as the
  // next element, and reading that element fails.
  if (cursor_.peek() == close) {
    return cursor_.fail_at_byte(FailureKind::trailing_comma, FailureKind::eof_while_parsing_value);
  }
  return Next::element;
}

// For a sequence whose elements have all been read: only the closing bracket may follow. Any comma
// is already a failure, and the rest of the method only picks its kind and position.
Result<void> Reader::end_of_exact_sequence() {
  cursor_.skip_whitespace();
  if (cursor_.at_end()) return cursor_.fail_here(FailureKind::eof_while_parsing_list);
  if (cursor_.peek() == ']') {
    cursor_.advance();
    return {};
  }
  if (cursor_.peek() != ',') {
    return cursor_.fail_at_byte(FailureKind::expected_list_comma_or_end,
                                FailureKind::eof_while_parsing_list);
  }
  // A comma after the last element: another element follows, or the bytes end, or the list
  // closes after a trailing comma.
  cursor_.advance();
  cursor_.skip_whitespace();
  if (cursor_.peek_is(']')) {
    return cursor_.fail_at_byte(FailureKind::trailing_comma, FailureKind::trailing_characters);
  }
  // Both kinds are the same, but the offset still differs: one past the extra element's first
  // byte, or the end of the bytes.
  return cursor_.fail_at_byte(FailureKind::trailing_characters, FailureKind::trailing_characters);
}

// Whitespace before the colon must already be skipped, as skip_member_key does; whitespace after
// it is skipped here, which leaves the cursor on the value.
Result<void> Reader::read_colon() {
  if (!cursor_.peek_is(':')) {
    return cursor_.fail_at_byte(FailureKind::expected_colon, FailureKind::eof_while_parsing_object);
  }
  cursor_.advance();
  cursor_.skip_whitespace();
  return {};
}

Result<void> Reader::read_key(std::string& out) {
  if (!cursor_.peek_is('"')) {
    return cursor_.fail_at_byte(FailureKind::key_must_be_a_string, FailureKind::eof_while_parsing_value);
  }
  // scan_string appends and then checks the whole string as UTF-8, so leftovers from an earlier
  // key would end up in this one.
  out.clear();
  return scan_string(&out);
}

// Leaves the cursor on the member's value. The null output means that the key's escapes are
// checked for form, but its text is neither stored nor checked as UTF-8.
Result<void> Reader::skip_member_key() {
  if (!cursor_.peek_is('"')) {
    return cursor_.fail_at_byte(FailureKind::key_must_be_a_string, FailureKind::eof_while_parsing_value);
  }
  if (Result<void> key = scan_string(nullptr); !key) return key;
  cursor_.skip_whitespace();
  return read_colon();
}

Result<void> Reader::read_text(std::string& out) {
  // A value of another type is described in the failure: 5 gives "invalid type: integer `5`,
  // expected a string".
  if (!cursor_.peek_is('"')) return reject_value(expected_text);
  out.clear();
  return scan_string(&out);
}

// out is cleared only once a '[' is seen, and after a failure it holds the elements read before
// it, so its content counts only on success.
Result<void> Reader::read_byte_array(Bytes& out) {
  if (!cursor_.peek_is('[')) return reject_value(expected_byte_array);
  out.clear();
  return read_sequence(unbounded, {}, [&](std::size_t) -> Result<void> {
    const Result<std::uint8_t> byte = read_byte_value();
    if (!byte) return std::unexpected(byte.error());
    out.push_back(*byte);
    return {};
  });
}

Result<void> Reader::read_nonce(std::array<std::uint8_t, 32>& out) {
  if (!cursor_.peek_is('[')) return reject_value(expected_nonce);
  return read_sequence(out.size(), expected_nonce, [&](std::size_t index) -> Result<void> {
    const Result<std::uint8_t> byte = read_byte_value();
    if (!byte) return std::unexpected(byte.error());
    // The index is not checked here; it must stay below out.size(), the count given to
    // read_sequence. After a failure the earlier elements have already been overwritten.
    out[index] = *byte;
    return {};
  });
}

// Accepts plain integers from 0 to 255. Other integers are an invalid value, such as 256 or -1.
// Whatever number_value turns into a double is an invalid type: 1.0, 1e2, -0, and integers too
// large for 64 bits.
Result<std::uint8_t> Reader::read_byte_value_in_general() {
  if (cursor_.at_end() || (cursor_.peek() != '-' && !is_digit(cursor_.peek()))) {
    return reject_value(expected_byte);
  }
  const Result<NumberText> number = scan_number();
  if (!number) return std::unexpected(number.error());
  // magnitude is meaningful only without overflow, so the flag has to be tested before the range.
  if (number->integral && !number->negative && !number->overflow) {
    if (number->magnitude <= 255) return static_cast<std::uint8_t>(number->magnitude);
    return cursor_.fail({FailureKind::invalid_value, cursor_.offset(),
                         FoundValue::of_integer(number->magnitude), expected_byte});
  }
  Result<FoundValue> value = number_value(*number);
  if (!value) return std::unexpected(value.error());
  const FailureKind kind =
      value->kind == FoundValue::Kind::floating_point ? FailureKind::invalid_type : FailureKind::invalid_value;
  return cursor_.fail({kind, cursor_.offset(), std::move(*value), expected_byte});
}

// Reads the unwanted value before blaming its type, so a malformed one reports its own syntax
// failure instead: "trux" gives "expected ident", not "invalid type". The failure's offset is the
// end of a scalar, but the opening bracket of a container, which is not consumed.
std::unexpected<FailureRecorded> Reader::reject_value(std::string_view expected) {
  Result<FoundValue> found = read_found_value();
  if (!found) return std::unexpected(found.error());
  return cursor_.fail({FailureKind::invalid_type, cursor_.offset(), std::move(*found), expected});
}

Result<FoundValue> Reader::read_found_value() {
  if (cursor_.at_end()) return cursor_.fail_here(FailureKind::eof_while_parsing_value);
  switch (cursor_.peek()) {
    case '"': {
      std::string text;
      if (Result<void> read = scan_string(&text); !read) return std::unexpected(read.error());
      return FoundValue::of_string(std::move(text));
    }
    case 't':
      if (Result<void> read = scan_literal("true"); !read) return std::unexpected(read.error());
      return FoundValue::of_boolean(true);
    case 'f':
      if (Result<void> read = scan_literal("false"); !read) return std::unexpected(read.error());
      return FoundValue::of_boolean(false);
    case 'n':
      if (Result<void> read = scan_literal("null"); !read) return std::unexpected(read.error());
      return FoundValue::of(FoundValue::Kind::null);
    // Containers are named by their bracket alone and stay unread, so the caller cannot carry on
    // from here as if the value were consumed.
    case '[': return FoundValue::of(FoundValue::Kind::sequence);
    case '{': return FoundValue::of(FoundValue::Kind::map);
    default:
      if (cursor_.peek() == '-' || is_digit(cursor_.peek())) {
        const Result<NumberText> number = scan_number();
        if (!number) return std::unexpected(number.error());
        return number_value(*number);
      }
      return cursor_.fail_at_byte(FailureKind::expected_value, FailureKind::eof_while_parsing_value);
  }
}

// Nesting is kept in open rather than in recursive calls, so deep input uses heap memory and not
// the call stack. For {"a":[1,2]} the object and then the list are pushed, 1 and 2 are skipped,
// and the two closing brackets pop both entries, which ends the loop.
Result<void> Reader::skip_value() {
  // One entry per open container, true for an object; the depth is bounded by the bytes alone.
  std::vector<bool> open;
  for (;;) {
    // A value starts under the cursor.
    if (cursor_.at_end()) return cursor_.fail_here(FailureKind::eof_while_parsing_value);
    Result<void> skipped;
    switch (cursor_.peek()) {
      case '"': skipped = scan_string(nullptr); break;
      case 't': skipped = scan_literal("true"); break;
      case 'f': skipped = scan_literal("false"); break;
      case 'n': skipped = scan_literal("null"); break;
      case '[':
      case '{': {
        const bool object = cursor_.peek() == '{';
        const Result<bool> has_elements = open_container(object);
        if (!has_elements) return std::unexpected(has_elements.error());
        // An empty container is a complete value: it is never pushed and goes on to the
        // after-value loop like a scalar.
        if (!*has_elements) break;
        // A member's key and colon are consumed before its value, so that the outer loop starts on
        // a value for objects and lists alike.
        if (object) {
          if (Result<void> key = skip_member_key(); !key) return key;
        }
        open.push_back(object);
        continue;
      }
      default:
        if (cursor_.peek() == '-' || is_digit(cursor_.peek())) {
          if (const Result<NumberText> number = scan_number(); !number) {
            return std::unexpected(number.error());
          }
          break;
        }
        return cursor_.fail_at_byte(FailureKind::expected_value, FailureKind::eof_while_parsing_value);
    }
    if (!skipped) return skipped;

    // After a value: close the containers that end here, up to the next element.
    for (;;) {
      // No container is left open, so the value that was asked for has ended. Bytes after it,
      // whitespace included, are left to the caller.
      if (open.empty()) return {};
      const bool object = open.back();
      const Result<Next> next = after_element(object);
      if (!next) return std::unexpected(next.error());
      if (*next == Next::closed) {
        open.pop_back();
        // A closed container is itself an element of the one around it, so that one is asked next.
        continue;
      }
      if (object) {
        if (Result<void> key = skip_member_key(); !key) return key;
      }
      break;
    }
  }
}

// Starts on the opening quote and ends after the closing one. Bytes between escapes are copied in
// runs: for "ab\ncd" out receives ab, the newline and then cd. With a null out the same scan only
// checks the form. out must be empty on entry, because the UTF-8 check covers all of it.
Result<void> Reader::scan_string(std::string* out) {
  cursor_.advance();
  std::size_t chunk = cursor_.offset();
  for (;;) {
    if (cursor_.at_end()) return cursor_.fail_here(FailureKind::eof_while_parsing_string);
    const std::uint8_t byte = cursor_.peek();
    // Testing single bytes is enough: in UTF-8 every byte of a multi-byte character is 0x80 or
    // above, so none can look like a quote or a backslash.
    if (byte == '"') break;
    if (byte < 0x20) {
      return cursor_.fail_at_byte(FailureKind::control_character,
                                  FailureKind::eof_while_parsing_string);
    }
    if (byte != '\\') {
      cursor_.advance();
      continue;
    }
    // The run is saved before the cursor moves past the backslash, which keeps the backslash out
    // of the text.
    if (out) append_bytes(*out, cursor_.since(chunk));
    cursor_.advance();
    if (Result<void> escape = scan_escape(out); !escape) return escape;
    chunk = cursor_.offset();
  }
  if (out) append_bytes(*out, cursor_.since(chunk));
  cursor_.advance();
  if (out) {
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(out->data()),
                                             out->size());
    // Checked once the closing quote is consumed, so the failure points to the end of the string
    // and not to the bad byte.
    if (!is_valid_utf8(text)) return cursor_.fail_here(FailureKind::invalid_unicode_code_point);
  }
  return {};
}

// Starts on the byte after the backslash. That byte is consumed before it is judged, so an unknown
// letter is reported with the offset just past it.
Result<void> Reader::scan_escape(std::string* out) {
  if (cursor_.at_end()) return cursor_.fail_here(FailureKind::eof_while_parsing_string);
  const std::uint8_t letter = cursor_.peek();
  cursor_.advance();
  char resolved = 0;
  switch (letter) {
    case '"': resolved = '"'; break;
    case '\\': resolved = '\\'; break;
    case '/': resolved = '/'; break;
    case 'b': resolved = '\b'; break;
    case 'f': resolved = '\f'; break;
    case 'n': resolved = '\n'; break;
    case 'r': resolved = '\r'; break;
    case 't': resolved = '\t'; break;
    case 'u': break;
    default: return cursor_.fail_here(FailureKind::invalid_escape);
  }
  if (letter != 'u') {
    if (out) *out += resolved;
    return {};
  }
  const Result<std::uint32_t> unit = scan_hex_digits();
  if (!unit) return std::unexpected(unit.error());
  // Skipped strings are checked for the form of their escapes only, not for surrogates.
  if (!out) return {};
  std::uint32_t code_point = *unit;
  if (is_low_surrogate(code_point)) return cursor_.fail_here(FailureKind::lone_leading_surrogate);
  if (is_high_surrogate(code_point)) {
    for (const std::uint8_t expected : {'\\', 'u'}) {
      if (!cursor_.peek_is(expected)) {
        return cursor_.fail_at_byte(FailureKind::unexpected_end_of_hex_escape,
                                    FailureKind::eof_while_parsing_string);
      }
      cursor_.advance();
    }
    const Result<std::uint32_t> low = scan_hex_digits();
    if (!low) return std::unexpected(low.error());
    if (!is_low_surrogate(*low)) return cursor_.fail_here(FailureKind::lone_leading_surrogate);
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(*out, code_point);
  return {};
}

// Exactly four digits in either case, most significant first: 00e9 gives 0xE9. A fifth digit is
// left as ordinary text.
Result<std::uint32_t> Reader::scan_hex_digits() {
  std::uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = cursor_.at_end() ? -1 : hex_value(cursor_.peek());
    if (digit < 0) {
      return cursor_.fail_at_byte(FailureKind::invalid_escape, FailureKind::eof_while_parsing_string);
    }
    cursor_.advance();
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
  }
  return unit;
}

// What follows the word is not looked at: "truex" matches "true" and leaves the x for the next
// step to reject.
Result<void> Reader::scan_literal(std::string_view word) {
  for (const char expected : word) {
    if (!cursor_.peek_is(static_cast<std::uint8_t>(expected))) {
      return cursor_.fail_at_byte(FailureKind::expected_ident, FailureKind::eof_while_parsing_value);
    }
    cursor_.advance();
  }
  return {};
}

// The first byte must be '-' or a digit, which the callers check. Scanning stops at the first byte
// that cannot continue the number and leaves it for the caller.
Result<Reader::NumberText> Reader::scan_number() {
  NumberText number{cursor_.offset(), false, true, false, 0};
  if (cursor_.peek() == '-') {
    number.negative = true;
    cursor_.advance();
  }
  if (cursor_.at_end()) return cursor_.fail_here(FailureKind::eof_while_parsing_value);
  if (cursor_.peek() == '0') {
    cursor_.advance();
    // JSON allows no leading zeros, so 012 fails at the 1, while 0.5 and 0e1 go on.
    if (!cursor_.at_end() && is_digit(cursor_.peek())) {
      return cursor_.fail_at_byte(FailureKind::invalid_number, FailureKind::eof_while_parsing_value);
    }
  } else if (is_digit(cursor_.peek())) {
    while (!cursor_.at_end() && is_digit(cursor_.peek())) {
      const auto digit = static_cast<std::uint64_t>(cursor_.peek() - '0');
      // The flag stays set once either step overflows, and the wrapped magnitude is then
      // meaningless. 18446744073709551615 still fits; one more sets the flag in the addition.
      number.overflow |= __builtin_mul_overflow(number.magnitude, 10, &number.magnitude);
      number.overflow |= __builtin_add_overflow(number.magnitude, digit, &number.magnitude);
      cursor_.advance();
    }
  } else {
    return cursor_.fail_at_byte(FailureKind::invalid_number, FailureKind::eof_while_parsing_value);
  }

  // At least one digit must follow a point or an exponent mark: "1." ends too early, and "1.x" is
  // an invalid number.
  const auto digits_follow = [&]() -> Result<void> {
    if (cursor_.at_end()) return cursor_.fail_here(FailureKind::eof_while_parsing_value);
    if (!is_digit(cursor_.peek())) {
      return cursor_.fail_at_byte(FailureKind::invalid_number, FailureKind::eof_while_parsing_value);
    }
    while (!cursor_.at_end() && is_digit(cursor_.peek())) cursor_.advance();
    return {};
  };
  if (cursor_.peek_is('.')) {
    number.integral = false;
    cursor_.advance();
    if (Result<void> fraction = digits_follow(); !fraction) return std::unexpected(fraction.error());
  }
  if (cursor_.peek_is('e') || cursor_.peek_is('E')) {
    number.integral = false;
    cursor_.advance();
    if (cursor_.peek_is('+') || cursor_.peek_is('-')) cursor_.advance();
    if (Result<void> exponent = digits_follow(); !exponent) return std::unexpected(exponent.error());
  }
  return number;
}

Result<FoundValue> Reader::number_value(const NumberText& number) {
  if (number.integral && !number.overflow) {
    constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
    if (!number.negative) return FoundValue::of_integer(number.magnitude);
    // -0 is left to the double conversion because an integer cannot hold its sign. The limit of
    // 2^63 admits -9223372036854775808, the smallest signed value.
    if (number.magnitude != 0 && number.magnitude <= most_negative) {
      // Two's complement of the magnitude, without the overflow of negating a signed value.
      return FoundValue::of_integer(static_cast<std::int64_t>(~number.magnitude + 1));
    }
  }
  const std::span<const std::uint8_t> text = cursor_.since(number.start);
  const char* first = reinterpret_cast<const char*>(text.data());
  double value = 0;
  const std::from_chars_result converted = std::from_chars(first, first + text.size(), value);
  // from_chars reports too large and too small alike and leaves value unchanged, so the two are
  // told apart here: 1e400 is a failure, 1e-400 becomes zero with its sign kept.
  if (converted.ec == std::errc::result_out_of_range) {
    if (is_beyond_double_range(text)) return cursor_.fail_here(FailureKind::number_out_of_range);
    return FoundValue::of_floating_point(number.negative ? -0.0 : 0.0);
  }
  return FoundValue::of_floating_point(value);
}

}  // namespace protocol::json
