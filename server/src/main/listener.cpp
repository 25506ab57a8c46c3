#include "main/listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "connection/client_connection.hpp"
#include "connection/console.hpp"
#include "protocol/handler/handler.hpp"
#include "system/os_error.hpp"
#include "system/unique_fd.hpp"

namespace server {
namespace {

namespace net = asio;
using connection::ConsoleStream;
using sys::UniqueFd;
using net::ip::tcp;

constexpr std::string_view listen_address = "127.0.0.1";
constexpr std::uint16_t listen_port = 2222;
constexpr int listen_backlog = 128;

std::expected<UniqueFd, int> open_listening_socket() {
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

std::expected<void, std::string> print_accept_failure(int error_number) {
  return connection::try_print_line(ConsoleStream::err,
                                    "Could not accept a connection: " + sys::os_error_display(error_number) + "\n");
}

}  // namespace

std::expected<tcp::acceptor, int> open_listener(net::io_context& initial) {
  auto fd = open_listening_socket();
  if (!fd) return std::unexpected(fd.error());
  tcp::acceptor listener(initial);
  net::error_code error;
  listener.assign(tcp::v4(), fd->get(), error);
  if (error) return std::unexpected(error.value());
  fd->release();
  return listener;
}

std::expected<sockaddr_in, int> bound_address(tcp::acceptor& listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener.native_handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(errno);
  }
  return address;
}

void serve_connections(WorkerPool& workers, std::shared_ptr<const crypto::ServerKeys> keys, bool grading_mode) {
  workers.start_taking([keys, grading_mode](UniqueFd socket, sockaddr_in peer, net::io_context& context) {
    connection::ClientSocket stream(context);
    net::error_code error;
    stream.assign(tcp::v4(), socket.get(), error);
    if (error) {
      // On a worker there is no start-up left to end: the connection is closed whether or not the
      // line can be written.
      (void)print_accept_failure(error.value());
      return;
    }
    socket.release();
    net::co_spawn(context,
                  connection::client_connection(std::move(stream), peer, keys, grading_mode, protocol::handle_client),
                  net::detached);
  });
}

net::awaitable<std::string> accept_connections(tcp::acceptor& listener, WorkerPool& workers) {
  constexpr auto as_result = net::experimental::as_tuple(net::use_awaitable);
  // The failure of a console line, which ends the loop.
  std::optional<std::string> unprinted;
  const auto report = [&unprinted](int error_number) {
    if (auto printed = print_accept_failure(error_number); !printed) unprinted = std::move(printed.error());
  };
  // The connections taken from the backlog since the last hand-out: they go to the workers
  // together, once the backlog is empty or the batch full, so that a burst wakes the workers once.
  std::vector<AcceptedConnection> accepted;
  accepted.reserve(WorkerPool::batch_limit);
  const auto hand_out_accepted = [&]() -> net::awaitable<void> {
    if (const auto handed = co_await workers.hand_out(accepted); !handed) report(handed.error());
  };
  while (!unprinted) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    UniqueFd socket(::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (socket) {
      accepted.push_back({std::move(socket), peer});
      if (accepted.size() == WorkerPool::batch_limit) co_await hand_out_accepted();
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (!accepted.empty()) co_await hand_out_accepted();
    // Readiness is awaited only once the backlog is empty, so a burst of connections costs
    // one wake-up rather than one each.
    if (error != EAGAIN && error != EWOULDBLOCK) report(error);
    if (!unprinted) co_await listener.async_wait(tcp::acceptor::wait_read, as_result);
  }
  co_return std::move(*unprinted);
}

}  // namespace server
