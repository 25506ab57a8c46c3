#pragma once
// The texts of the lines the connection task prints about a client, for the server and for the
// programs that read its console.

#include <string_view>

namespace connection {

// "[address] error; closing the connection": the line of a connection that ended in failure.
inline constexpr std::string_view closing_suffix = "; closing the connection";
// "[address] disconnected. Score: N/100": the first line of the score report.
inline constexpr std::string_view score_prefix = "disconnected. Score: ";

}  // namespace connection
