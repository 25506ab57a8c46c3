#include "main/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "system/processors.hpp"

namespace {

using namespace std::chrono_literals;
using server::WorkerPool;
using sys::allowed_processors;
using sys::UniqueFd;

constexpr auto deadline = 30s;

// A connection as a worker took it, with the processors that worker may run on.
struct Taken {
  int socket;
  std::thread::id worker;
  std::vector<int> processors;
};

// The accept loop's side and the workers' side of a pool: sockets are handed out from a thread
// of their own, numbered by their peer's port, and each worker records what it takes.
class PoolUnderTest {
 public:
  explicit PoolUnderTest(unsigned workers, int pipe_bytes = WorkerPool::default_pipe_bytes)
      : pool_(accepting_, workers, pipe_bytes), runner_([this] { accepting_.run(); }) {
    pool_.start_taking([this](UniqueFd socket, sockaddr_in peer, asio::io_context&) {
      const std::uint16_t port = ntohs(peer.sin_port);
      std::unique_lock lock(mutex_);
      taken_.emplace(port, Taken{socket.get(), std::this_thread::get_id(), allowed_processors()});
      sockets_.push_back(std::move(socket));
      changed_.notify_all();
      if (port == held_port_) changed_.wait(lock, [this] { return !held_port_; });
    });
  }
  ~PoolUnderTest() {
    release();
    accepting_.stop();
  }
  PoolUnderTest(const PoolUnderTest&) = delete;
  PoolUnderTest& operator=(const PoolUnderTest&) = delete;

  // The worker that takes the connection of this port keeps it, and takes no other, until release.
  void hold(std::uint16_t port) {
    const std::lock_guard lock(mutex_);
    held_port_ = port;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_port_.reset();
    changed_.notify_all();
  }

  // Hands out sockets with the ports first, first + 1, … in batches of batch_size, as the accept
  // loop would.
  void hand_out(std::vector<UniqueFd> sockets, std::uint16_t first, std::size_t batch_size = 1) {
    asio::co_spawn(accepting_, hand_out_each(std::move(sockets), first, batch_size), asio::detached);
  }

  bool wait_until_taken(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return taken_.size() >= count; });
  }
  bool wait_until_handed_out(std::size_t count, std::chrono::milliseconds limit = deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return handed_out_ + failed_ >= count; });
  }

  std::map<std::uint16_t, Taken> taken() {
    const std::lock_guard lock(mutex_);
    return taken_;
  }
  std::size_t failed() {
    const std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  asio::awaitable<void> hand_out_each(std::vector<UniqueFd> sockets, std::uint16_t first, std::size_t batch_size) {
    std::vector<server::AcceptedConnection> batch;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      peer.sin_port = htons(static_cast<std::uint16_t>(first + i));
      batch.push_back({std::move(sockets[i]), peer});
      if (batch.size() < batch_size && i + 1 < sockets.size()) continue;
      const std::size_t size = batch.size();
      const auto handed = co_await pool_.hand_out(batch);
      const std::lock_guard lock(mutex_);
      (handed ? handed_out_ : failed_) += size;
      if (!batch.empty()) ++failed_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint16_t, Taken> taken_;
  std::vector<UniqueFd> sockets_;
  std::optional<std::uint16_t> held_port_;
  std::size_t handed_out_ = 0;
  std::size_t failed_ = 0;
  asio::io_context accepting_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_accepting_{asio::make_work_guard(accepting_)};
  WorkerPool pool_;
  std::jthread runner_;
};

std::vector<UniqueFd> make_sockets(std::size_t count) {
  std::vector<UniqueFd> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sockets.back()) ADD_FAILURE() << "socket: " << errno;
  }
  return sockets;
}

std::vector<int> descriptors_of(const std::vector<UniqueFd>& sockets) {
  std::vector<int> descriptors;
  for (const auto& socket : sockets) descriptors.push_back(socket.get());
  return descriptors;
}

