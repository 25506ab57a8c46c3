#pragma once
// Compact JSON for the messages the server sends: no whitespace anywhere.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace protocol::json {

// append_byte_array writes bytes as "[" decimal values separated by "," "]".
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// append_string writes text between double quotes, escaping the double quote, the backslash and
// the bytes below 0x20 only; every other byte is copied unchanged.
void append_string(std::string& out, std::string_view text);

}  // namespace protocol::json
