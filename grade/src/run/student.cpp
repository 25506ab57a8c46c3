/*
 * Finds a student's value by matching the column's position in roster_columns.
 */
#include "run/student.hpp"

#include <algorithm>

namespace grade {

std::string Student::field(std::string_view column) const {
  for (std::size_t i = 0; i < roster_columns.size(); ++i) {
    if (roster_columns[i] == column) return fields[i].value_or("");
  }
  // An unknown column name reads like an absent value.
  return {};
}

}  // namespace grade
