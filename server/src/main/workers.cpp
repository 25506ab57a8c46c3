#include "main/workers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "system/pipe.hpp"
#include "system/processors.hpp"

namespace server {
namespace {

namespace net = asio;
using sys::UniqueFd;
using WorkerExecutor = net::io_context::executor_type;

// One connection in the pipe. A write of at most PIPE_BUF bytes is never split or mixed with
// another one, records are written whole and every read asks for exactly one, so each worker reads
// whole records.
struct HandedOut {
  int socket;
  sockaddr_in peer;
};
static_assert(sizeof(HandedOut) * WorkerPool::batch_limit <= PIPE_BUF);

// What the server holds whatever the number of workers: the three standard streams, the
// accepting context's reactor (an epoll, an eventfd and a timerfd), the listener and the two ends
// of the workers' pipe; and what each worker's reactor holds.
constexpr std::uint64_t fixed_descriptors = 3 + 3 + 1 + 2;
constexpr std::uint64_t descriptors_per_worker = 3;

}  // namespace

unsigned worker_count(std::size_t processors, std::uint64_t descriptor_limit) {
  const std::uint64_t for_the_server = descriptor_limit / 4;
  const std::uint64_t fitting =
      for_the_server > fixed_descriptors ? (for_the_server - fixed_descriptors) / descriptors_per_worker : 0;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(fitting, 1, std::max<std::size_t>(processors, 1)));
}

struct WorkerPool::Worker {
  explicit Worker(const UniqueFd& pipe_output_end) {
    net::error_code error;
    pipe_output.assign(pipe_output_end.get(), error);
    if (error) throw std::system_error(error, "registering the workers' pipe");
  }
  // The descriptor belongs to the pool, since every worker reads the same one: it is given back
  // once the thread, which may be reading it, is gone.
  ~Worker() {
    context.stop();
    if (thread.joinable()) thread.join();
    pipe_output.release();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Only this worker's thread runs the context and starts I/O on its objects (the pipe is
  // registered before the thread starts, and released after it has ended), so the reactor's
  // per-descriptor locks are left out; posting to the context from other threads stays locked.
  net::io_context context{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // The pipe's reading end in this worker's reactor. Registering it makes the reactor now.
  net::posix::basic_stream_descriptor<WorkerExecutor> pipe_output{context};
  net::executor_work_guard<WorkerExecutor> work{net::make_work_guard(context)};
  std::jthread thread;
};

namespace {

net::awaitable<void, WorkerExecutor> take_connections(net::io_context& context,
                                                      net::posix::basic_stream_descriptor<WorkerExecutor>& pipe_output,
                                                      ConnectionStart start) {
  constexpr auto as_result = net::experimental::as_tuple(net::use_awaitable_t<WorkerExecutor>{});
  for (;;) {
    HandedOut next{};
    const auto [error, size] = co_await pipe_output.async_read_some(net::buffer(&next, sizeof next), as_result);
    // Reading a pipe that the pool holds open fails only once the pool is being destroyed, and
    // every read gets one whole record (see HandedOut).
    if (error || size != sizeof next) co_return;
    start(UniqueFd(next.socket), next.peer, context);
  }
}

// processors_for gives count processors of the calling thread's set, one for each worker, or
// nothing when the set has fewer: two workers kept to one processor would only wait for each other.
std::optional<std::vector<int>> processors_for(unsigned count) {
  auto processors = sys::allowed_processors();
  if (processors.size() < count) return std::nullopt;
  processors.resize(count);
  return processors;
}

}  // namespace

WorkerPool::WorkerPool(net::io_context& accepting, unsigned count, int pipe_bytes) : handout_(accepting) {
  auto pipe = sys::make_pipe(O_NONBLOCK | O_CLOEXEC);
  if (!pipe) throw std::system_error(pipe.error(), std::system_category(), "creating the workers' pipe");
  pipe_output_ = std::move(pipe->read);
  // Asked for, not required: without it the pipe keeps the system's default size.
  ::fcntl(pipe->write.get(), F_SETPIPE_SZ, pipe_bytes);
  handout_.assign(pipe->write.release());
  const auto processors = processors_for(count);
  for (unsigned i = 0; i < count; ++i) {
    auto& worker = *workers_.emplace_back(std::make_unique<Worker>(pipe_output_));
    const std::optional<int> processor = processors ? std::optional((*processors)[i]) : std::nullopt;
    worker.thread = std::jthread([&worker, processor] {
      // Asked for, not required: a worker that cannot be kept to its processor still serves.
      if (processor) sys::keep_to_processors(std::span(&*processor, 1));
      worker.context.run();
    });
  }
}

WorkerPool::~WorkerPool() = default;

void WorkerPool::start_taking(ConnectionStart start) {
  for (const auto& worker : workers_) {
    net::co_spawn(worker->context, take_connections(worker->context, worker->pipe_output, start), net::detached);
  }
}

net::awaitable<std::expected<void, int>> WorkerPool::hand_out(std::vector<AcceptedConnection>& connections) {
  constexpr auto as_result = net::experimental::as_tuple(net::use_awaitable);
  std::expected<void, int> result;
  for (std::size_t first = 0; first < connections.size() && result; first += batch_limit) {
    const auto batch = std::span(connections).subspan(first, std::min(batch_limit, connections.size() - first));
    std::array<HandedOut, batch_limit> records{};
    for (std::size_t i = 0; i < batch.size(); ++i) records[i] = {batch[i].socket.get(), batch[i].peer};
    const auto bytes = static_cast<ssize_t>(batch.size() * sizeof(HandedOut));
    for (;;) {
      // The pipe takes these few bytes whole or not at all.
      if (::write(handout_.native_handle(), records.data(), bytes) == bytes) {
        for (auto& connection : batch) connection.socket.release();
        break;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN) {
        result = std::unexpected(error);
        break;
      }
      // The workers are behind and the pipe is full: these connections wait here, and the next
      // ones in the listener's backlog, until the workers have read.
      co_await handout_.async_wait(net::posix::stream_descriptor::wait_write, as_result);
    }
  }
  connections.clear();
  co_return result;
}

}  // namespace server
