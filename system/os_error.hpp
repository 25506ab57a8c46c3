#pragma once
// Texts of operating-system errors.

#include <string>

namespace sys {

// os_error_text: the C library's description of error_number alone, e.g. "Connection refused".
std::string os_error_text(int error_number);

// os_error_display: the description and the number, "{} (os error {})".
std::string os_error_display(int error_number);

// os_error_debug: "Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }".
std::string os_error_debug(int error_number);

}  // namespace sys
