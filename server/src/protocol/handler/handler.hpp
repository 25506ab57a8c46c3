#pragma once
// The conversation with one client.

#include <expected>
#include <string>

#include "connection/client_progress.hpp"
#include "connection/conversation.hpp"
#include "crypto/keys.hpp"

namespace protocol {

// handle_client is the connection task's Conversation (see its contract): the hello, then
// encrypted messages until the client closes. Throws connection::TaskAbort for a failed signature
// or a failed operating-system random source.
connection::WorkerAwaitable<std::expected<void, std::string>> handle_client(
    connection::ClientSocket stream, const crypto::ServerKeys& keys, connection::ClientProgress& progress,
    bool grading_mode, const std::string& address);

}  // namespace protocol
