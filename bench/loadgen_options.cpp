/*
 * Turns the command line into an Options value, or into a text saying what is wrong with it. One
 * pass over the arguments handles the plain switches first, then takes a value for each other
 * option and checks it on its own; rules that involve several options wait until the pass is over.
 * Nothing is opened or started here, so paths and the server's address are kept as given.
 */
#include "loadgen_options.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace loadgen {
namespace {

// Printed as it stands. Defaults and limits are plain text here, so a limit changed in
// parse_options, such as the 700 bytes for --size, has to be changed here as well.
constexpr std::string_view usage = R"(Usage: loadgen [options]

Drives the server over loopback with K concurrent connections and checks every answer, or holds
idle connections and measures the server's memory.

  --mode messages|hello  messages: persistent connections, each sending encrypted messages and
                         waiting for each reply (default); hello: connect, hello, close, again
  --connections K        concurrent connections (default 32)
  --duration SECONDS     length of the measured run (default 10)
  --count N              stop the measured run after N operations (default: no limit)
  --warmup SECONDS       unmeasured load before the run (default 1)
  --rate R               open-loop load of R operations per second in all, with random (Poisson)
                         arrivals; latency counts from each operation's planned start. R may end
                         with x to mean a fraction of the measured RSA rate, e.g. 0.5x
  --size BYTES           plaintext bytes per message (default 32, at most 700)
  --fresh                messages: each one under a new key and nonce, made before it is sent,
                         so that the server's seen sets grow by one value each (default: each
                         connection sends 16 prepared messages in turn)
  --server PATH          start this server binary for the run and stop it afterwards
  --server-cpus LIST     pin the started server to these CPUs, like taskset (e.g. 0,1); the RSA
                         rate is measured on them too, one thread per CPU
  --load-cpus LIST       CPUs for the load (default: the others)
  --server-pid PID       a server already running, for its CPU time, CPUs and memory
  --address IP:PORT      the server's address (default 127.0.0.1:2222)
  --calibration SECONDS  time spent on each measurement of the RSA rate (default 1; 0 skips it)
  --slices N             measure the RSA rate before the load and after each of N slices of it,
                         each slice against the measurements on both sides (default 4)
  --floor PATH           the floor responder (default: floor_responder beside loadgen). With
                         --server, it runs on the server's CPUs under the same load, in turns
                         with the server within each slice, and the server's throughput is given
                         as a fraction of the responder's
  --no-floor             measure the server alone
  --floor-against-floor  in place of --server, a second floor responder against the first, so
                         that the figures show how far two equal servers differ in this run
  --nice N               run the server, the RSA measurement and the load at this nice value;
                         -20 (as root) keeps other work on a shared machine from distorting them
  --idle N               instead of load: open N idle connections, half of them after their hello,
                         and report the server's resident memory per connection
  -h, --help             show this text

Exit status 0 when every answer was right and the server reported no error, 1 otherwise, 2 for a
wrong command line.
)";

// Accepts the text only when all of it is one number in the range of Number, so "10s" fails. For
// an unsigned Number a minus sign fails too, instead of wrapping to a large value.
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view usage_text() { return usage; }

