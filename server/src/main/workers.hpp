#pragma once
// The worker pool: the threads that run the connection tasks, and the way accepted connections
// reach them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include <netinet/in.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "system/unique_fd.hpp"

namespace server {

// worker_count: how many workers the pool is made with, given the processors the server may use
// and its limit on open descriptors. One per processor, but each worker holds descriptors of its
// own, and the server must leave at least three quarters of the limit to its clients: a machine
// with many processors and a low limit would otherwise refuse every client, or not start at all.
// Always at least one.
unsigned worker_count(std::size_t processors, std::uint64_t descriptor_limit);

// A connection accepted and not yet handed out: its socket and its peer's address.
struct AcceptedConnection {
  sys::UniqueFd socket;
  sockaddr_in peer;
};

// What a worker does with each connection it takes, on its own thread: it gets the accepted
// socket, the peer's address and its own I/O context, on which the connection is to be served.
using ConnectionStart = std::function<void(sys::UniqueFd socket, sockaddr_in peer, asio::io_context& context)>;

// WorkerPool: one thread per processor, each running an I/O context of its own, so that a
// connection's readiness wakes only the thread that serves it and no two workers wait on one lock.
// Each worker keeps to a processor of its own, so that a burst of connections wakes every worker at
// once rather than two of them taking turns on one processor while another stays idle.
// Accepted connections reach the workers through a pipe that every worker reads: the first worker
// free to read takes the next connection. A worker that is busy, or gets less of the processors than
// the others, reads less often and so takes fewer, and nothing of the program's own is shared
// between the threads: the kernel keeps the connections that wait.
class WorkerPool {
 public:
  // The pipe holds this much by default: tens of thousands of connections waiting for a worker.
  static constexpr int default_pipe_bytes = 1 << 20;
  // The most connections handed out in one write.
  static constexpr std::size_t batch_limit = 64;

  // Starts count workers, each kept to one of the first count processors of the calling thread's
  // set (left free when the set has fewer); hand_out runs on accepting. pipe_bytes is what the
  // pipe is asked to hold (the system may give more, or keep its own size when it allows no more).
  // Each worker's reactor is made here, so that the descriptors the pool holds are all taken at
  // start-up. Throws std::system_error when the pipe or a thread cannot be made.
  WorkerPool(asio::io_context& accepting, unsigned count, int pipe_bytes = default_pipe_bytes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // start_taking: from now on every worker takes connections from the pipe and calls start on its
  // own thread for each. Called once.
  void start_taking(ConnectionStart start);

  // hand_out gives the connections to the pool, batch_limit of them in each write, which wakes the
  // workers once, waiting while the pipe has no room; connections is empty then. Fails with the
  // operating-system error number, the sockets not handed out closed.
  asio::awaitable<std::expected<void, int>> hand_out(std::vector<AcceptedConnection>& connections);

 private:
  struct Worker;

  // The pipe's writing end, on the accepting context, and its reading end, which every worker's
  // reactor watches. The workers come last, so that they are gone before the pipe is closed.
  asio::posix::stream_descriptor handout_;
  sys::UniqueFd pipe_output_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace server
