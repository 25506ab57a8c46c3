#pragma once
// The lines the server prints once it listens, for the server and for the programs that start it
// and wait for them.

#include <string_view>

namespace server {

// The listening line is listening_prefix, the listener's address and a line feed.
inline constexpr std::string_view listening_prefix = "Server listening on ";
// In grading mode, the line after it.
inline constexpr std::string_view grading_banner = "Grading mode: printing each client's progress against the rubric\n";

}  // namespace server
