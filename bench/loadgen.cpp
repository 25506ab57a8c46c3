// loadgen drives the real server over loopback and measures it against this machine's own RSA
// rate: K connections doing hellos or encrypted messages, every answer checked; or, with --idle,
// the server's resident memory per idle connection. This file starts what is measured and hands
// over to what measures it: throughput.cpp for the load, idle_memory.cpp for the memory.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "blocking_connection.hpp"
#include "idle_memory.hpp"
#include "load_figures.hpp"
#include "load_support.hpp"
#include "loadgen_options.hpp"
#include "system/descriptor_limit.hpp"
#include "system/os_error.hpp"
#include "system/processors.hpp"
#include "throughput.hpp"

namespace loadgen {
namespace {

// What ends loadgen before its figures: the text after "loadgen: " and the exit status.
struct Failure {
  std::string text;
  int status;
};

std::unexpected<Failure> failed(std::string text, int status = 1) {
  return std::unexpected(Failure{std::move(text), status});
}

// The floor responder is built beside loadgen; installed, it is the package's helper, found from
// loadgen's own folder by the relative path LOADGEN_INSTALLED_FLOOR_RESPONDER.
std::string default_floor_binary() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  const std::string built = folder + "floor_responder";
  if (::access(built.c_str(), X_OK) == 0) return built;
  return folder + LOADGEN_INSTALLED_FLOOR_RESPONDER;
}

// A program loadgen started, and the address it listens on.
struct Started {
  std::unique_ptr<load::ServerChild> child;
  sockaddr_in address;
};

// start_floor starts the floor responder on cpus, on a port of the system's choice.
std::expected<Started, Failure> start_floor(const Options& options, const load::CpuList& cpus) {
  const std::string binary = options.floor_binary.empty() ? default_floor_binary() : options.floor_binary;
  auto started = load::ServerChild::start(binary, cpus, {"--port", "0"}, "floor responder listening on ");
  if (!started) return failed(started.error());
  const auto address = client::parse_ipv4_endpoint((*started)->address());
  if (!address) return failed("the floor responder's address: " + address.error());
  return Started{std::move(*started), *address};
}

// The CPUs of the server and of the load: as given, else the server's own and all the others.
std::pair<load::CpuList, load::CpuList> cpus_for(const Options& options) {
  load::CpuList server_cpus = options.server_cpus;
  if (server_cpus.empty() && options.server_pid) server_cpus = sys::allowed_processors(*options.server_pid);
  load::CpuList load_cpus = options.load_cpus;
  if (load_cpus.empty() && !options.server_cpus.empty()) {
    for (const int cpu : sys::allowed_processors()) {
      if (std::ranges::find(server_cpus, cpu) == server_cpus.end()) load_cpus.push_back(cpu);
    }
  }
  return {std::move(server_cpus), std::move(load_cpus)};
}

// calibrate measures the RSA rate on cpus, while nothing else of ours runs there, and prints it.
std::expected<load::RsaRate, Failure> calibrate(const Options& options, const load::CpuList& cpus) {
  auto rsa = load::measure_rsa_rate(cpus, std::chrono::duration<double>(options.calibration));
  if (!rsa) return failed(rsa.error());
  std::cout << "RSA-2048 private-key operations, " << cpus.size() << " threads on CPUs " << load::render_cpu_list(cpus)
            << ": " << fixed(rsa->operations_per_second, 1) << "/s (" << fixed(rsa->seconds_per_operation * 1e3, 3)
            << " ms each)\n"
            << std::flush;
  return *rsa;
}

// run is all of loadgen; true when every answer was right and the server reported no error.
std::expected<bool, Failure> run(std::span<char*> arguments) {
  const auto parsed = parse_options(arguments);
  if (!parsed) return failed(parsed.error() + "\nRun loadgen --help to see the options.", 2);
  const Options& options = *parsed;
  if (options.help) {
    std::cout << usage_text();
    return true;
  }
  auto server = client::parse_ipv4_endpoint(options.address);
  if (!server) return failed(server.error(), 2);
  if (options.idle && options.server_binary.empty() && !options.server_pid) {
    return failed("--idle needs --server or --server-pid, to read the server's memory", 2);
  }
  const std::uint64_t descriptor_limit = sys::raise_descriptor_limit().value_or(0);
  // The nice value belongs to each thread; the threads and the server started later inherit it.
  if (options.nice && ::setpriority(PRIO_PROCESS, 0, *options.nice) != 0) {
    return failed("cannot set the nice value " + std::to_string(*options.nice) + ": " + sys::os_error_text(errno));
  }
  const auto [server_cpus, load_cpus] = cpus_for(options);

  // Measured before the load, and again after each slice of it (see throughput.hpp), so that a
  // change in what other processes take from these CPUs shows.
  std::optional<load::RsaRate> rsa;
  if (options.calibration > 0 && !server_cpus.empty() && !options.idle) {
    auto measured = calibrate(options, server_cpus);
    if (!measured) return std::unexpected(measured.error());
    rsa = *measured;
  }

  std::unique_ptr<load::ServerChild> child;
  std::optional<pid_t> pid = options.server_pid;
  if (options.floor_against_floor) {
    auto started = start_floor(options, server_cpus);
    if (!started) return std::unexpected(started.error());
    child = std::move(started->child);
    *server = started->address;
    std::cout << "in the server's place: a second floor responder at " << child->address() << '\n';
  } else if (!options.server_binary.empty()) {
    auto started = load::ServerChild::start(options.server_binary, options.server_cpus);
    if (!started) return failed(started.error());
    child = std::move(*started);
  }
  if (child) pid = child->pid();
  if (!load_cpus.empty() && !sys::keep_to_processors(load_cpus)) {
    return failed("cannot run on CPUs " + load::render_cpu_list(load_cpus));
  }

  bool sound = true;
  if (options.idle) {
    sound = measure_idle_memory(options, *server, *pid, descriptor_limit) == 0;
  } else {
    std::vector<LoadTarget> targets{{"server", *server, pid}};
    // The floor responder on the server's CPUs, for a comparison under the same load in the same run.
    std::optional<Started> floor;
    if (options.floor && child) {
      auto started = start_floor(options, server_cpus);
      if (!started) return std::unexpected(started.error());
      floor = std::move(*started);
      targets.push_back({"floor", floor->address, floor->child->pid()});
    }
    sound = measure_throughput(options, targets, server_cpus, load_cpus, rsa);
  }
  if (const std::string errors = child ? child->error_output() : ""; !errors.empty()) {
    std::cerr << "loadgen: the server reported errors:\n" << errors;
    sound = false;
  }
  return sound;
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
  const auto sound = loadgen::run(std::span(argv, static_cast<std::size_t>(argc)));
  if (!sound) {
    std::cerr << "loadgen: " << sound.error().text << '\n';
    return sound.error().status;
  }
  return *sound ? 0 : 1;
}
