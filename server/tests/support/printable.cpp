/*
 * Renders bytes as readable ASCII, with the string_view overload forwarding to the span one.
 */
#include "printable.hpp"

namespace testing_support {

std::string printable(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : bytes) {
    // Escaping the backslash too keeps the output unambiguous: a literal \x41 shows as \x5cx41.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

std::string printable(std::string_view bytes) {
  return printable(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace testing_support
