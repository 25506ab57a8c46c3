#pragma once
// The score report printed in grading mode when a client has disconnected.

#include <string>
#include <vector>

#include "connection/client_progress.hpp"

namespace connection {

// report_lines: "[{address}] disconnected. Score: {}/100\n" and the five rubric lines, each with
// its line feed.
std::vector<std::string> report_lines(const std::string& address, const ClientProgress& progress);

}  // namespace connection
