#pragma once
// The names of signals, as people read them.

#include <string>

namespace sys {

// signal_name: "SIGSEGV" for SIGSEGV; "signal N" for a number with no name.
std::string signal_name(int signal);

}  // namespace sys
