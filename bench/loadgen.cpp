// loadgen drives the real server over loopback and measures it against this machine's own RSA
// rate: K connections doing hellos or encrypted messages, every answer checked; or, with --idle,
// the server's resident memory per idle connection.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "blocking_connection.hpp"
#include "client_crypto.hpp"
#include "load_support.hpp"
#include "protocol/messages.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using client::Bytes;

constexpr std::string_view usage_text = R"(Usage: loadgen [options]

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

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::expected<Options, std::string> parse_options(std::span<char*> arguments) {
  Options options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view name = arguments[i];
    if (name == "-h" || name == "--help") {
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
    constexpr std::string_view valued[] = {"--mode",    "--connections", "--duration",    "--count",
                                           "--warmup",  "--rate",        "--size",        "--server",
                                           "--server-cpus", "--load-cpus", "--server-pid", "--address",
                                           "--calibration", "--slices",   "--nice",        "--idle",
                                           "--floor"};
    if (std::ranges::find(valued, name) == std::end(valued)) {
      return std::unexpected("unknown option " + std::string(name));
    }
    if (i + 1 == arguments.size()) return std::unexpected(std::string(name) + " needs a value");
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
      const auto number = parse_number<std::size_t>(value);
      if (!number || *number == 0) return bad();
      (name == "--connections" ? options.connections
       : name == "--size"      ? options.size
       : name == "--slices"    ? options.slices
                               : options.idle.emplace()) = *number;
      if (options.size > 700) return bad();
    } else if (name == "--duration" || name == "--warmup" || name == "--calibration") {
      const auto seconds = parse_number<double>(value);
      if (!seconds || *seconds < 0) return bad();
      (name == "--duration" ? options.duration : name == "--warmup" ? options.warmup : options.calibration) = *seconds;
    } else if (name == "--count") {
      const auto number = parse_number<std::uint64_t>(value);
      if (!number || *number == 0) return bad();
      options.count = *number;
    } else if (name == "--rate") {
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
      if (!cpus) return std::unexpected(cpus.error());
      (name == "--server-cpus" ? options.server_cpus : options.load_cpus) = std::move(*cpus);
    } else if (name == "--server-pid") {
      const auto pid = parse_number<pid_t>(value);
      if (!pid || *pid <= 0) return bad();
      options.server_pid = *pid;
    } else if (name == "--nice") {
      const auto nice = parse_number<int>(value);
      if (!nice || *nice < -20 || *nice > 19) return bad();
      options.nice = *nice;
    } else if (name == "--address") {
      options.address = std::string(value);
    } else {
      return std::unexpected("unknown option " + std::string(name));
    }
  }
  if (!options.server_binary.empty() && options.server_pid) {
    return std::unexpected("give --server or --server-pid, not both");
  }
  if (options.floor_against_floor && (!options.server_binary.empty() || options.server_pid || !options.floor ||
                                      options.idle)) {
    return std::unexpected("--floor-against-floor takes the server's place: give it without --server, "
                           "--server-pid, --no-floor or --idle");
  }
  if (options.rate_is_fraction && options.calibration == 0) {
    return std::unexpected("a rate relative to the RSA rate needs the calibration");
  }
  return options;
}

// ---- one blocking connection -------------------------------------------------------------------

using Socket = client::BlockingConnection;

// Longer than any answer takes on a loaded server; a server that stops answering fails the run.
constexpr auto answer_timeout = std::chrono::seconds(60);

std::expected<Socket, std::string> connect_to(const sockaddr_in& server) {
  return Socket::open(server, answer_timeout);
}

bool send_all(Socket& socket, std::string_view bytes) { return socket.send_all(bytes).has_value(); }

