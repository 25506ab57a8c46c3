#include "protocol/messages.hpp"

namespace protocol {

std::string JsonError::display() const {
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace protocol
