#pragma once
// The load itself: connections that each send hellos, or encrypted messages after their hello, to
// one target (the server or the floor responder), check every answer, and count and time the
// operations of the measured phases.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocking_connection.hpp"
#include "client_crypto.hpp"
#include "loadgen_options.hpp"

namespace loadgen {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using protocol::Bytes;

// The load runs in slices between measurements of the RSA rate, during which it pauses; with the
// floor responder, the server's load also pauses while the responder's runs, and the other way.
enum class Phase : int { warmup, measuring, paused, stopped };

// The load on one target, shared by its connections and the thread that measures them.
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


// run_connection is one connection of run: hellos, each on a connection of its own, or messages
// on one connection after its hello, as the mode says, at its share of the rate, until the run
// stops or an answer is wrong. The latency of each operation measured goes into latencies.
void run_connection(Run& run, std::size_t index, std::vector<std::uint64_t>& latencies);

// One blocking connection to a target.
using Socket = client::BlockingConnection;

std::expected<Socket, std::string> connect_to(const sockaddr_in& server);
bool send_all(Socket& socket, std::string_view bytes);
// receive_answer reads one whole answer of the server into into; false when it does not come.
bool receive_answer(Socket& socket, std::string& into);

// hello_with renders a hello with nonce (32 bytes).
std::string hello_with(const Bytes& nonce);
// random_or_empty: count bytes from the operating-system random source, none when it fails.
Bytes random_or_empty(std::size_t count);

// The public key of a target as its last hello answer gave it.
struct ServerKey {
  std::string pem;
  crypto::PkeyPtr key;
};

// check_hello_answer decodes the answer to a hello with nonce and verifies its signature with the
// key it carries; the key is loaded only when it differs from the one seen before. What is wrong
// with it, or nothing.
std::optional<std::string> check_hello_answer(const std::string& raw, const Bytes& nonce, ServerKey& seen);

}  // namespace loadgen
