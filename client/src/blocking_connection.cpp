#include "blocking_connection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace client {
namespace {

std::string os_error_text(int error_number) { return std::strerror(error_number); }

IoFailure io_failure(int error_number) {
  switch (error_number) {
    case ECONNRESET:
    case EPIPE:
      return {IoFailure::Kind::closed, os_error_text(error_number)};
    case EAGAIN:
      return {IoFailure::Kind::timed_out, os_error_text(error_number)};
    default:
      return {IoFailure::Kind::error, os_error_text(error_number)};
  }
}

}  // namespace

std::expected<sockaddr_in, std::string> parse_ipv4_endpoint(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected("the address must be an IPv4 address and a port, like 127.0.0.1:2222, not \"" +
                           std::string(text) + "\"");
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &address.sin_addr) != 1) {
    return invalid();
  }
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0) return invalid();
  address.sin_port = htons(port);
  return address;
}

std::string render_endpoint(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

BlockingConnection::BlockingConnection(int fd) : fd_(fd) {}

BlockingConnection::BlockingConnection(BlockingConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_address_(std::move(other.local_address_)) {}

BlockingConnection& BlockingConnection::operator=(BlockingConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    local_address_ = std::move(other.local_address_);
  }
  return *this;
}

BlockingConnection::~BlockingConnection() { close(); }

std::expected<BlockingConnection, std::string> BlockingConnection::open(
    const sockaddr_in& server, std::chrono::seconds answer_timeout) {
  BlockingConnection connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.fd_ < 0) return std::unexpected(os_error_text(errno));
  const timeval timeout{static_cast<time_t>(answer_timeout.count()), 0};
  if (::setsockopt(connection.fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  int result = 0;
  do {
    result = ::connect(connection.fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(os_error_text(errno));

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(connection.fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  connection.local_address_ = render_endpoint(local);
  return connection;
}

std::expected<void, IoFailure> BlockingConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_failure(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoFailure> BlockingConnection::receive_some(std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_failure(errno));
    if (n == 0) return std::unexpected(IoFailure{IoFailure::Kind::closed, "end of stream"});
    into.append(buffer, static_cast<std::size_t>(n));
    return {};
  }
}

void BlockingConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace client
