#pragma once
// The console: whole lines, each written with one output call under its stream's lock, so lines
// of different clients never mix and nothing waits in a buffer.

#include <expected>
#include <string>
#include <string_view>

namespace connection {

enum class ConsoleStream { out, err };

// try_print_line writes line (which ends with its line feed) to standard output or standard
// error. Fails with "failed printing to stdout: {}" (or stderr) and the error's display text when
// the line cannot be written.
std::expected<void, std::string> try_print_line(ConsoleStream stream, std::string_view line);

// print_line is try_print_line for a connection task, which a console line that cannot be written
// abandons: it throws TaskAbort with the failure's text.
void print_line(ConsoleStream stream, std::string_view line);

// print_line_unchecked writes line and ignores any failure: for messages about a failure.
void print_line_unchecked(ConsoleStream stream, std::string_view line) noexcept;

}  // namespace connection
