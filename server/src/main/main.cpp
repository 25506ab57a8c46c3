// The server process: prepares the process, builds the runtime, and runs the server: reads the
// command line, makes the key pair, listens on 127.0.0.1:2222 and accepts for ever. Every way out
// of start-up is a StartupFailure, which one function turns into its line and exit status.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <expected>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "connection/console.hpp"
#include "connection/seen_set.hpp"
#include "crypto/keys.hpp"
#include "crypto/operations.hpp"
#include "main/listener.hpp"
#include "main/startup_lines.hpp"
#include "main/workers.hpp"
#include "system/address.hpp"
#include "system/descriptor_limit.hpp"
#include "system/os_error.hpp"
#include "system/processors.hpp"

namespace {

namespace net = asio;
using connection::ConsoleStream;

constexpr std::string_view usage_text =
    "Usage: server [--grade]\n\n  --grade   print each client's progress against the grading rubric";

// Why the process ends without serving, or stops serving; end_with gives each kind its line and
// exit status.
struct StartupFailure {
  enum class Kind {
    runtime,         // the runtime cannot be built; cause: why
    unknown_option,  // cause: the first argument
    aborted,         // no random generator can be seeded, or a console line cannot be written; cause: that
    error,           // the key pair, the listener or its address cannot be made; cause: its debug rendering
  };
  Kind kind;
  std::string cause;
};

std::unexpected<StartupFailure> failed(StartupFailure::Kind kind, std::string cause) {
  return std::unexpected(StartupFailure{kind, std::move(cause)});
}

// end_with writes the line of failure on standard error and gives the exit status. Only the
// unknown option's line is written as every line of run_server is, so that one that cannot be
// written aborts; the others are about a failure already and their own failure is ignored.
int end_with(const StartupFailure& failure) {
  switch (failure.kind) {
    case StartupFailure::Kind::runtime:
      connection::print_line_unchecked(ConsoleStream::err, "Failed building the Runtime: " + failure.cause + "\n");
      return 101;
    case StartupFailure::Kind::unknown_option: {
      const auto printed = connection::try_print_line(
          ConsoleStream::err, "Unknown option: " + failure.cause + "\n\n" + std::string(usage_text) + "\n");
      return printed ? 2 : end_with({StartupFailure::Kind::aborted, printed.error()});
    }
    case StartupFailure::Kind::aborted:
      connection::print_line_unchecked(ConsoleStream::err, failure.cause + "\n");
      return 101;
    case StartupFailure::Kind::error:
      connection::print_line_unchecked(ConsoleStream::err, "Error: " + failure.cause + "\n");
      return 1;
  }
  return 101;
}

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

void ensure_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // A closed descriptor gets /dev/null: open takes the lowest free number, which is this one.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

// prepare_process: standard descriptors that exist, no SIGPIPE (a write to a closed connection
// fails with EPIPE instead), and as many descriptors as the hard limit allows, so that thousands
// of clients can be connected at once. Gives the descriptor limit the process has then.
std::uint64_t prepare_process() {
  ensure_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  // A limit that cannot be read leaves nothing to size the workers by.
  return sys::raise_descriptor_limit().value_or(std::numeric_limits<std::uint64_t>::max());
}

std::size_t available_processors() {
  const auto allowed = sys::allowed_processors();
  if (!allowed.empty()) return allowed.size();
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

// The runtime: the initial thread's I/O context, which the accept loop runs on, and the workers.
struct Runtime {
  explicit Runtime(unsigned worker_count) : initial(1), workers(initial, worker_count) {}
  net::io_context initial;
  server::WorkerPool workers;
};

// build_runtime makes the runtime with as many workers as the processors and descriptor_limit
// allow. Its parts report failures as exceptions; this is where they become a value.
std::expected<std::unique_ptr<Runtime>, StartupFailure> build_runtime(std::uint64_t descriptor_limit) {
  try {
    auto runtime = std::make_unique<Runtime>(server::worker_count(available_processors(), descriptor_limit));
    schedule_accepting_as_batch();
    return runtime;
  } catch (const std::exception& failure) {
    return failed(StartupFailure::Kind::runtime, failure.what());
  }
}

std::expected<void, StartupFailure> print_start_line(ConsoleStream stream, std::string_view line) {
  if (auto printed = connection::try_print_line(stream, line); !printed) {
    return failed(StartupFailure::Kind::aborted, std::move(printed.error()));
  }
  return {};
}

std::unexpected<StartupFailure> os_failure(int error_number) {
  return failed(StartupFailure::Kind::error, sys::os_error_debug(error_number));
}

// Returns success only after -h or --help. Fails when start-up fails, or once the accept loop has
// stopped because a console line cannot be written.
std::expected<void, StartupFailure> run_server(Runtime& runtime, std::span<char*> arguments) {
  bool grading_mode = false;
  if (arguments.size() > 1) {
    const std::string_view option = arguments[1];
    if (option == "-h" || option == "--help") return print_start_line(ConsoleStream::out, std::string(usage_text) + "\n");
    if (option != "--grade") return failed(StartupFailure::Kind::unknown_option, std::string(option));
    grading_mode = true;
  }

  // Key generation draws from this thread's generator for secrets: a first draw shows whether the
  // operating system can seed it at all, and gives the secret of the seen sets' hash keys, so
  // that no connection needs the random source to make its record.
  std::array<std::uint8_t, 16> hash_secret{};
  if (!crypto::fill_from_private_generator(hash_secret)) {
    return failed(StartupFailure::Kind::aborted, "the random generator failed to initialise");
  }
  connection::seed_hash_keys(hash_secret);

  auto generated = crypto::generate_server_keys();
  if (!generated) return failed(StartupFailure::Kind::error, std::string(key_failure_text(generated.error())));
  const auto keys = std::make_shared<const crypto::ServerKeys>(std::move(*generated));

  auto listener = server::open_listener(runtime.initial);
  if (!listener) return os_failure(listener.error());
  const auto bound = server::bound_address(*listener);
  if (!bound) return os_failure(bound.error());
  const std::string listening = std::string(server::listening_prefix) + sys::render_address(*bound) + "\n";
  if (auto printed = print_start_line(ConsoleStream::out, listening); !printed) return printed;
  if (grading_mode) {
    if (auto printed = print_start_line(ConsoleStream::out, server::grading_banner); !printed) return printed;
  }

  server::serve_connections(runtime.workers, keys, grading_mode);
  std::string unprinted;
  net::co_spawn(runtime.initial, server::accept_connections(*listener, runtime.workers),
                [&unprinted](std::exception_ptr failure, std::string text) {
                  if (failure) std::rethrow_exception(failure);
                  unprinted = std::move(text);
                });
  runtime.initial.run();
  return failed(StartupFailure::Kind::aborted, std::move(unprinted));
}

}  // namespace

int main(int argc, char** argv) {
  const auto runtime = build_runtime(prepare_process());
  if (!runtime) return end_with(runtime.error());
  const auto served = run_server(**runtime, std::span(argv, static_cast<std::size_t>(argc)));
  if (served) return 0;
  // Taking the runtime down waits for every worker, and a worker may wait for ever in writing a
  // console line that nobody reads: the process ends without it.
  std::_Exit(end_with(served.error()));
}