// The server's answers are compact JSON objects with no brace inside their strings (the PEM text
// has none), so an answer is complete when the bytes end with its closing brace.
bool receive_answer(Socket& socket, std::string& into) {
  into.clear();
  while (into.empty() || into.back() != '}') {
    if (into.size() > 65536 || !socket.receive_some(into)) return false;
  }
  return true;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- the load --------------------------------------------------------------------------------

// The load runs in slices between measurements of the RSA rate, during which it pauses; with the
// floor responder, the server's load also pauses while the responder's runs, and the other way.
enum class Phase : int { warmup, measuring, paused, stopped };

struct Run {
  Options options;
  sockaddr_in server{};
  std::optional<double> rate;  // operations per second in all
  std::atomic<Phase> phase = Phase::paused;
  std::atomic<std::uint64_t> measured = 0;
  std::atomic<std::uint64_t> checked = 0;
  std::atomic<std::uint64_t> wrong = 0;
  std::atomic<std::size_t> running = 0;
  std::atomic<std::size_t> in_flight = 0;
  std::atomic<Clock::rep> count_reached_at = 0;
  std::mutex failures_lock;
  std::vector<std::string> failures;

  void fail(std::string text) {
    const std::lock_guard hold(failures_lock);
    if (failures.size() < 10) failures.push_back(std::move(text));
  }
  // set_phase changes the phase and wakes the connections that wait out a pause.
  void set_phase(Phase next) {
    phase = next;
    phase.notify_all();
  }
};

// The schedule of one connection: as fast as it can, or Poisson arrivals at its share of the rate.
class Schedule {
 public:
  Schedule(std::optional<double> rate_per_connection, std::uint64_t seed)
      : rate_(rate_per_connection), random_(seed), next_(Clock::now()) {
    advance();
  }
  // wait gives the planned start of the next operation, after sleeping until then.
  Clock::time_point wait(const Run& run) {
    if (!rate_) return Clock::now();
    while (Clock::now() < next_ && run.phase.load(std::memory_order_relaxed) != Phase::stopped) {
      std::this_thread::sleep_until(std::min(next_, Clock::now() + std::chrono::milliseconds(50)));
    }
    const Clock::time_point planned = next_;
    advance();
    return planned;
  }
  // restart plans anew from now, so that a pause does not leave a backlog to catch up with.
  void restart() {
    next_ = Clock::now();
    advance();
  }

 private:
  void advance() {
    if (!rate_) return;
    std::exponential_distribution<double> gap(*rate_);
    next_ += std::chrono::duration_cast<Clock::duration>(Seconds(gap(random_)));
  }
  std::optional<double> rate_;
  std::mt19937_64 random_;
  Clock::time_point next_;
};

// begin_operation counts an operation in flight, unless the run is paused or stopped; then it
// waits out the pause, restarts the schedule and says so. Since the main thread pauses first and
// then waits for none to be in flight, it never measures the RSA rate while an operation runs.
enum class Start { go, replan, stop };
Start begin_operation(Run& run, Schedule& schedule) {
  ++run.in_flight;
  const Phase phase = run.phase.load();
  if (phase != Phase::paused && phase != Phase::stopped) return Start::go;
  --run.in_flight;
  if (phase == Phase::stopped) return Start::stop;
  run.phase.wait(Phase::paused);
  schedule.restart();
  return Start::replan;
}

// Ends the operation that begin_operation let go, on every path.
struct InFlight {
  Run& run;
  ~InFlight() { --run.in_flight; }
};

// record counts an operation that ended now, if the measured run is on; true when the run goes on.
bool record(Run& run, std::vector<std::uint64_t>& latencies, Clock::time_point planned) {
  const Phase phase = run.phase.load(std::memory_order_relaxed);
  if (phase == Phase::stopped) return false;
  if (phase != Phase::measuring) return true;
  const Clock::time_point now = Clock::now();
  latencies.push_back(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - planned).count()));
  const std::uint64_t done = run.measured.fetch_add(1) + 1;
  if (run.options.count && done == *run.options.count) {
    run.count_reached_at = now.time_since_epoch().count();
    run.set_phase(Phase::stopped);
    return false;
  }
  return !(run.options.count && done > *run.options.count);
}

struct ServerKey {
  std::string pem;
  crypto::PkeyPtr key;
};

// check_hello_answer decodes the answer to a hello with nonce and verifies its signature with the
// key it carries; the key is loaded only when it differs from the one seen before.
std::optional<std::string> check_hello_answer(const std::string& raw, const Bytes& nonce, ServerKey& seen) {
  const auto answer = protocol::decode_hello(as_bytes(raw));
  if (!answer) return "the hello answer does not decode: " + answer.error().display();
  if (!std::ranges::equal(answer->nonce, nonce)) return "the hello answer carries another nonce";
  if (answer->pub_key != seen.pem) {
    auto key = client::load_public_key(answer->pub_key);
    if (!key) return "the hello answer's key does not load";
    seen = {answer->pub_key, std::move(*key)};
  }
  if (!client::verify_nonce_signature(*seen.key, nonce, answer->signed_message)) {
    return "the hello answer's signature does not verify";
  }
  return std::nullopt;
}

Bytes random_or_empty(std::size_t count) { return client::random_bytes(count).value_or(Bytes()); }

struct PreparedMessage {
  std::string rendered;
  Bytes key;
  Bytes plaintext;
};

// prepare_messages makes the messages a connection sends in turn, each under its own key and
// nonce; sending one again repeats a key and a nonce, which the server only records.
std::expected<std::vector<PreparedMessage>, std::string> prepare_messages(EVP_PKEY& server_key, std::size_t size,
                                                                          std::size_t how_many) {
  std::vector<PreparedMessage> messages;
  for (std::size_t i = 0; i < how_many; ++i) {
    PreparedMessage message{"", random_or_empty(32), Bytes(size)};
    const Bytes nonce = random_or_empty(12);
    for (std::size_t at = 0; at < size; ++at) message.plaintext[at] = static_cast<std::uint8_t>('a' + (at + i) % 26);
    auto wrapped = client::wrap_key(server_key, message.key);
    auto sealed = client::gcm_seal(message.key, nonce, message.plaintext);
    if (!wrapped || !sealed) return std::unexpected("could not prepare a message");
    message.rendered = protocol::render_encrypted({std::move(*wrapped), nonce, std::move(*sealed)});
    messages.push_back(std::move(message));
  }
  return messages;
}

