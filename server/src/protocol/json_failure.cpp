/*
 * Turns a recorded Failure into the text and position that a JsonError carries. to_json_error is
 * the way in: compose_text writes the message, and the newlines before the failure's offset give
 * the line and column. compose_text takes fixed wordings from fixed_text and builds the others
 * from the failure's details, with describe_found naming a value that was found. No state is kept
 * between calls.
 */
#include "protocol/json_failure.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "protocol/text.hpp"

namespace protocol {

std::string JsonError::display() const {
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace protocol

namespace protocol::json {

namespace {

// Having no default label lets a compiler that warns about unhandled enumerators point out a new
// kind without a text. The last five kinds give an empty view; compose_text deals with them before
// it asks for a fixed text.
std::string_view fixed_text(FailureKind kind) {
  switch (kind) {
    case FailureKind::eof_while_parsing_list: return "EOF while parsing a list";
    case FailureKind::eof_while_parsing_object: return "EOF while parsing an object";
    case FailureKind::eof_while_parsing_string: return "EOF while parsing a string";
    case FailureKind::eof_while_parsing_value: return "EOF while parsing a value";
    case FailureKind::expected_colon: return "expected `:`";
    case FailureKind::expected_list_comma_or_end: return "expected `,` or `]`";
    case FailureKind::expected_object_comma_or_end: return "expected `,` or `}`";
    case FailureKind::expected_ident: return "expected ident";
    case FailureKind::expected_value: return "expected value";
    case FailureKind::invalid_escape: return "invalid escape";
    case FailureKind::invalid_number: return "invalid number";
    case FailureKind::number_out_of_range: return "number out of range";
    case FailureKind::invalid_unicode_code_point: return "invalid unicode code point";
    case FailureKind::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case FailureKind::key_must_be_a_string: return "key must be a string";
    case FailureKind::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case FailureKind::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case FailureKind::trailing_comma: return "trailing comma";
    case FailureKind::trailing_characters: return "trailing characters";
    case FailureKind::missing_field:
    case FailureKind::duplicate_field:
    case FailureKind::invalid_length:
    case FailureKind::invalid_type:
    case FailureKind::invalid_value:
      break;
  }
  return {};
}

// Field names are set in backticks, while descriptions go in as they stand: length 31 with
// expected_nonce gives "invalid length 31, expected an array of length 32".
std::string compose_text(const Failure& failure) {
  const std::string expected(failure.expected);
  switch (failure.kind) {
    case FailureKind::missing_field: return "missing field `" + expected + "`";
    case FailureKind::duplicate_field: return "duplicate field `" + expected + "`";
    case FailureKind::invalid_length:
      return "invalid length " + std::to_string(failure.length) + ", expected " + expected;
    case FailureKind::invalid_type:
      return "invalid type: " + describe_found(failure.found) + ", expected " + expected;
    case FailureKind::invalid_value:
      return "invalid value: " + describe_found(failure.found) + ", expected " + expected;
    default: return std::string(fixed_text(failure.kind));
  }
}

template <class Number>
std::string decimal(Number number) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room and its error code is not looked at.
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  return std::string(digits.data(), end);
}

}  // namespace

// value must be finite: the text of an infinity or a NaN has no exponent for the steps below to
// find.
std::string render_floating_point(double value) {
  // The shortest round-trip digits come from the scientific form, "d.ddde+XX"; the plain decimal
  // form is laid out from those digits and the exponent, since the fixed form of the standard
  // library writes the exact binary value of large numbers rather than the shortest digits.
  std::array<char, 40> scientific;
  const auto end = std::to_chars(scientific.data(), scientific.data() + scientific.size(), value,
                                 std::chars_format::scientific)
                       .ptr;
  const std::string_view text(scientific.data(), static_cast<std::size_t>(end - scientific.data()));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over: "e+02" is parsed from
  // "02", "e-07" from "-07".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);

  std::string out;
  // The sign goes out first so that digits holds digits alone; negative zero keeps its sign this
  // way.
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const long point = exponent + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // 1e-07 has point -6: "0.", six zeros and "1" give 0.0000001.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // 1e+02 has point 3 and one digit, so two zeros and ".0" follow it: 100.0.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    // 1.25e+01 has digits 125 and point 2, which gives 12.5.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_found(const FoundValue& found) {
  using Kind = FoundValue::Kind;
  switch (found.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return "integer `" + decimal(found.unsigned_integer) + "`";
    case Kind::signed_integer: return "integer `" + decimal(found.signed_integer) + "`";
    case Kind::floating_point:
      return "floating point `" + render_floating_point(found.floating_point) + "`";
    case Kind::string: return "string " + quote_text(found.text);
    case Kind::sequence: return "sequence";
    case Kind::map: return "map";
  }
  return {};
}

JsonError to_json_error(const Failure& failure, std::span<const std::uint8_t> bytes) {
  // first() requires a count within the span, which the minimum ensures for whatever offset the
  // failure holds.
  const std::span<const std::uint8_t> before = bytes.first(std::min(failure.offset, bytes.size()));
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{compose_text(failure), line, before.size() - line_start};
}

}  // namespace protocol::json
