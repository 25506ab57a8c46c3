#include "load_connections.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "protocol/messages.hpp"

namespace loadgen {
namespace {

// Longer than any answer takes on a loaded server; a server that stops answering fails the run.
constexpr auto answer_timeout = std::chrono::seconds(60);

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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
  std::string answer;
  ServerKey seen;
  if (!send_all(*socket, hello_with(nonce)) || !receive_answer(*socket, answer)) {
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
    const std::string rendered = hello_with(nonce);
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

}  // namespace

void run_connection(Run& run, std::size_t index, std::vector<std::uint64_t>& latencies) {
  (run.options.mode == Mode::messages ? run_messages : run_hellos)(run, index, latencies);
}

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

std::string hello_with(const Bytes& nonce) {
  protocol::HelloMessage hello;
  std::ranges::copy(nonce, hello.nonce.begin());
  return protocol::render_hello(hello);
}

Bytes random_or_empty(std::size_t count) { return client::random_bytes(count).value_or(Bytes()); }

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

}  // namespace loadgen
