#pragma once
// Showing untrusted text on one console line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace protocol {

// quote_text renders valid UTF-8 text between double quotes: \" \\ \t \r \n \0 for those
// characters, \u{hex} for every character that is not printable or is Grapheme_Extend, every
// other character as itself. The result holds no raw line break.
std::string quote_text(std::string_view utf8_text);

// decode_utf8_lossy reads bytes as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace protocol
