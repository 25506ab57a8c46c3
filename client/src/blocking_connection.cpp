/*
 * Opens a blocking IPv4 TCP socket and moves bytes over it, with failures sorted into a few kinds
 * callers can act on. An endpoint comes from text or from a loopback port, and a connection exists
 * only once connect has succeeded. Sends are limited by a socket option set at opening, receives
 * by a poll against a deadline. Both pass errno through one mapping, so the same condition looks
 * alike in either direction.
 */
#include "blocking_connection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <utility>

#include "system/address.hpp"
#include "system/os_error.hpp"

namespace client {
namespace {

// EPIPE counts as a reset because it is what a send meets when the connection is already gone.
// EAGAIN is what a blocking send returns when SO_SNDTIMEO runs out.
IoFailure io_failure(int error_number) {
  switch (error_number) {
    case ECONNRESET:
    case EPIPE:
      return {IoFailure::Kind::reset, sys::os_error_text(error_number)};
    case EAGAIN:
      return {IoFailure::Kind::timed_out, sys::os_error_text(error_number)};
    default:
      return {IoFailure::Kind::error, sys::os_error_text(error_number)};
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
  // inet_pton needs a terminated string, which a view does not promise, hence the copy. It takes
  // only four decimal parts, so host names and an empty address fail here.
  if (::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &address.sin_addr) != 1) {
    return invalid();
  }
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing into 16 bits makes 65536 an out-of-range error; the end check refuses "22x", and an
  // empty port fails as no number.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0) return invalid();
  address.sin_port = htons(port);
  return address;
}

sockaddr_in loopback_endpoint(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::expected<BlockingConnection, std::string> BlockingConnection::open(
    const sockaddr_in& server, std::chrono::milliseconds timeout) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(sys::os_error_text(errno));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // Splits the timeout into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  const timeval send_limit{static_cast<time_t>(seconds.count()),
                           static_cast<suseconds_t>((timeout - seconds).count() * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0) {
    return std::unexpected(sys::os_error_text(errno));
  }
  int result = 0;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(sys::os_error_text(errno));
  return BlockingConnection(std::move(fd), timeout);
}

std::string BlockingConnection::local_address() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (!fd_ || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
  return sys::render_address(local);
}

std::expected<void, IoFailure> BlockingConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns the SIGPIPE of a closed connection, which would by default end the
    // process, into EPIPE. A send may take only part of the bytes, so the loop goes on with the
    // rest.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_failure(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoFailure> BlockingConnection::receive_some(std::string& into,
                                                                Clock::time_point deadline) {
  for (;;) {
    // Rounds up, so 0.3 ms left polls for 1 ms instead of spinning with zero. An interrupted wait
    // comes back here and gets only the time that remains.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{fd_.get(), POLLIN, 0};
    const int ready = left.count() <= 0 ? 0 : ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(io_failure(errno));
    // A poll that runs out sets no errno; EAGAIN is passed to get the timed_out kind.
    if (ready == 0) return std::unexpected(io_failure(EAGAIN));
    char buffer[65536];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_failure(errno));
    if (n == 0) return std::unexpected(IoFailure{IoFailure::Kind::ended, "end of stream"});
    into.append(buffer, static_cast<std::size_t>(n));
    return {};
  }
}

void BlockingConnection::reset() {
  // Lingering on with zero seconds makes the close drop unsent data and send a reset, so the
  // option must be set before close.
  const linger abortive{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close();
}

}  // namespace client
