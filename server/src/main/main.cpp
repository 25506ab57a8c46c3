// The server process: prepares the process, builds the runtime, and runs the server: reads the
// command line, makes the key pair, listens on 127.0.0.1:2222 and accepts for ever.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <expected>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "connection/client_connection.hpp"
#include "connection/console.hpp"
#include "connection/os_error.hpp"
#include "connection/task_abort.hpp"
#include "crypto/keys.hpp"
#include "crypto/operations.hpp"
#include "grading/seen_set.hpp"
#include "main/listener.hpp"
#include "main/workers.hpp"

namespace {

namespace net = asio;
using connection::ConsoleStream;

constexpr std::string_view usage_text =
    "Usage: server [--grade]\n\n  --grade   print each client's progress against the grading rubric";

// What ends run_server early: an operating-system error number, or a failure to make the keys.
using StartupError = std::variant<int, crypto::Failure>;

std::string_view key_failure_text(crypto::Failure failure) {
  switch (failure) {
    case crypto::Failure::key_completion:
      return "RSA key completion failed";
    case crypto::Failure::key_encoding:
      return "public key encoding failed";
    default:
      return "RSA key generation failed";
  }
}

std::string debug_rendering(const StartupError& error) {
  if (const int* error_number = std::get_if<int>(&error)) {
    return connection::os_error_debug(*error_number);
  }
  return std::string(key_failure_text(std::get<crypto::Failure>(error)));
}

void ensure_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // A closed descriptor gets /dev/null: open takes the lowest free number, which is this one.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

// So that thousands of clients can be connected at once under the system's default hard limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// prepare_process: standard descriptors that exist, no SIGPIPE (a write to a closed connection
// fails with EPIPE instead), and as many descriptors as the hard limit allows.
void prepare_process() {
  ensure_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
}

unsigned available_processors() {
  const auto allowed = server::allowed_processors();
  if (!allowed.empty()) return static_cast<unsigned>(allowed.size());
  return std::max(1u, std::thread::hardware_concurrency());
}

// The accept loop only hands connections to the workers; waking it to preempt a worker in the
// middle of a signature gains nothing, since the connections it accepts wait for that same worker.
// Under the batch policy its wake-ups do not preempt, and when it runs it takes the whole backlog.
// Set once the pool exists, so that the workers keep the normal policy; a failure changes nothing.
void schedule_accepting_as_batch() {
  const sched_param no_priority{};
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &no_priority);
}

// Returns success only after -h or --help; an error when start-up fails; otherwise never.
std::expected<void, StartupError> run_server(net::io_context& initial, server::WorkerPool& workers,
                                             std::span<char*> arguments) {
  bool grading_mode = false;
  if (arguments.size() > 1) {
    const std::string_view option = arguments[1];
    if (option == "-h" || option == "--help") {
      connection::print_line(ConsoleStream::out, std::string(usage_text) + "\n");
      return {};
    }
    if (option != "--grade") {
      connection::print_line(
          ConsoleStream::err, "Unknown option: " + std::string(option) + "\n\n" + std::string(usage_text) + "\n");
      std::_Exit(2);
    }
    grading_mode = true;
  }

  // Key generation draws from this thread's generator for secrets: a first draw shows whether the
  // operating system can seed it at all, and gives the secret of the seen sets' hash keys, so
  // that no connection needs the random source to make its record.
  std::array<std::uint8_t, 16> hash_secret{};
  if (!crypto::fill_from_private_generator(hash_secret)) {
    throw connection::TaskAbort("the random generator failed to initialise");
  }
  grading::seed_hash_keys(hash_secret);

  auto generated = crypto::generate_server_keys();
  if (!generated) return std::unexpected(generated.error());
  const auto keys = std::make_shared<const crypto::ServerKeys>(std::move(*generated));

  auto listener = server::open_listener(initial);
  if (!listener) return std::unexpected(listener.error());
  const auto bound = server::bound_address(*listener);
  if (!bound) return std::unexpected(bound.error());
  connection::print_line(ConsoleStream::out,
                         "Server listening on " + connection::render_address(*bound) + "\n");
  if (grading_mode) {
    connection::print_line(ConsoleStream::out,
                           "Grading mode: printing each client's progress against the rubric\n");
  }

  server::serve_connections(workers, keys, grading_mode);
  net::co_spawn(initial, server::accept_connections(*listener, workers),
                [](std::exception_ptr failure) {
                  if (failure) std::rethrow_exception(failure);
                });
  initial.run();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();

  std::optional<net::io_context> initial;
  std::optional<server::WorkerPool> workers;
  try {
    initial.emplace(1);
    workers.emplace(*initial, available_processors());
    schedule_accepting_as_batch();
  } catch (const std::exception& failure) {
    connection::print_line_unchecked(
        ConsoleStream::err, std::string("Failed building the Runtime: ") + failure.what() + "\n");
    return 101;
  }

  try {
    const auto result = run_server(*initial, *workers, std::span(argv, static_cast<std::size_t>(argc)));
    if (!result) {
      connection::print_line_unchecked(ConsoleStream::err, "Error: " + debug_rendering(result.error()) + "\n");
      return 1;
    }
  } catch (const connection::TaskAbort& abort) {
    connection::print_line_unchecked(ConsoleStream::err, std::string(abort.what()) + "\n");
    std::_Exit(101);
  }
  return 0;
}