void run_messages(Run& run, std::size_t index, std::vector<std::uint64_t>& latencies) {
  auto socket = connect_to(run.server);
  if (!socket) return run.fail("connection " + std::to_string(index) + ": " + socket.error());
  const Bytes nonce = random_or_empty(32);
  protocol::HelloMessage hello;
  std::ranges::copy(nonce, hello.nonce.begin());
  std::string answer;
  ServerKey seen;
  if (!send_all(*socket, protocol::render_hello(hello)) || !receive_answer(*socket, answer)) {
    return run.fail("connection " + std::to_string(index) + ": the server closed it instead of answering the hello");
  }
  if (const auto wrong = check_hello_answer(answer, nonce, seen)) {
    ++run.wrong;
    return run.fail(*wrong);
  }
  constexpr std::size_t prepared_per_connection = 16;
  auto messages = prepare_messages(*seen.key, run.options.size, run.options.fresh ? 1 : prepared_per_connection);
  if (!messages) return run.fail(messages.error());

  Schedule schedule(run.rate ? std::optional(*run.rate / static_cast<double>(run.options.connections)) : std::nullopt,
                    index);
  for (std::size_t i = 0;; ++i) {
    if (run.options.fresh && i > 0) {
      auto made = prepare_messages(*seen.key, run.options.size, 1);
      if (!made) return run.fail(made.error());
      messages->front() = std::move(made->front());
    }
    const PreparedMessage& message = (*messages)[i % messages->size()];
    const Clock::time_point planned = schedule.wait(run);
    const Start start = begin_operation(run, schedule);
    if (start == Start::stop) break;
    if (start == Start::replan) continue;
    const InFlight in_flight{run};
    if (!send_all(*socket, message.rendered) || !receive_answer(*socket, answer)) {
      return run.fail("connection " + std::to_string(index) + ": the server closed it instead of answering a message");
    }
    const bool going_on = record(run, latencies, planned);
    const auto reply = protocol::decode_reply(as_bytes(answer));
    const auto opened = reply ? client::gcm_open(message.key, reply->nonce_bytes, reply->encrypted_message)
                              : std::expected<Bytes, std::string>(std::unexpected("no reply"));
    ++run.checked;
    if (!opened || *opened != message.plaintext) {
      ++run.wrong;
      return run.fail("connection " + std::to_string(index) + ": a reply does not decrypt to the message sent");
    }
    if (!going_on) break;
  }
}

void run_hellos(Run& run, std::size_t index, std::vector<std::uint64_t>& latencies) {
  Bytes nonce = random_or_empty(32);
  std::string answer;
  ServerKey seen;
  Schedule schedule(run.rate ? std::optional(*run.rate / static_cast<double>(run.options.connections)) : std::nullopt,
                    index);
  for (std::uint64_t i = 0;; ++i) {
    std::memcpy(nonce.data(), &i, sizeof i);  // a new nonce for every hello, at no cost
    protocol::HelloMessage hello;
    std::ranges::copy(nonce, hello.nonce.begin());
    const std::string rendered = protocol::render_hello(hello);
    const Clock::time_point planned = schedule.wait(run);
    const Start start = begin_operation(run, schedule);
    if (start == Start::stop) break;
    if (start == Start::replan) continue;
    const InFlight in_flight{run};
    bool answered = false;
    {
      auto socket = connect_to(run.server);
      if (!socket) return run.fail("connection " + std::to_string(index) + ": " + socket.error());
      answered = send_all(*socket, rendered) && receive_answer(*socket, answer);
    }
    if (!answered) return run.fail("connection " + std::to_string(index) + ": the server closed it instead of answering the hello");
    const bool going_on = record(run, latencies, planned);
    ++run.checked;
    if (const auto wrong = check_hello_answer(answer, nonce, seen)) {
      ++run.wrong;
      return run.fail(*wrong);
    }
    if (!going_on) break;
  }
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double percentile(std::vector<std::uint64_t>& sorted_values, double fraction) {
  if (sorted_values.empty()) return 0;
  const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted_values.size()))) - 1;
  return static_cast<double>(sorted_values[std::min(at, sorted_values.size() - 1)]) * 1e-9;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// ---- idle connections ------------------------------------------------------------------------

// settled gives what read gives once it has stopped changing: three equal readings 100 ms apart,
// for at most 5 s.
template <typename Read>
auto settled(Read read) {
  auto last = read();
  int equal = 0;
  for (int i = 0; i < 50 && equal < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = read();
    equal = now == last ? equal + 1 : 0;
    last = now;
  }
  return last;
}

std::optional<std::uint64_t> settled_resident_bytes(pid_t pid) {
  return settled([pid] { return load::resident_bytes(pid); });
}