// Starts at index 1, past the program's name. An option given twice keeps its last value.
std::expected<Options, std::string> parse_options(std::span<char*> arguments) {
  Options options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view name = arguments[i];
    if (name == "-h" || name == "--help") {
      // Parsing goes on after this, so a wrong option later in the line is still reported instead
      // of the help.
      options.help = true;
      continue;
    }
    if (name == "--no-floor") {
      options.floor = false;
      continue;
    }
    if (name == "--fresh") {
      options.fresh = true;
      continue;
    }
    if (name == "--floor-against-floor") {
      options.floor_against_floor = true;
      continue;
    }
    // An option that takes a value needs an entry here and a branch below. Checking the name first
    // means that a misspelt option at the end of the line is called unknown, not short of a value.
    constexpr std::string_view valued[] = {"--mode",    "--connections", "--duration",    "--count",
                                           "--warmup",  "--rate",        "--size",        "--server",
                                           "--server-cpus", "--load-cpus", "--server-pid", "--address",
                                           "--calibration", "--slices",   "--nice",        "--idle",
                                           "--floor"};
    if (std::ranges::find(valued, name) == std::end(valued)) {
      return std::unexpected("unknown option " + std::string(name));
    }
    if (i + 1 == arguments.size()) return std::unexpected(std::string(name) + " needs a value");
    // The next argument is taken whatever it begins with, which lets "--nice -5" work. The
    // increment makes the loop continue after the value.
    const std::string_view value = arguments[++i];
    const auto bad = [&] { return std::unexpected("bad value for " + std::string(name) + ": " + std::string(value)); };
    if (name == "--mode") {
      if (value == "messages") {
        options.mode = Mode::messages;
      } else if (value == "hello") {
        options.mode = Mode::hello;
      } else {
        return bad();
      }
    } else if (name == "--connections" || name == "--size" || name == "--idle" || name == "--slices") {
      // The conditional chain below picks the field to assign to, so all four must be of the same
      // type as number. emplace is evaluated only for --idle; it gives the optional a value, and
      // that presence is what selects the idle measurement.
      const auto number = parse_number<std::size_t>(value);
      if (!number || *number == 0) return bad();
      (name == "--connections" ? options.connections
       : name == "--size"      ? options.size
       : name == "--slices"    ? options.slices
                               : options.idle.emplace()) = *number;
      // Runs after any of the four options, but only --size can change its outcome, since an
      // earlier size above 700 has already ended the parse. 700 itself passes.
      if (options.size > 700) return bad();
    } else if (name == "--duration" || name == "--warmup" || name == "--calibration") {
      const auto seconds = parse_number<double>(value);
      // Zero is allowed, unlike for the counts above: --calibration 0 skips the RSA measurement.
      if (!seconds || *seconds < 0) return bad();
      (name == "--duration" ? options.duration : name == "--warmup" ? options.warmup : options.calibration) = *seconds;
    } else if (name == "--count") {
      const auto number = parse_number<std::uint64_t>(value);
      if (!number || *number == 0) return bad();
      options.count = *number;
    } else if (name == "--rate") {
      // "0.5x" is stored as 0.5 with the flag set, "200" as 200 with it cleared. The flag is
      // assigned each time, so a later plain --rate undoes an earlier one with x.
      options.rate_is_fraction = value.ends_with("x");
      const auto rate = parse_number<double>(options.rate_is_fraction ? value.substr(0, value.size() - 1) : value);
      if (!rate || *rate <= 0) return bad();
      options.rate = *rate;
    } else if (name == "--server") {
      options.server_binary = std::string(value);
    } else if (name == "--floor") {
      options.floor_binary = std::string(value);
    } else if (name == "--server-cpus" || name == "--load-cpus") {
      auto cpus = load::parse_cpu_list(value);
      // Passes on the list parser's own text, which shows the form a list should have.
      if (!cpus) return std::unexpected(cpus.error());
      (name == "--server-cpus" ? options.server_cpus : options.load_cpus) = std::move(*cpus);
    } else if (name == "--server-pid") {
      const auto pid = parse_number<pid_t>(value);
      if (!pid || *pid <= 0) return bad();
      options.server_pid = *pid;
    } else if (name == "--nice") {
      const auto nice = parse_number<int>(value);
      // The range Linux has for nice values, both ends included. Whether the process may use the
      // value shows only when run sets it.
      if (!nice || *nice < -20 || *nice > 19) return bad();
      options.nice = *nice;
    } else if (name == "--address") {
      // Not checked here: run parses it and ends with the same exit status, 2, when it is wrong.
      options.address = std::string(value);
    } else {
      return std::unexpected("unknown option " + std::string(name));
    }
  }
  // Checked after the loop so that the order of the options makes no difference. Both options name
  // the server to be measured, and only one process can fill that place.
  if (!options.server_binary.empty() && options.server_pid) {
    return std::unexpected("give --server or --server-pid, not both");
  }
  // This mode starts one floor responder as the server and another to compare with it, so it
  // conflicts with another server, with leaving out the floor and with the idle run, which has no
  // comparison.
  if (options.floor_against_floor && (!options.server_binary.empty() || options.server_pid || !options.floor ||
                                      options.idle)) {
    return std::unexpected("--floor-against-floor takes the server's place: give it without --server, "
                           "--server-pid, --no-floor or --idle");
  }
  // A fraction has to be multiplied by a measured rate: 0.5x of 4000/s would be 2000/s, and with
  // --calibration 0 there is no rate to multiply.
  if (options.rate_is_fraction && options.calibration == 0) {
    return std::unexpected("a rate relative to the RSA rate needs the calibration");
  }
  return options;
}

}  // namespace loadgen
