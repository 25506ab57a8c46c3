#include "system/address.hpp"

#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>

namespace sys {

// Written digit by digit: inet_ntop formats through sprintf, which showed in a busy server's
// profile.
std::string render_address(const sockaddr_in& address) {
  std::string text;
  text.reserve(std::size("255.255.255.255:65535"));
  const auto append_decimal = [&text](unsigned value) {
    std::array<char, 5> digits{};
    const auto written = std::to_chars(digits.begin(), digits.end(), value);
    text.append(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
  };
  const std::uint32_t host_order = ntohl(address.sin_addr.s_addr);
  for (int shift = 24; shift > 0; shift -= 8) {
    append_decimal((host_order >> shift) & 0xff);
    text += '.';
  }
  append_decimal(host_order & 0xff);
  text += ':';
  append_decimal(ntohs(address.sin_port));
  return text;
}

}  // namespace sys
