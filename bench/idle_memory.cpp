/*
 * Takes three resident-memory readings of the server process: after a short warm-up, once half the
 * connections have had their hello answered, and once the rest have merely connected. The
 * differences between readings, divided by the connections added, give the cost of each kind. The
 * sockets stay open in one vector until the function returns, so earlier connections still count
 * in later readings. Before the second and third readings the server's descriptor count must reach
 * the expected total.
 */
#include "idle_memory.hpp"

#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "load_connections.hpp"
#include "load_figures.hpp"
#include "load_support.hpp"

namespace loadgen {
namespace {

// settled gives what read gives once it has stopped changing: three equal readings 100 ms apart,
// for at most 5 s.
template <typename Read>
auto settled(Read read) {
  auto last = read();
  int equal = 0;
  for (int i = 0; i < 50 && equal < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = read();
    // Counts matches with the previous reading, and a change starts again from zero: 10, 12, 12,
    // 12, 12 gives 0, 1, 2, 3 and ends the loop after 400 ms. Two empty optionals also match, so a
    // failing read settles as empty.
    equal = now == last ? equal + 1 : 0;
    last = now;
  }
  return last;
}

std::optional<std::uint64_t> settled_resident_bytes(pid_t pid) {
  return settled([pid] { return load::resident_bytes(pid); });
}

// wait_for_descriptors waits until the server holds at least count descriptors (60 s at most).
bool wait_for_descriptors(pid_t pid, std::size_t count) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    // A failed count is taken as 0, so it is tried again until the deadline.
    if (load::open_descriptors(pid).value_or(0) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int measure_idle_memory(const Options& options, const sockaddr_in& server, pid_t pid, std::uint64_t descriptor_limit) {
  const std::size_t total = *options.idle;
  // An odd total leaves the extra connection in the half without hello: 5 gives 2 and 3.
  const std::size_t with_hello = total / 2;
  // The 64 leaves room for descriptors other than these sockets; 1000 connections need a limit of
  // at least 1064.
  if (descriptor_limit < total + 64) {
    std::cerr << "loadgen: " << total << " connections need more descriptors than the limit of " << descriptor_limit
              << " (see ulimit -Hn)\n";
    return 1;
  }
  // Kept across the warm-up and all batches, so an unchanged server key is loaded only once.
  ServerKey seen;
  std::string answer;
  // Warm the server up first, so that its threads' first allocations are not counted.
  for (int i = 0; i < 16; ++i) {
    auto socket = connect_to(server);
    const Bytes nonce = random_or_empty(32);
    if (!socket || !send_all(*socket, hello_with(nonce)) || !receive_answer(*socket, answer) ||
        check_hello_answer(answer, nonce, seen)) {
      std::cerr << "loadgen: the warm-up hello failed\n";
      return 1;
    }
  }
  // The server closes the warm-up connections when it reads their end, a moment later.
  const std::size_t base_descriptors = settled([pid] { return load::open_descriptors(pid).value_or(0); });
  const auto before = settled_resident_bytes(pid);

  std::vector<Socket> sockets;
  sockets.reserve(total);
  // In batches, so that the listen backlog never overflows while the server signs.
  constexpr std::size_t batch = 64;
  for (std::size_t first = 0; first < with_hello; first += batch) {
    const std::size_t end = std::min(with_hello, first + batch);
    std::vector<Bytes> nonces;
    for (std::size_t i = first; i < end; ++i) {
      auto socket = connect_to(server);
      if (!socket) {
        std::cerr << "loadgen: connection " << i << ": " << socket.error() << '\n';
        return 1;
      }
      nonces.push_back(random_or_empty(32));
      if (!send_all(*socket, hello_with(nonces.back()))) {
        std::cerr << "loadgen: connection " << i << ": the hello could not be sent\n";
        return 1;
      }
      sockets.push_back(std::move(*socket));
    }
    // Answers are read only after the whole batch is sent. The nonces start afresh with each
    // batch, hence i - first: connection 70, in the batch from 64, checks against nonces[6].
    for (std::size_t i = first; i < end; ++i) {
      if (!receive_answer(sockets[i], answer)) {
        std::cerr << "loadgen: connection " << i << ": no answer to the hello\n";
        return 1;
      }
      if (const auto wrong = check_hello_answer(answer, nonces[i - first], seen)) {
        std::cerr << "loadgen: connection " << i << ": " << *wrong << '\n';
        return 1;
      }
    }
  }
  if (!wait_for_descriptors(pid, base_descriptors + with_hello)) {
    std::cerr << "loadgen: the server did not accept every connection\n";
    return 1;
  }
  const auto after_hellos = settled_resident_bytes(pid);
  for (std::size_t i = with_hello; i < total; ++i) {
    auto socket = connect_to(server);
    if (!socket) {
      std::cerr << "loadgen: connection " << i << ": " << socket.error() << '\n';
      return 1;
    }
    sockets.push_back(std::move(*socket));
  }
  // A connect can succeed while the connection still waits in the listen backlog, before the
  // server has spent its own memory on it.
  if (!wait_for_descriptors(pid, base_descriptors + total)) {
    std::cerr << "loadgen: the server did not accept every connection\n";
    return 1;
  }
  const auto after_all = settled_resident_bytes(pid);
  if (!before || !after_hellos || !after_all) {
    std::cerr << "loadgen: the server's VmRSS cannot be read\n";
    return 1;
  }
  const auto per = [](std::uint64_t from, std::uint64_t to, std::size_t count) {
    // Converting before subtracting lets shrinking memory give a negative figure instead of
    // wrapping around. An empty group, such as the hello half of a total of 1, gives 0.
    return count == 0 ? 0.0 : (static_cast<double>(to) - static_cast<double>(from)) / static_cast<double>(count);
  };
  // This average is only printed. The verdict tests each half, since 8 KiB and 2 KiB would average
  // 5 KiB and hide a miss.
  const double each = per(*before, *after_all, total);
  std::cout << "idle connections: " << with_hello << " after their hello, " << total - with_hello
            << " only connected; the server holds " << load::open_descriptors(pid).value_or(0) << " descriptors\n"
            << "server VmRSS: " << mib(*before) << " before, " << mib(*after_hellos) << " with the hellos ("
            << kib(per(*before, *after_hellos, with_hello)) << " each), " << mib(*after_all) << " with all ("
            << kib(per(*after_hellos, *after_all, total - with_hello)) << " for each connection without hello)\n"
            << "per idle connection: " << kib(each) << " of resident memory; target under 6 KiB both after "
            << "the hello and only connected: "
            << verdict(per(*before, *after_hellos, with_hello) < 6144 &&
                       per(*after_hellos, *after_all, total - with_hello) < 6144)
            << "\n";
  // A missed target changes the printed verdict, not the result.
  return 0;
}

}  // namespace loadgen
