#pragma once

#include <stdexcept>
#include <string>

namespace connection {

// TaskAbort abandons one connection task: a failed signature, a failed operating-system random
// source, or a console line that cannot be written. The task's edge writes the message, which is
// the cause in its own words, on standard error and prints no closing lines; the process and the
// other connections go on. On the initial thread it ends the process with status 101.
class TaskAbort : public std::runtime_error {
 public:
  explicit TaskAbort(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace connection
