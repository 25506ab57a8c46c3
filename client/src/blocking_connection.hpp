#pragma once
// One blocking TCP connection to the server, whose every read and write is bounded in time: the
// reference client's, the tests' and the load generator's.

#include <chrono>
#include <cstddef>
#include <expected>
#include <netinet/in.h>
#include <string>
#include <string_view>

#include "system/unique_fd.hpp"

namespace client {

// parse_ipv4_endpoint reads "a.b.c.d:port" (numeric only, no name lookup). Fails with a text.
std::expected<sockaddr_in, std::string> parse_ipv4_endpoint(std::string_view text);

// loopback_endpoint: 127.0.0.1 and port.
sockaddr_in loopback_endpoint(std::uint16_t port);

// Why a send or a receive did not complete.
struct IoFailure {
  enum class Kind {
    ended,      // the server closed the connection in an orderly way (end of stream)
    reset,      // the connection was reset, or the server had closed it when we sent
    timed_out,  // nothing arrived, or nothing could be sent, within the time allowed
    error,      // any other error of the operating system
  };
  Kind kind;
  std::string text;  // the operating system's description, e.g. "Connection reset by peer"
};

class BlockingConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // open connects to server; a receive waits at most timeout unless given its own deadline, a
  // send at most timeout. Fails with the operating system's description of the error, e.g.
  // "Connection refused".
  static std::expected<BlockingConnection, std::string> open(const sockaddr_in& server,
                                                             std::chrono::milliseconds timeout);

  // local_address: this end's address as the server shows it; "" once closed.
  std::string local_address() const;

  // send_all writes all of bytes with as few writes as the socket allows: one, for a message that
  // fits the socket's buffer.
  std::expected<void, IoFailure> send_all(std::string_view bytes);

  // receive_some appends what the next read gives to into: at least one byte, or a failure
  // (ended when the server has closed the connection). It waits until the deadline at most.
  std::expected<void, IoFailure> receive_some(std::string& into, Clock::time_point deadline);
  std::expected<void, IoFailure> receive_some(std::string& into) {
    return receive_some(into, Clock::now() + timeout_);
  }

  // close ends the connection in an orderly way, which the server takes as the end of the
  // conversation; reset ends it with a TCP reset instead.
  void close() { fd_.reset(); }
  void reset();

 private:
  BlockingConnection(sys::UniqueFd fd, std::chrono::milliseconds timeout)
      : fd_(std::move(fd)), timeout_(timeout) {}
  sys::UniqueFd fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace client
