#pragma once
// The names of the five rubric items, in the order the score report lists them. The last one is
// followed in the report by its detail in parentheses. Programs that read the report (grade) match
// these same names.

#include <array>
#include <string_view>

namespace connection {

inline constexpr std::array<std::string_view, 5> rubric_item_names{
    "Valid Hello Message",
    "Valid Encrypted Message",
    "Symmetric key encrypted with the server's public key",
    "Message correctly encrypted with the symmetric key and nonce",
    "New key and nonce for every message",
};

}  // namespace connection
