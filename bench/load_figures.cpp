/*
 * Formats measured numbers as text and reduces samples to one figure; the texts with units all go
 * through fixed, so they round alike.
 */
#include "load_figures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace loadgen {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double percentile(const std::vector<std::uint64_t>& sorted_values, double fraction) {
  if (sorted_values.empty()) return 0;
  // Nearest rank, without interpolation: 5 values at 0.5 give ceil(2.5) = 3, so index 2 is read;
  // the 1e-9 turns nanoseconds into seconds.
  const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted_values.size()))) - 1;
  return static_cast<double>(sorted_values[std::min(at, sorted_values.size() - 1)]) * 1e-9;
}

// Sorts its own copy, so the caller's order stays.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string percent(double share) { return fixed(share * 100, 1) + " %"; }

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

std::string kib(double bytes) { return fixed(bytes / 1024.0, 2) + " KiB"; }
std::string mib(std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MiB"; }

}  // namespace loadgen