TEST(WorkerPool, EveryConnectionHandedOutReachesOneWorkerWhole) {
  PoolUnderTest pool(2);
  constexpr std::size_t count = 300;
  auto sockets = make_sockets(count);
  const auto descriptors = descriptors_of(sockets);
  pool.hand_out(std::move(sockets), 0, 50);
  ASSERT_TRUE(pool.wait_until_taken(count));

  const auto taken = pool.taken();
  ASSERT_EQ(taken.size(), count);
  for (std::uint16_t port = 0; port < count; ++port) {
    ASSERT_TRUE(taken.contains(port)) << port;
    EXPECT_EQ(taken.at(port).socket, descriptors[port]) << port;
  }
  EXPECT_EQ(pool.failed(), 0u);
}

// Connections are not dealt out in turn: while one worker is busy, the other takes them all.
TEST(WorkerPool, AWorkerThatIsBusyTakesNoMoreWhileAnotherIsFree) {
  PoolUnderTest pool(2);
  pool.hold(0);
  pool.hand_out(make_sockets(1), 0);
  ASSERT_TRUE(pool.wait_until_taken(1));
  const std::thread::id busy = pool.taken().at(0).worker;

  constexpr std::size_t more = 100;
  pool.hand_out(make_sockets(more), 1);
  ASSERT_TRUE(pool.wait_until_taken(1 + more)) << "taken: " << pool.taken().size();
  for (const auto& [port, taken] : pool.taken()) {
    if (port != 0) {
      EXPECT_NE(taken.worker, busy) << port;
    }
  }
}

// With a processor for each, every worker keeps to one, and no two to the same one.
TEST(WorkerPool, EachWorkerKeepsToAProcessorOfItsOwn) {
  const auto allowed = allowed_processors();
  if (allowed.size() < 2) GTEST_SKIP() << "needs two processors";
  PoolUnderTest pool(2);
  pool.hold(0);
  pool.hand_out(make_sockets(1), 0);
  ASSERT_TRUE(pool.wait_until_taken(1));
  pool.hand_out(make_sockets(1), 1);
  ASSERT_TRUE(pool.wait_until_taken(2));

  const auto taken = pool.taken();
  ASSERT_EQ(taken.at(0).processors.size(), 1u);
  ASSERT_EQ(taken.at(1).processors.size(), 1u);
  EXPECT_NE(taken.at(0).processors, taken.at(1).processors);
  for (const auto& [port, connection] : taken) {
    EXPECT_NE(std::ranges::find(allowed, connection.processors[0]), allowed.end()) << port;
  }
}

// With more workers than processors, none is kept to one: each may run on all of them.
TEST(WorkerPool, WorkersOutnumberingTheProcessorsRunOnAllOfThem) {
  const auto allowed = allowed_processors();
  PoolUnderTest pool(static_cast<unsigned>(allowed.size()) + 1);
  pool.hand_out(make_sockets(1), 0);
  ASSERT_TRUE(pool.wait_until_taken(1));
  EXPECT_EQ(pool.taken().at(0).processors, allowed);
}

// With its only worker busy, the pool holds one page of connections (three writes of 64); the
// rest wait for the worker in the hand-out instead of failing, and all of them are taken once it
// is free.
TEST(WorkerPool, AFullPipeHoldsTheHandOutBackUntilAWorkerReads) {
  PoolUnderTest pool(1, 4096);
  pool.hold(0);
  pool.hand_out(make_sockets(1), 0);
  ASSERT_TRUE(pool.wait_until_taken(1));

  constexpr std::size_t more = 600;
  pool.hand_out(make_sockets(more), 1, more);
  // It cannot finish while the worker is held: give a wrong pool time to show it.
  EXPECT_FALSE(pool.wait_until_handed_out(1 + more, 1s));
  EXPECT_EQ(pool.failed(), 0u);

  pool.release();
  ASSERT_TRUE(pool.wait_until_handed_out(1 + more));
  ASSERT_TRUE(pool.wait_until_taken(1 + more));
  EXPECT_EQ(pool.failed(), 0u);
}

}  // namespace
