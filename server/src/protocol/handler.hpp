#pragma once
// The conversation with one client.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "connection/client_progress.hpp"
#include "crypto/keys.hpp"

namespace protocol {

// handle_client holds the whole conversation on stream and closes it before it returns. Success:
// the client closed the connection. Failure: the one line of text that says why it ended.
// Throws connection::TaskAbort for the causes that abandon the connection task.
asio::awaitable<std::expected<void, std::string>> handle_client(
    asio::ip::tcp::socket stream, const crypto::ServerKeys& keys,
    connection::ClientProgress& progress, bool grading_mode, const std::string& address);

}  // namespace protocol
