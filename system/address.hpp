#pragma once
// The text of an IPv4 endpoint.

#include <netinet/in.h>
#include <string>

namespace sys {

// render_address: the dotted-decimal IPv4 address, a colon and the decimal port, e.g.
// 127.0.0.1:50312.
std::string render_address(const sockaddr_in& address);

}  // namespace sys
