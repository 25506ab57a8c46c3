#pragma once
// Showing untrusted text on one console line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace protocol {

// message_prefix: "message {number}: ", which begins every failure text and progress event about
// the encrypted message of that number.
std::string message_prefix(std::uint64_t number);

// quote_text renders valid UTF-8 text between double quotes: \" \\ \t \r \n \0 for those
// characters, \u{hex} for every character that is not printable or is Grapheme_Extend, every
// other character as itself. The result holds no raw line break. A byte sequence that is not
// UTF-8 is shown as U+FFFD, as decode_utf8_lossy would read it.
std::string quote_text(std::string_view utf8_text);

// decode_utf8_lossy reads bytes as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// is_valid_utf8: true when the bytes are well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The UTF-8 sequence that starts at a byte: a well-formed character of length 1 to 4, or the
// maximal invalid subsequence there (at least 1 byte), which lossy decoding replaces by one
// U+FFFD.
struct Utf8Sequence {
  std::size_t length;
  bool well_formed;
};

// next_utf8_sequence reads the sequence at bytes[at]; at must be below bytes.size().
Utf8Sequence next_utf8_sequence(std::span<const std::uint8_t> bytes, std::size_t at);

}  // namespace protocol