// wait_for_descriptors waits until the server holds at least count descriptors (60 s at most).
bool wait_for_descriptors(pid_t pid, std::size_t count) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (load::open_descriptors(pid).value_or(0) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

std::string kib(double bytes) { return fixed(bytes / 1024.0, 2) + " KiB"; }
std::string mib(std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MiB"; }

int run_idle(const Options& options, const sockaddr_in& server, pid_t pid) {
  const std::size_t total = *options.idle;
  const std::size_t with_hello = total / 2;
  const std::uint64_t limit = load::raise_descriptor_limit();
  if (limit < total + 64) {
    std::cerr << "loadgen: " << total << " connections need more descriptors than the limit of " << limit
              << " (see ulimit -Hn)\n";
    return 1;
  }
  ServerKey seen;
  std::string answer;
  // Warm the server up first, so that its threads' first allocations are not counted.
  for (int i = 0; i < 16; ++i) {
    auto socket = connect_to(server);
    const Bytes nonce = random_or_empty(32);
    protocol::HelloMessage hello;
    std::ranges::copy(nonce, hello.nonce.begin());
    if (!socket || !send_all(*socket, protocol::render_hello(hello)) || !receive_answer(*socket, answer) ||
        check_hello_answer(answer, nonce, seen)) {
      std::cerr << "loadgen: the warm-up hello failed\n";
      return 1;
    }
  }
  // The server closes the warm-up connections when it reads their end, a moment later.
  const std::size_t base_descriptors = settled([pid] { return load::open_descriptors(pid).value_or(0); });
  const auto before = settled_resident_bytes(pid);

  std::vector<Socket> sockets;
  sockets.reserve(total);
  // In batches, so that the listen backlog never overflows while the server signs.
  constexpr std::size_t batch = 64;
  for (std::size_t first = 0; first < with_hello; first += batch) {
    const std::size_t end = std::min(with_hello, first + batch);
    std::vector<Bytes> nonces;
    for (std::size_t i = first; i < end; ++i) {
      auto socket = connect_to(server);
      if (!socket) {
        std::cerr << "loadgen: connection " << i << ": " << socket.error() << '\n';
        return 1;
      }
      nonces.push_back(random_or_empty(32));
      protocol::HelloMessage hello;
      std::ranges::copy(nonces.back(), hello.nonce.begin());
      if (!send_all(*socket, protocol::render_hello(hello))) {
        std::cerr << "loadgen: connection " << i << ": the hello could not be sent\n";
        return 1;
      }
      sockets.push_back(std::move(*socket));
    }
    for (std::size_t i = first; i < end; ++i) {
      if (!receive_answer(sockets[i], answer)) {
        std::cerr << "loadgen: connection " << i << ": no answer to the hello\n";
        return 1;
      }
      if (const auto wrong = check_hello_answer(answer, nonces[i - first], seen)) {
        std::cerr << "loadgen: connection " << i << ": " << *wrong << '\n';
        return 1;
      }
    }
  }
  if (!wait_for_descriptors(pid, base_descriptors + with_hello)) {
    std::cerr << "loadgen: the server did not accept every connection\n";
    return 1;
  }
  const auto after_hellos = settled_resident_bytes(pid);
  for (std::size_t i = with_hello; i < total; ++i) {
    auto socket = connect_to(server);
    if (!socket) {
      std::cerr << "loadgen: connection " << i << ": " << socket.error() << '\n';
      return 1;
    }
    sockets.push_back(std::move(*socket));
  }
  if (!wait_for_descriptors(pid, base_descriptors + total)) {
    std::cerr << "loadgen: the server did not accept every connection\n";
    return 1;
  }
  const auto after_all = settled_resident_bytes(pid);
  if (!before || !after_hellos || !after_all) {
    std::cerr << "loadgen: the server's VmRSS cannot be read\n";
    return 1;
  }
  const auto per = [](std::uint64_t from, std::uint64_t to, std::size_t count) {
    return count == 0 ? 0.0 : (static_cast<double>(to) - static_cast<double>(from)) / static_cast<double>(count);
  };
  const double each = per(*before, *after_all, total);
  std::cout << "idle connections: " << with_hello << " after their hello, " << total - with_hello
            << " only connected; the server holds " << load::open_descriptors(pid).value_or(0) << " descriptors\n"
            << "server VmRSS: " << mib(*before) << " before, " << mib(*after_hellos) << " with the hellos ("
            << kib(per(*before, *after_hellos, with_hello)) << " each), " << mib(*after_all) << " with all ("
            << kib(per(*after_hellos, *after_all, total - with_hello)) << " for each connection without hello)\n"
            << "per idle connection: " << kib(each) << " of resident memory; target under 6 KiB both after "
            << "the hello and only connected: "
            << verdict(per(*before, *after_hellos, with_hello) < 6144 &&
                       per(*after_hellos, *after_all, total - with_hello) < 6144)
            << "\n";
  return 0;
}

// ---- main ------------------------------------------------------------------------------------

// One target of the load: the server, or the floor responder on the server's CPUs. Each has its
// own connections, paused while the other is measured.
struct Target {
  std::string name;
  Run run;
  std::optional<pid_t> pid;
  std::vector<std::vector<std::uint64_t>> latencies;
  std::vector<std::thread> connections;
};

void start_connections(Target& target) {
  target.latencies.resize(target.run.options.connections);
  for (std::size_t i = 0; i < target.run.options.connections; ++i) {
    ++target.run.running;
    target.connections.emplace_back([&target, i] {
      (target.run.options.mode == Mode::messages ? run_messages : run_hellos)(target.run, i, target.latencies[i]);
      --target.run.running;
    });
  }
}

bool over(const Run& run) { return run.phase == Phase::stopped || run.running == 0; }

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// pause_and_drain pauses the load, unless it has stopped, and waits until no operation is in
// flight; false when they do not end (the target stalls).
bool pause_and_drain(Run& run) {
  Phase expected = run.phase.load();
  if (expected != Phase::stopped) run.phase.compare_exchange_strong(expected, Phase::paused);
  const auto until = after(60);
  while (run.in_flight > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return run.in_flight == 0;
}

// warm_up runs target's load unmeasured for seconds, then pauses it.
bool warm_up(Target& target, double seconds) {
  target.run.set_phase(Phase::warmup);
  const auto until = after(seconds);
  while (Clock::now() < until && !over(target.run)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pause_and_drain(target.run);
}

struct Slice {
  double seconds = 0;
  std::uint64_t operations = 0;
  double target_cpu = 0;  // the target process's CPU time
  double target_user = 0;  // its user part: the RSA work and the rest of its own code
  double own_cpu = 0;
  load::CpuTimes cpus{0, 0, 0};  // of the server's CPUs
  double per_second() const { return seconds > 0 ? static_cast<double>(operations) / seconds : 0; }
  // busy: the share of the server's CPUs that was not idle; target_share: the target's own.
  double busy() const { return cpus.total > 0 ? 1 - cpus.idle / cpus.total : 0; }
  double target_share(std::size_t cpu_count) const {
    return seconds > 0 ? target_cpu / (seconds * static_cast<double>(cpu_count)) : 0;
  }
  double steal() const { return cpus.total > 0 ? cpus.steal / cpus.total : 0; }
  void add(const Slice& other) {
    seconds += other.seconds;
    operations += other.operations;
    target_cpu += other.target_cpu;
    target_user += other.target_user;
    own_cpu += other.own_cpu;
    cpus = {cpus.total + other.cpus.total, cpus.idle + other.cpus.idle, cpus.steal + other.cpus.steal};
  }
};

// measure_slice measures target's load for seconds, or until its count is reached, then pauses it
// and waits until nothing is in flight; nullopt when the operations in flight do not end.
std::optional<Slice> measure_slice(Target& target, const load::CpuList& cpus, double seconds) {
  Run& run = target.run;
  if (over(run)) return Slice{};
  const load::CpuTimes no_times{0, 0, 0};
  const double own_cpu_start = own_cpu_seconds();
  const double target_cpu_start = target.pid ? load::process_cpu_seconds(*target.pid).value_or(0) : 0;
  const double target_user_start = target.pid ? load::process_user_seconds(*target.pid).value_or(0) : 0;
  const load::CpuTimes cpus_start = cpus.empty() ? no_times : load::cpu_times(cpus).value_or(no_times);
  const std::uint64_t operations_before = run.measured;
  const Clock::time_point start = Clock::now();
  Phase expected = Phase::paused;
  run.phase.compare_exchange_strong(expected, Phase::measuring);
  run.phase.notify_all();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
  while (Clock::now() < until && !over(run)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Clock::time_point now = Clock::now();
  const load::CpuTimes cpus_end = cpus.empty() ? no_times : load::cpu_times(cpus).value_or(no_times);
  const bool drained = pause_and_drain(run);
  const Clock::time_point end =
      run.count_reached_at != 0 ? Clock::time_point(Clock::duration(run.count_reached_at.load())) : now;
  if (!drained) {
    run.fail("the operations in flight did not end within 60 s");
    return std::nullopt;
  }
  return Slice{Seconds(end - start).count(), run.measured - operations_before,
               target.pid ? load::process_cpu_seconds(*target.pid).value_or(0) - target_cpu_start : 0,
               target.pid ? load::process_user_seconds(*target.pid).value_or(0) - target_user_start : 0,
               own_cpu_seconds() - own_cpu_start,
               {cpus_end.total - cpus_start.total, cpus_end.idle - cpus_start.idle,
                cpus_end.steal - cpus_start.steal}};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string percent(double share) { return fixed(share * 100, 1) + " %"; }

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

// start_floor starts the floor responder on cpus, on a port of the system's choice.
std::expected<std::pair<std::unique_ptr<load::ServerChild>, sockaddr_in>, std::string> start_floor(
    const Options& options, const load::CpuList& cpus) {
  const std::string binary = options.floor_binary.empty() ? default_floor_binary() : options.floor_binary;
  auto started = load::ServerChild::start(binary, cpus, {"--port", "0"}, "floor responder listening on ");
  if (!started) return std::unexpected(started.error());
  const auto address = client::parse_ipv4_endpoint((*started)->address());
  if (!address) return std::unexpected("the floor responder's address: " + address.error());
  return std::pair(std::move(*started), *address);
}

void print_latency(std::vector<std::uint64_t>& latencies, std::optional<load::RsaRate> rsa, bool rate_limited) {
  std::ranges::sort(latencies);
  const double p50 = percentile(latencies, 0.50);
  const double p99 = percentile(latencies, 0.99);
  std::cout << "latency: p50 " << fixed(p50 * 1e3, 3) << " ms, p99 " << fixed(p99 * 1e3, 3) << " ms, max "
            << fixed(percentile(latencies, 1.0) * 1e3, 3) << " ms";
  if (rsa) {
    const double times = p99 / rsa->seconds_per_operation;
    std::cout << "; p99 = " << fixed(times, 2) << " times one RSA operation";
    if (rate_limited) std::cout << " (target under 4 at half load: " << (times < 4 ? "met" : "MISSED") << ")";
  }
  std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_options(std::span(argv, static_cast<std::size_t>(argc)));
  if (!parsed) {
    std::cerr << "loadgen: " << parsed.error() << "\nRun loadgen --help to see the options.\n";
    return 2;
  }
  const Options& options = *parsed;
  if (options.help) {
    std::cout << usage_text;
    return 0;
  }
  auto server = client::parse_ipv4_endpoint(options.address);
  if (!server) {
    std::cerr << "loadgen: " << server.error() << "\n";
    return 2;
  }
  load::raise_descriptor_limit();
  // The nice value belongs to each thread; the threads and the server started later inherit it.
  if (options.nice && ::setpriority(PRIO_PROCESS, 0, *options.nice) != 0) {
    std::cerr << "loadgen: cannot set the nice value " << *options.nice << ": " << std::strerror(errno) << '\n';
    return 1;
  }

  load::CpuList server_cpus = options.server_cpus;
  if (server_cpus.empty() && options.server_pid) server_cpus = load::cpus_of(*options.server_pid);
  load::CpuList load_cpus = options.load_cpus;
  if (load_cpus.empty() && !options.server_cpus.empty()) {
    for (const int cpu : load::allowed_cpus()) {
      if (std::ranges::find(server_cpus, cpu) == server_cpus.end()) load_cpus.push_back(cpu);
    }
  }

  // Measured while nothing else of ours runs on the server's CPUs: before the load, and again
  // after it, so that a change in what other processes take from these CPUs shows.
  const bool calibrating = options.calibration > 0 && !server_cpus.empty() && !options.idle;
  std::optional<load::RsaRate> rsa;
  if (calibrating) {
    auto measured = load::measure_rsa_rate(server_cpus, Seconds(options.calibration));
    if (!measured) {
      std::cerr << "loadgen: " << measured.error() << '\n';
      return 1;
    }
    rsa = *measured;
    std::cout << "RSA-2048 private-key operations, " << server_cpus.size() << " threads on CPUs "
              << load::render_cpu_list(server_cpus) << ": " << fixed(rsa->operations_per_second, 1) << "/s ("
              << fixed(rsa->seconds_per_operation * 1e3, 3) << " ms each)\n"
              << std::flush;
  }

  std::unique_ptr<load::ServerChild> child;
  std::optional<pid_t> pid = options.server_pid;
  if (options.floor_against_floor) {
    auto started = start_floor(options, server_cpus);
    if (!started) {
      std::cerr << "loadgen: " << started.error() << '\n';
      return 1;
    }
    std::tie(child, *server) = std::move(*started);
    pid = child->pid();
    std::cout << "in the server's place: a second floor responder at " << child->address() << '\n';
  } else if (!options.server_binary.empty()) {
    auto started = load::ServerChild::start(options.server_binary, options.server_cpus);
    if (!started) {
      std::cerr << "loadgen: " << started.error() << '\n';
      return 1;
    }
    child = std::move(*started);
    pid = child->pid();
  }
  if (!load_cpus.empty() && !load::pin_current_thread(load_cpus)) {
    std::cerr << "loadgen: cannot run on CPUs " << load::render_cpu_list(load_cpus) << '\n';
    return 1;
  }

  const auto server_errors = [&]() -> std::string { return child ? child->error_output() : std::string(); };
  if (options.idle) {
    if (!pid) {
      std::cerr << "loadgen: --idle needs --server or --server-pid, to read the server's memory\n";
      return 2;
    }
    const int status = run_idle(options, *server, *pid);
    if (const std::string errors = server_errors(); !errors.empty()) {
      std::cerr << "loadgen: the server reported errors:\n" << errors;
      return 1;
    }
    return status;
  }

  // The floor responder on the server's CPUs, for a comparison under the same load in the same run.
  std::unique_ptr<load::ServerChild> floor_child;
  std::optional<sockaddr_in> floor_address;
  if (options.floor && child) {
    auto started = start_floor(options, server_cpus);
    if (!started) {
      std::cerr << "loadgen: " << started.error() << '\n';
      return 1;
    }
    floor_address.emplace();
    std::tie(floor_child, *floor_address) = std::move(*started);
  }

  std::optional<double> rate;
  if (options.rate) rate = options.rate_is_fraction ? *options.rate * rsa->operations_per_second : *options.rate;
  const auto make_target = [&](std::string name, const sockaddr_in& address, std::optional<pid_t> target_pid) {
    auto target = std::make_unique<Target>();
    target->name = std::move(name);
    target->run.options = options;
    target->run.server = address;
    target->run.rate = rate;
    target->pid = target_pid;
    return target;
  };
  std::vector<std::unique_ptr<Target>> targets;
  targets.push_back(make_target("server", *server, pid));
  if (floor_address) targets.push_back(make_target("floor", *floor_address, floor_child->pid()));
  Target& served = *targets.front();

  const std::size_t slices = calibrating || floor_child ? options.slices : 1;
  const char* const noun = options.mode == Mode::messages ? "messages" : "hellos";
  std::cout << "load: " << noun << " over " << options.connections << " connections";
  if (rate) std::cout << " at " << fixed(*rate, 1) << "/s with Poisson arrivals";
  std::cout << ", " << fixed(options.duration, 1) << " s";
  if (slices > 1) std::cout << " in " << slices << " slices";
  if (options.count) std::cout << " or " << *options.count << " " << noun;
  std::cout << " after " << fixed(options.warmup, 1) << " s of warm-up";
  if (!server_cpus.empty()) std::cout << "; server on CPUs " << load::render_cpu_list(server_cpus);
  if (!load_cpus.empty()) std::cout << ", load on CPUs " << load::render_cpu_list(load_cpus);
  std::cout << '\n';
  if (floor_child) {
    std::cout << "floor responder on the same CPUs at " << floor_child->address() << ", under the same load, "
              << "in turn with the server: four turns each in every slice, the order alternating\n";
  }
  std::cout << std::flush;

  for (auto& target : targets) start_connections(*target);
  bool drained = true;
  for (auto& target : targets) drained = drained && warm_up(*target, options.warmup);

  // Per slice: each target's measurement, and the RSA rate measured after it.
  struct Measured {
    std::vector<Slice> of_target;
    double rsa_rate_after;
    double rsa_cpu_after;
  };
  std::vector<Measured> measured_slices;
  const auto any_over = [&] {
    return std::ranges::any_of(targets, [](const auto& target) { return over(target->run); });
  };
  const double rsa_rate_at_start = rsa ? rsa->operations_per_second : 0;
  const double rsa_cpu_at_start = rsa ? rsa->cpu_seconds_per_operation : 0;
  const double slice_seconds = options.duration / static_cast<double>(slices) / static_cast<double>(targets.size());
  constexpr std::size_t turns_per_target = 4;
  const std::uint64_t resident_at_start = pid ? load::resident_bytes(*pid).value_or(0) : 0;
  for (std::size_t index = 0; index < slices && drained && !any_over(); ++index) {
    Measured slice{std::vector<Slice>(targets.size()), 0, 0};
    // The targets take short turns, the server first in even slices and the floor first in odd
    // ones, so that a drift in the machine's speed within a slice touches both alike.
    const std::size_t turns = targets.size() > 1 ? turns_per_target : 1;
    for (std::size_t turn = 0; turn < turns * targets.size() && drained; ++turn) {
      const std::size_t which = (turn + index) % targets.size();
      const auto measured = measure_slice(*targets[which], server_cpus, slice_seconds / static_cast<double>(turns));
      drained = measured.has_value();
      if (measured) slice.of_target[which].add(*measured);
    }
    if (!drained) break;
    if (calibrating) {
      const auto rsa_rate = load::measure_rsa_rate(server_cpus, Seconds(options.calibration));
      if (!rsa_rate) {
        served.run.fail(rsa_rate.error());
        break;
      }
      slice.rsa_rate_after = rsa_rate->operations_per_second;
      slice.rsa_cpu_after = rsa_rate->cpu_seconds_per_operation;
    }
    measured_slices.push_back(std::move(slice));
  }
  const std::uint64_t resident_at_end = pid ? load::resident_bytes(*pid).value_or(0) : 0;
  for (auto& target : targets) target->run.set_phase(Phase::stopped);
  for (auto& target : targets) {
    for (std::thread& connection : target->connections) connection.join();
  }

  std::vector<Slice> totals(targets.size());
  double rsa_rate_sum = rsa_rate_at_start;
  double rsa_cpu_sum = rsa_cpu_at_start;
  std::vector<double> rsa_ratios, floor_ratios, busy_shares;
  const std::size_t cpu_count = server_cpus.size();
  for (std::size_t index = 0; index < measured_slices.size(); ++index) {
    const Measured& slice = measured_slices[index];
    for (std::size_t which = 0; which < targets.size(); ++which) totals[which].add(slice.of_target[which]);
    rsa_rate_sum += slice.rsa_rate_after;
    rsa_cpu_sum += slice.rsa_cpu_after;
    if (slices == 1) continue;
    const Slice& server_slice = slice.of_target.front();
    std::cout << "slice " << index + 1 << ": " << fixed(server_slice.per_second(), 1) << " " << noun << "/s";
    if (calibrating) {
      const double rate_before = index == 0 ? rsa_rate_at_start : measured_slices[index - 1].rsa_rate_after;
      const double rsa_around = (rate_before + slice.rsa_rate_after) / 2;
      rsa_ratios.push_back(server_slice.per_second() / rsa_around);
      std::cout << " against " << fixed(rsa_around, 1) << " RSA operations/s (" << fixed(rate_before, 1)
                << " before, " << fixed(slice.rsa_rate_after, 1) << " after) = " << fixed(rsa_ratios.back(), 3);
    }
    if (server_slice.operations > 0 && targets.front()->pid) {
      std::cout << "; " << fixed(server_slice.target_cpu / static_cast<double>(server_slice.operations) * 1e3, 3)
                << " ms of server CPU each";
    }
    if (targets.size() > 1) {
      const Slice& floor_slice = slice.of_target.back();
      floor_ratios.push_back(floor_slice.per_second() > 0 ? server_slice.per_second() / floor_slice.per_second() : 0);
      std::cout << "; floor " << fixed(floor_slice.per_second(), 1) << "/s, server ÷ floor = "
                << fixed(floor_ratios.back(), 3);
    }
    if (cpu_count > 0) {
      busy_shares.push_back(server_slice.busy());
      std::cout << "; server's CPUs " << percent(server_slice.busy()) << " busy (the server "
                << percent(server_slice.target_share(cpu_count)) << ", steal " << percent(server_slice.steal()) << ")";
      if (targets.size() > 1) {
        const Slice& floor_slice = slice.of_target.back();
        std::cout << ", with the floor " << percent(floor_slice.busy()) << " (the floor "
                  << percent(floor_slice.target_share(cpu_count)) << ")";
      }
    }
    std::cout << '\n';
  }
  if (rsa) {
    const double measurements = static_cast<double>(measured_slices.size() + 1);
    rsa->operations_per_second = rsa_rate_sum / measurements;
    rsa->seconds_per_operation = static_cast<double>(cpu_count) / rsa->operations_per_second;
    rsa->cpu_seconds_per_operation = rsa_cpu_sum / measurements;
    std::cout << "RSA-2048 private-key operations on average: " << fixed(rsa->operations_per_second, 1) << "/s, "
              << fixed(rsa->seconds_per_operation * 1e3, 3) << " ms each (" << fixed(rsa->cpu_seconds_per_operation * 1e3, 3)
              << " ms of CPU)\n";
  }

  const Slice& total = totals.front();
  std::cout << noun << ": " << total.operations << " in " << fixed(total.seconds, 2) << " s = "
            << fixed(total.per_second(), 1) << "/s";
  if (!rsa_ratios.empty()) {
    const double ratio = median(rsa_ratios);
    const double target = options.mode == Mode::messages ? 0.90 : 0.85;
    std::cout << " = " << fixed(total.per_second() / rsa->operations_per_second, 3)
              << " of the average RSA rate; median of the slices " << fixed(ratio, 3);
    if (!rate) std::cout << " (target " << fixed(target, 2) << ": " << verdict(ratio >= target) << ")";
  }
  std::cout << '\n';
  if (targets.size() > 1) {
    const Slice& floor_total = totals.back();
    const double ratio = median(floor_ratios);
    std::cout << "floor: " << floor_total.operations << " in " << fixed(floor_total.seconds, 2) << " s = "
              << fixed(floor_total.per_second(), 1) << "/s; server ÷ floor = "
              << fixed(floor_total.per_second() > 0 ? total.per_second() / floor_total.per_second() : 0, 3)
              << " in all, median of the slices " << fixed(ratio, 3);
    if (!rate) std::cout << " (target 0.97: " << verdict(ratio >= 0.97) << ")";
    std::cout << '\n';
  }
  if (!busy_shares.empty()) {
    const double busy = median(busy_shares);
    std::cout << "server's CPUs busy while the server was measured: " << percent(total.busy())
              << " in all, median of the slices " << percent(busy);
    if (!rate) std::cout << " (target 95 %: " << verdict(busy >= 0.95) << ")";
    std::cout << "; the server's own share " << percent(total.target_share(cpu_count)) << ", steal "
              << percent(total.steal()) << '\n';
    const double others = total.busy() - total.target_share(cpu_count) - total.steal();
    if (others > 0.05) {
      std::cout << "WARNING: other processes took " << percent(others)
                << " of the server's CPUs; these figures are not the server's alone\n";
    }
  }
  for (std::size_t which = 0; which < targets.size(); ++which) {
    std::vector<std::uint64_t> all;
    for (const auto& some : targets[which]->latencies) all.insert(all.end(), some.begin(), some.end());
    if (targets.size() > 1) std::cout << targets[which]->name << " ";
    print_latency(all, rsa, rate.has_value());
  }
  for (std::size_t which = 0; which < targets.size(); ++which) {
    const Slice& each = totals[which];
    if (!targets[which]->pid || each.seconds <= 0) continue;
    std::cout << targets[which]->name << " CPU: " << fixed(each.target_cpu / each.seconds, 2) << " CPUs";
    if (cpu_count > 0) std::cout << " of " << cpu_count;
    if (each.operations > 0) {
      const double per_operation = each.target_cpu / static_cast<double>(each.operations);
      std::cout << ", " << fixed(per_operation * 1e3, 3) << " ms per operation";
      if (rsa) {
        std::cout << " = " << fixed(per_operation / rsa->cpu_seconds_per_operation, 3)
                  << " times the CPU time of one RSA operation";
      }
    }
    // What the machine's speed at the time does not change: the share of the target's CPU time
    // spent in user space (the RSA work, nearly all of it) rather than in the kernel's TCP work.
    if (each.target_cpu > 0) std::cout << "; " << percent(each.target_user / each.target_cpu) << " of it in user space";
    std::cout << '\n';
  }
  if (resident_at_start > 0 && resident_at_end > 0 && total.operations > 0) {
    std::cout << "server VmRSS: " << mib(resident_at_start) << " before the measured run, " << mib(resident_at_end)
              << " after it: "
              << fixed((static_cast<double>(resident_at_end) - static_cast<double>(resident_at_start)) /
                           static_cast<double>(total.operations),
                       1)
              << " bytes per " << (options.mode == Mode::messages ? "message" : "hello") << "\n";
  }
  if (cpu_count > 0) {
    std::cout << "steal time on the server's CPUs: " << percent(total.steal())
              << " while the server was measured (the hypervisor ran something else there)\n";
  }
  if (total.seconds > 0) std::cout << "loadgen CPU: " << fixed(total.own_cpu / total.seconds, 2) << " CPUs\n";

  bool sound = total.operations > 0;
  for (const auto& target : targets) {
    const Run& run = target->run;
    const std::string who = targets.size() > 1 ? " (" + target->name + ")" : "";
    std::cout << "answers checked" << who << ": " << run.checked << ", wrong: " << run.wrong << '\n';
    sound = sound && run.wrong == 0 && run.failures.empty();
    for (const std::string& failure : run.failures) std::cerr << "loadgen" << who << ": " << failure << '\n';
  }
  if (!drained) sound = false;
  if (const std::string errors = server_errors(); !errors.empty()) {
    std::cerr << "loadgen: the server reported errors:\n" << errors;
    sound = false;
  }
  if (total.operations == 0) std::cerr << "loadgen: no operation was measured\n";
  return sound ? 0 : 1;
}
