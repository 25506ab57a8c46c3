#pragma once
// How loadgen writes its figures, and the statistics it takes of them.

#include <cstdint>
#include <string>
#include <vector>

namespace loadgen {

// fixed: value with that many decimals.
std::string fixed(double value, int decimals);
// percent: a share as "12.3 %".
std::string percent(double share);
// verdict: "met" or "MISSED".
std::string verdict(bool met);
std::string kib(double bytes);
std::string mib(std::uint64_t bytes);

// percentile: the value at fraction (0 to 1) of sorted_values, nanoseconds given in seconds; 0
// when there are none.
double percentile(const std::vector<std::uint64_t>& sorted_values, double fraction);
// median: 0 when there are no values.
double median(std::vector<double> values);

}  // namespace loadgen
