#include "connection/client_connection.hpp"

#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "connection/client_progress.hpp"
#include "connection/console.hpp"
#include "connection/report.hpp"
#include "connection/task_abort.hpp"
#include "protocol/handler.hpp"

namespace connection {

// Written digit by digit: inet_ntop formats through sprintf, which showed in a busy server's
// profile.
std::string render_address(const sockaddr_in& peer) {
  std::string text;
  text.reserve(std::size("255.255.255.255:65535"));
  const auto append_decimal = [&text](unsigned value) {
    std::array<char, 5> digits{};
    const auto written = std::to_chars(digits.begin(), digits.end(), value);
    text.append(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
  };
  const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
  for (int shift = 24; shift > 0; shift -= 8) {
    append_decimal((address >> shift) & 0xff);
    text += '.';
  }
  append_decimal(address & 0xff);
  text += ':';
  append_decimal(ntohs(peer.sin_port));
  return text;
}

protocol::WorkerAwaitable<void> client_connection(protocol::ClientSocket stream, sockaddr_in peer,
                                        std::shared_ptr<const crypto::ServerKeys> keys,
                                        bool grading_mode) {
  try {
    const std::string address = render_address(peer);
    ClientProgress progress;
    if (grading_mode) print_line(ConsoleStream::out, "[" + address + "] connected\n");

    const auto result =
        co_await protocol::handle_client(std::move(stream), *keys, progress, grading_mode, address);
    if (!result) {
      print_line(ConsoleStream::err, "[" + address + "] " + result.error() + "; closing the connection\n");
    }
    if (grading_mode) {
      for (const std::string& line : report_lines(address, progress)) print_line(ConsoleStream::out, line);
    }
  } catch (const TaskAbort& abort) {
    print_line_unchecked(ConsoleStream::err, std::string(abort.what()) + "\n");
  }
}

}  // namespace connection
