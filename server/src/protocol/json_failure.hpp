#pragma once
// The failure of decoding one message while it is being decoded: what went wrong, at which byte
// offset, and the details its text names. It becomes a JsonError, text and position, in one place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/wire_types.hpp"

namespace protocol::json {

// What went wrong: one kind per failure text of the decoder.
enum class FailureKind : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  key_must_be_a_string,
  lone_leading_surrogate,
  unexpected_end_of_hex_escape,
  trailing_comma,
  trailing_characters,
  missing_field,
  duplicate_field,
  invalid_length,
  invalid_type,
  invalid_value,
};

// A value found where another kind belongs, as "invalid type" and "invalid value" name it.
struct FoundValue {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating_point,
    string,
    sequence,
    map,
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating_point = 0;
  std::string text;

  static FoundValue of(Kind kind) {
    FoundValue found;
    found.kind = kind;
    return found;
  }
  static FoundValue of_boolean(bool value) {
    FoundValue found = of(Kind::boolean);
    found.boolean = value;
    return found;
  }
  static FoundValue of_integer(std::uint64_t value) {
    FoundValue found = of(Kind::unsigned_integer);
    found.unsigned_integer = value;
    return found;
  }
  static FoundValue of_integer(std::int64_t value) {
    FoundValue found = of(Kind::signed_integer);
    found.signed_integer = value;
    return found;
  }
  static FoundValue of_floating_point(double value) {
    FoundValue found = of(Kind::floating_point);
    found.floating_point = value;
    return found;
  }
  static FoundValue of_string(std::string value) {
    FoundValue found = of(Kind::string);
    found.text = std::move(value);
    return found;
  }
};

// What a value should have been, as the failure texts name it.
inline constexpr std::string_view expected_byte = "u8";
inline constexpr std::string_view expected_byte_array = "a sequence";
inline constexpr std::string_view expected_nonce = "an array of length 32";
inline constexpr std::string_view expected_text = "a string";

// The failure of a message: its kind, where it is, and what its text names.
struct Failure {
  FailureKind kind;
  // The byte offset whose line and column the JsonError carries.
  std::size_t offset;
  // For invalid_type and invalid_value: the value found.
  FoundValue found{};
  // For invalid_type, invalid_value and invalid_length: what was expected; for missing_field and
  // duplicate_field: the field's name.
  std::string_view expected{};
  // For invalid_length: the number of elements found.
  std::size_t length = 0;
};

// The grammar's functions give their value or FailureRecorded; the Failure itself, with its
// details, is recorded once by the Cursor when it is made, which keeps the values passed around
// small.
struct FailureRecorded {};

template <class T>
using Result = std::expected<T, FailureRecorded>;

// to_json_error composes the failure's text and derives its line and column from its offset in
// the bytes of the message.
JsonError to_json_error(const Failure& failure, std::span<const std::uint8_t> bytes);

// describe_found renders a value found, as in "invalid type: {}, expected {}".
std::string describe_found(const FoundValue& found);

// render_floating_point writes a double in the shortest plain decimal form that reads back as the
// same double, keeping ".0" when it has no fraction (100.0, 0.0000001, -0.0).
std::string render_floating_point(double value);

}  // namespace protocol::json
