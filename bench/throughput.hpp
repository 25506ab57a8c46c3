#pragma once
// Throughput and latency under load: the server, or the floor responder in its place, against
// this machine's RSA rate and against the floor responder on the same CPUs under the same load.

#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "load_support.hpp"
#include "loadgen_options.hpp"

namespace loadgen {

// One program under load: its name in the figures, its address and its process, when known.
struct LoadTarget {
  std::string name;
  sockaddr_in address;
  std::optional<pid_t> pid;
};

// measure_throughput runs the load of options against targets, the server first and the floor
// responder second if there is one: each with connections of its own, measured in turns in every
// slice with the other's load paused, and, when rsa is given (measured on server_cpus before the
// load), the RSA rate measured again after each slice. It prints the figures of each slice and of
// the whole run, and each failed answer. True when every answer was right and every slice ended.
bool measure_throughput(const Options& options, const std::vector<LoadTarget>& targets,
                        const load::CpuList& server_cpus, const load::CpuList& load_cpus,
                        std::optional<load::RsaRate> rsa);

}  // namespace loadgen
