#pragma once

#include <memory>

#include <netinet/in.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "crypto/keys.hpp"
#include "protocol/handler.hpp"

namespace connection {

// client_connection is the task of one accepted connection: it prints "connected" in grading mode,
// runs the conversation, then prints the error that ended it, if any, and in grading mode the
// score report. It never throws: an aborted task writes its message on standard error.
protocol::WorkerAwaitable<void> client_connection(protocol::ClientSocket stream, sockaddr_in peer,
                                        std::shared_ptr<const crypto::ServerKeys> keys,
                                        bool grading_mode);

// render_address: the dotted-decimal IPv4 address, a colon and the decimal port.
std::string render_address(const sockaddr_in& peer);

}  // namespace connection
