#pragma once
// The listening socket on 127.0.0.1:2222, the accept loop, which hands every accepted connection
// to the worker pool, and the task each connection gets there.

#include <expected>
#include <memory>
#include <string>

#include <netinet/in.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "crypto/keys.hpp"
#include "main/workers.hpp"

namespace server {

// open_listener opens the listening socket, non-blocking and close-on-exec, with SO_REUSEADDR,
// bound to 127.0.0.1:2222 and listening with a backlog of 128, as an acceptor of initial. Fails
// with the operating-system error number.
std::expected<asio::ip::tcp::acceptor, int> open_listener(asio::io_context& initial);

// bound_address: the address listener is bound to. Fails with the operating-system error number.
std::expected<sockaddr_in, int> bound_address(asio::ip::tcp::acceptor& listener);

// serve_connections has every worker start, on its own I/O context, one detached client_connection
// task with its own reference to keys for each connection it takes, its conversation the
// protocol's handle_client. A socket that cannot be registered with the worker's context prints
// "Could not accept a connection: {}" and is closed.
void serve_connections(WorkerPool& workers, std::shared_ptr<const crypto::ServerKeys> keys, bool grading_mode);

// accept_connections accepts and hands every connection to the workers, for as long as the
// console can be written. A failed accept prints "Could not accept a connection: {}" on standard
// error and the loop goes on. It ends only when such a line cannot be written, with the text of
// that failure, "failed printing to stderr: {}".
asio::awaitable<std::string> accept_connections(asio::ip::tcp::acceptor& listener, WorkerPool& workers);

}  // namespace server
