#pragma once
// Writing a whole buffer to a descriptor.

#include <string_view>

namespace sys {

// write_all writes every byte of bytes to fd, again after a short write or an interrupted one.
// False when a write fails (errno says why) or writes nothing.
bool write_all(int fd, std::string_view bytes);

}  // namespace sys
