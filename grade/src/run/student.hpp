#pragma once
// A student as the class's roster names them, beside the submission's own name.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace grade {

// The roster's columns that the gradebook and the exports carry, beside its name column.
inline constexpr std::array<std::string_view, 5> roster_columns = {"id", "sis_id", "login", "email", "section"};

struct Student {
  // By roster_columns; nullopt where the roster has no such column.
  std::array<std::optional<std::string>, roster_columns.size()> fields;
  bool on_roster = true;  // false: a submission that no roster row names

  // field: the value of the column named column, empty when the roster has none.
  std::string field(std::string_view column) const;
};

}  // namespace grade
