#pragma once
// loadgen's command line: what to measure, against what, and for how long.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "load_support.hpp"

namespace loadgen {

enum class Mode { messages, hello };

struct Options {
  Mode mode = Mode::messages;
  std::size_t connections = 32;
  double duration = 10;
  std::optional<std::uint64_t> count;
  double warmup = 1;
  std::optional<double> rate;
  bool rate_is_fraction = false;
  std::size_t size = 32;
  std::string server_binary;
  load::CpuList server_cpus;
  load::CpuList load_cpus;
  std::optional<pid_t> server_pid;
  std::string address = "127.0.0.1:2222";
  double calibration = 1;
  std::size_t slices = 4;
  std::optional<int> nice;
  std::optional<std::size_t> idle;
  bool floor = true;
  bool floor_against_floor = false;
  bool fresh = false;
  std::string floor_binary;
  bool help = false;
};

// usage_text: what loadgen --help prints.
std::string_view usage_text();

// parse_options reads the command line, arguments[0] being the program. Fails with a text that
// names the wrong argument.
std::expected<Options, std::string> parse_options(std::span<char*> arguments);

}  // namespace loadgen
