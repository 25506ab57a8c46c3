#pragma once
// One blocking TCP connection to the server, whose every read is bounded in time.

#include <chrono>
#include <cstddef>
#include <expected>
#include <netinet/in.h>
#include <string>
#include <string_view>

namespace client {

// parse_ipv4_endpoint reads "a.b.c.d:port" (numeric only, no name lookup). Fails with a text.
std::expected<sockaddr_in, std::string> parse_ipv4_endpoint(std::string_view text);

// render_endpoint: the address as the server shows it, e.g. 127.0.0.1:50312.
std::string render_endpoint(const sockaddr_in& address);

// Why a send or a receive did not complete.
struct IoFailure {
  enum class Kind {
    closed,     // the server closed the connection (end of stream, reset or broken pipe)
    timed_out,  // nothing arrived within the answer timeout
    error,      // any other error of the operating system
  };
  Kind kind;
  std::string text;  // the operating system's description, e.g. "Connection reset by peer"
};

class BlockingConnection {
 public:
  // open connects to server; its reads wait at most answer_timeout. Fails with the operating
  // system's description of the error, e.g. "Connection refused".
  static std::expected<BlockingConnection, std::string> open(const sockaddr_in& server,
                                                             std::chrono::seconds answer_timeout);

  BlockingConnection(BlockingConnection&& other) noexcept;
  BlockingConnection& operator=(BlockingConnection&& other) noexcept;
  BlockingConnection(const BlockingConnection&) = delete;
  BlockingConnection& operator=(const BlockingConnection&) = delete;
  ~BlockingConnection();

  // local_address: this end's address as the server shows it.
  const std::string& local_address() const { return local_address_; }

  // send_all writes all of bytes with as few writes as the socket allows: one, for a message that
  // fits the socket's buffer.
  std::expected<void, IoFailure> send_all(std::string_view bytes);

  // receive_some appends what the next read gives to into: at least one byte, or a failure
  // (closed when the server has closed the connection).
  std::expected<void, IoFailure> receive_some(std::string& into);

  // close ends the connection in an orderly way, which the server takes as the end of the
  // conversation.
  void close();

 private:
  explicit BlockingConnection(int fd);
  int fd_ = -1;
  std::string local_address_;
};

}  // namespace client
