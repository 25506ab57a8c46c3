#pragma once
// The types that the messages and the JSON layers below them share: a byte string of the wire,
// and the failure of decoding one message.

#include <cstdint>
#include <string>
#include <vector>

namespace protocol {

// On the wire a JSON array of integers from 0 to 255, one per byte.
using Bytes = std::vector<std::uint8_t>;

// The failure of decoding one message, at a line and a byte column of that message.
struct JsonError {
  std::string text;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // display: "{text} at line {line} column {column}".
  std::string display() const;

  bool operator==(const JsonError&) const = default;
};

}  // namespace protocol
