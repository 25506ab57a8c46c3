#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace testing_support {

// printable shows bytes for a test failure: printable ASCII as itself, every other byte and the
// backslash as \xHH.
std::string printable(std::span<const std::uint8_t> bytes);
std::string printable(std::string_view bytes);

}  // namespace testing_support
