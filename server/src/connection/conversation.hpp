#pragma once
// The contract between the connection task and the routine that holds its client's conversation
// (the protocol's connection handler), which the task is given to run once.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "connection/client_progress.hpp"
#include "crypto/keys.hpp"

namespace connection {

// A connection's socket and coroutines run on its worker's I/O context, and carry its executor as
// it is rather than type-erased: an idle connection holds several copies of it, in its socket, its
// coroutine frames and its pending read, and this one is a third of the size.
using WorkerExecutor = asio::io_context::executor_type;
using ClientSocket = asio::basic_stream_socket<asio::ip::tcp, WorkerExecutor>;
template <typename T>
using WorkerAwaitable = asio::awaitable<T, WorkerExecutor>;

// Conversation: holds the whole conversation on stream and closes it before it returns, filling
// progress by the grading rules and, in grading mode, printing the progress lines of the client at
// address. Success: the client closed the connection. Failure: the one line of text that says why
// it ended. Throws TaskAbort for the causes that abandon the connection task.
using Conversation = WorkerAwaitable<std::expected<void, std::string>> (*)(
    ClientSocket stream, const crypto::ServerKeys& keys, ClientProgress& progress, bool grading_mode,
    const std::string& address);

}  // namespace connection
