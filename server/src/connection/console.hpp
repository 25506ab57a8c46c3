#pragma once
// The console: whole lines, each written with one output call under its stream's lock, so lines
// of different clients never mix and nothing waits in a buffer.

#include <string_view>

namespace connection {

enum class ConsoleStream { out, err };

// print_line writes line (which ends with its line feed) to standard output or standard error.
// Throws TaskAbort with "failed printing to stdout: {}" (or stderr) when the line cannot be written.
void print_line(ConsoleStream stream, std::string_view line);

// print_line_unchecked writes line and ignores any failure: for messages about a failure.
void print_line_unchecked(ConsoleStream stream, std::string_view line) noexcept;

}  // namespace connection
