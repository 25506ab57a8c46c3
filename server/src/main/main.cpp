// The server process: prepares the process, reads the command line, makes the key pair, listens on
// 127.0.0.1:2222 and starts one connection task per accepted connection, for ever.

#include <arpa/inet.h>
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
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "connection/client_connection.hpp"
#include "connection/console.hpp"
#include "connection/os_error.hpp"
#include "connection/task_abort.hpp"
#include "crypto/keys.hpp"
#include "crypto/operations.hpp"
#include "crypto/unique_fd.hpp"
#include "grading/seen_set.hpp"

namespace {

namespace net = asio;
using connection::Stream;
using crypto::UniqueFd;
using net::ip::tcp;

constexpr std::string_view usage_text =
    "Usage: server [--grade]\n\n  --grade   print each client's progress against the grading rubric";
constexpr std::string_view listen_address = "127.0.0.1";
constexpr std::uint16_t listen_port = 2222;
constexpr int listen_backlog = 128;

// What ends run_server early: an operating-system error number, or the text of a key failure.
using StartupError = std::variant<int, std::string>;

std::string debug_rendering(const StartupError& error) {
  if (const int* error_number = std::get_if<int>(&error)) {
    return connection::os_error_debug(*error_number);
  }
  return std::get<std::string>(error);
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

unsigned available_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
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

// Opens the listening socket: non-blocking and close-on-exec, SO_REUSEADDR, bound to
// 127.0.0.1:2222, listening with a backlog of 128. Gives the descriptor or the error number.
std::expected<UniqueFd, int> open_listener() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listen_port);
  if (::inet_pton(AF_INET, std::string(listen_address).c_str(), &address.sin_addr) != 1) {
    return std::unexpected(EINVAL);
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  const int enable = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), listen_backlog) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

std::expected<sockaddr_in, int> local_address(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(errno);
  }
  return address;
}

net::awaitable<void> accept_connections(tcp::acceptor& listener, net::thread_pool& workers,
                                        std::shared_ptr<const crypto::ServerKeys> keys,
                                        bool grading) {
  constexpr auto as_result = net::experimental::as_tuple(net::use_awaitable);
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    UniqueFd accepted(::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted) {
      const int error = errno;
      if (error == EINTR) continue;
      // Readiness is awaited only once the backlog is empty, so a burst of connections costs
      // one wake-up rather than one each.
      if (error != EAGAIN && error != EWOULDBLOCK) {
        connection::print_line(Stream::err, "Could not accept a connection: " +
                                                connection::os_error_display(error) + "\n");
      }
      co_await listener.async_wait(tcp::acceptor::wait_read, as_result);
      continue;
    }
    tcp::socket stream(workers);
    net::error_code error;
    stream.assign(tcp::v4(), accepted.get(), error);
    if (error) {
      connection::print_line(Stream::err, "Could not accept a connection: " +
                                              connection::os_error_display(error.value()) + "\n");
      continue;
    }
    accepted.release();
    net::co_spawn(workers, connection::client_connection(std::move(stream), peer, keys, grading),
                  net::detached);
  }
}

// Returns success only after -h or --help; an error when start-up fails; otherwise never.
std::expected<void, StartupError> run_server(net::io_context& initial, net::thread_pool& workers,
                                             std::span<char*> arguments) {
  bool grading = false;
  if (arguments.size() > 1) {
    const std::string_view option = arguments[1];
    if (option == "-h" || option == "--help") {
      connection::print_line(Stream::out, std::string(usage_text) + "\n");
      return {};
    }
    if (option != "--grade") {
      connection::print_line(
          Stream::err, "Unknown option: " + std::string(option) + "\n\n" + std::string(usage_text) + "\n");
      std::_Exit(2);
    }
    grading = true;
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

  auto listener_fd = open_listener();
  if (!listener_fd) return std::unexpected(listener_fd.error());
  tcp::acceptor listener(initial);
  net::error_code error;
  listener.assign(tcp::v4(), listener_fd->get(), error);
  if (error) return std::unexpected(error.value());
  listener_fd->release();

  const auto bound = local_address(listener.native_handle());
  if (!bound) return std::unexpected(bound.error());
  connection::print_line(Stream::out,
                         "Server listening on " + connection::render_address(*bound) + "\n");
  if (grading) {
    connection::print_line(Stream::out,
                           "Grading mode: printing each client's progress against the rubric\n");
  }

  net::co_spawn(initial, accept_connections(listener, workers, keys, grading),
                [](std::exception_ptr failure) {
                  if (failure) std::rethrow_exception(failure);
                });
  initial.run();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  std::optional<net::io_context> initial;
  std::optional<net::thread_pool> workers;
  try {
    initial.emplace(1);
    workers.emplace(available_processors());
    schedule_accepting_as_batch();
  } catch (const std::exception& failure) {
    connection::print_line_unchecked(
        Stream::err, std::string("Failed building the Runtime: ") + failure.what() + "\n");
    return 101;
  }

  try {
    const auto result = run_server(*initial, *workers, std::span(argv, static_cast<std::size_t>(argc)));
    if (!result) {
      connection::print_line_unchecked(Stream::err, "Error: " + debug_rendering(result.error()) + "\n");
      return 1;
    }
  } catch (const connection::TaskAbort& abort) {
    connection::print_line_unchecked(Stream::err, std::string(abort.what()) + "\n");
    std::_Exit(101);
  }
  return 0;
}
