/*
 * Puts SIG before the C library's abbreviation, and falls back to the number where it has none.
 */
#include "system/signal_name.hpp"

#include <cstring>

namespace sys {

std::string signal_name(int signal) {
  if (const char* abbreviation = sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(signal);
}

}  // namespace sys
