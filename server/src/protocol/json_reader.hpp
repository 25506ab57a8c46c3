#pragma once
// The JSON grammar over a Cursor: strings, numbers, literals, arrays and objects, read where the
// message's schema wants a value of one kind and skipped where it wants none. Every function
// reads in place from the bytes of the message and copies out only the values it is asked for.
//
// The value readers start at the value's first byte (whitespace skipped) and stop right after
// the value; the failure they give carries the offset that its position rule names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/json_cursor.hpp"
#include "protocol/json_failure.hpp"
#include "protocol/wire_types.hpp"

namespace protocol::json {

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

  Cursor& cursor() { return cursor_; }

  // read_text reads a string value into out, checked completely (escapes, surrogates, UTF-8).
  Result<void> read_text(std::string& out);
  // read_byte_array reads an array of byte values (integers 0 to 255) of any length.
  Result<void> read_byte_array(Bytes& out);
  // read_nonce reads an array of exactly 32 byte values.
  Result<void> read_nonce(std::array<std::uint8_t, 32>& out);

  // skip_value checks any value for syntax only, at any depth, without recursion.
  Result<void> skip_value();

  // reject_value reads the value under the cursor to its end, or to its opening bracket or brace
  // for an array or an object, and fails with "invalid type" against expected; or with the
  // syntax failure met while reading it.
  std::unexpected<FailureRecorded> reject_value(std::string_view expected);

  // read_sequence reads "[" elements "]" with the cursor on the bracket, calling
  // read_element(index) for each element with the cursor on its first byte. With an exact
  // length, fewer elements fail with "invalid length" against expected_length and one more with
  // "trailing characters".
  template <class ReadElement>
  Result<void> read_sequence(std::size_t exact_length, std::string_view expected_length,
                             ReadElement&& read_element);

  // read_object reads "{" members "}" with the cursor on the brace. Each key is read checked
  // into key; read_member(key) is then called with the cursor after the key and the whitespace
  // that follows it, and must read the colon (read_colon) and the member's value.
  template <class ReadMember>
  Result<void> read_object(std::string& key, ReadMember&& read_member);

  // read_colon reads the colon between a key and its value, and the whitespace after it.
  Result<void> read_colon();

 private:
  enum class Next { element, closed };

  struct NumberText {
    std::size_t start;
    bool negative;
    bool integral;       // no fraction, no exponent
    bool overflow;       // integral digits beyond 64 bits
    std::uint64_t magnitude;
  };

  // open_container consumes "[" or "{" and the whitespace after it: true when an element
  // follows, false when the container closed at once.
  Result<bool> open_container(bool object);
  // after_element reads what follows an element: the comma and the whitespace before the next
  // element, or the closing bracket or brace.
  Result<Next> after_element(bool object);
  Result<Next> after_element_in_general(bool object);
  // end_of_exact_sequence reads what follows the last element of a sequence of fixed length.
  Result<void> end_of_exact_sequence();

  Result<void> read_key(std::string& out);
  Result<void> skip_member_key();
  Result<std::uint8_t> read_byte_value();
  Result<std::uint8_t> read_byte_value_in_general();
  Result<FoundValue> read_found_value();

  // scan_string reads a string with the cursor on its opening quote. With out, the string is
  // decoded into out and checked completely; without, only its escapes and control bytes are.
  Result<void> scan_string(std::string* out);
  Result<void> scan_escape(std::string* out);
  Result<std::uint32_t> scan_hex_digits();
  Result<void> scan_literal(std::string_view word);
  Result<NumberText> scan_number();
  Result<FoundValue> number_value(const NumberText& number);

  Cursor cursor_;
};

// The two functions below run once per element of every byte array, so their common case, compact
// JSON, is decided inline; everything else goes to the general functions.

inline Result<Reader::Next> Reader::after_element(bool object) {
  const std::span<const std::uint8_t> rest = cursor_.rest();
  if (rest.size() >= 2 && rest[0] == ',' && rest[1] > ' ' && rest[1] != (object ? '}' : ']')) {
    cursor_.advance();
    return Next::element;
  }
  return after_element_in_general(object);
}

inline Result<std::uint8_t> Reader::read_byte_value() {
  // One to three digits followed by a byte that cannot continue a number.
  const std::span<const std::uint8_t> rest = cursor_.rest();
  if (rest.size() >= 4) {
    const unsigned first = rest[0] - '0';
    const unsigned second = rest[1] - '0';
    const unsigned third = rest[2] - '0';
    const unsigned fourth = rest[3] - '0';
    std::size_t length = 0;
    unsigned value = 0;
    if (first > 9) {
      length = 0;
    } else if (second > 9) {
      length = 1;
      value = first;
    } else if (first != 0 && third > 9) {
      length = 2;
      value = first * 10 + second;
    } else if (first != 0 && fourth > 9) {
      length = 3;
      value = first * 100 + second * 10 + third;
    }
    const std::uint8_t after = rest[length];
    if (length != 0 && value <= 255 && after != '.' && after != 'e' && after != 'E') {
      cursor_.advance(length);
      return static_cast<std::uint8_t>(value);
    }
  }
  return read_byte_value_in_general();
}

template <class ReadElement>
Result<void> Reader::read_sequence(std::size_t exact_length, std::string_view expected_length,
                                   ReadElement&& read_element) {
  const Result<bool> has_elements = open_container(false);
  if (!has_elements) return std::unexpected(has_elements.error());
  std::size_t count = 0;
  if (*has_elements) {
    for (;;) {
      if (Result<void> element = read_element(count); !element) return element;
      ++count;
      if (count == exact_length) return end_of_exact_sequence();
      const Result<Next> next = after_element(false);
      if (!next) return std::unexpected(next.error());
      if (*next == Next::closed) break;
    }
  }
  if (exact_length != unbounded && count < exact_length) {
    return cursor_.fail({FailureKind::invalid_length, cursor_.offset(), {}, expected_length, count});
  }
  return {};
}

template <class ReadMember>
Result<void> Reader::read_object(std::string& key, ReadMember&& read_member) {
  const Result<bool> has_members = open_container(true);
  if (!has_members) return std::unexpected(has_members.error());
  if (!*has_members) return {};
  for (;;) {
    if (Result<void> read = read_key(key); !read) return read;
    cursor_.skip_whitespace();
    if (Result<void> member = read_member(std::as_const(key)); !member) return member;
    const Result<Next> next = after_element(true);
    if (!next) return std::unexpected(next.error());
    if (*next == Next::closed) return {};
  }
}

}  // namespace protocol::json
