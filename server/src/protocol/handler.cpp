#include "protocol/handler.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "connection/os_error.hpp"

namespace protocol {

asio::awaitable<std::expected<void, std::string>> handle_client(
    asio::ip::tcp::socket stream, const crypto::ServerKeys& /*keys*/,
    connection::ClientProgress& /*progress*/, bool /*grading*/, const std::string& /*address*/) {
  constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, 4096> buffer{};
  std::expected<void, std::string> outcome;
  for (;;) {
    const auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), as_result);
    if (error == asio::error::eof) break;
    if (error) {
      outcome = std::unexpected(connection::os_error_display(error.value()));
      break;
    }
  }
  asio::error_code ignored;
  stream.close(ignored);
  co_return outcome;
}

}  // namespace protocol
