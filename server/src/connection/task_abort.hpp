#pragma once

#include <stdexcept>
#include <string>

namespace connection {

// TaskAbort abandons one connection task: a failed signature, a failed operating-system random
// source, or a console line that cannot be written. The task's edge writes the message on
// standard error and prints no closing lines; the process and the other connections go on.
class TaskAbort : public std::runtime_error {
 public:
  explicit TaskAbort(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace connection
