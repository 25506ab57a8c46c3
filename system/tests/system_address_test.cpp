#include "system/address.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace sys {
namespace {

sockaddr_in peer(const char* dotted, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &address.sin_addr), 1);
  return address;
}

TEST(RenderAddress, DottedDecimalAColonAndThePort) {
  const struct {
    const char* dotted;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 50312, "127.0.0.1:50312"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      // Each byte in its own place: a swapped byte order or a dropped zero shows here.
      {"10.0.200.3", 80, "10.0.200.3:80"},
      {"1.20.100.9", 2222, "1.20.100.9:2222"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_address(peer(c.dotted, c.port)), c.text);
  }
}

}  // namespace
}  // namespace sys
