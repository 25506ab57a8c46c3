// floor_responder: the least that a server of this protocol can do, for loadgen to measure the
// server against on the same CPUs under the same load. One thread per CPU of its affinity mask,
// each pinned to its CPU with an epoll of its own, and nothing shared between the threads but the
// listener and the keys: a waiting thread is woken alone (EPOLLEXCLUSIVE) for a new connection,
// takes one and keeps it. Each read is answered at once and in full by the functions the server
// uses: the first read of a connection as a hello (one PSS signature), every later one as an
// encrypted message (one OAEP unwrapping, the decryption and the reply), so that loadgen checks
// every answer as it does the server's. Nothing more: no grading, no console, no coroutines.
//
// Usage: floor_responder [--port P]   (default 0: a port of the system's choice)
// Prints "floor responder listening on 127.0.0.1:P" once it accepts, then serves until killed.

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crypto/keys.hpp"
#include "crypto/operations.hpp"
#include "protocol/messages.hpp"
#include "system/processors.hpp"
#include "system/unique_fd.hpp"

namespace {

using sys::UniqueFd;

constexpr std::size_t message_byte_limit = 4096;
constexpr int listen_backlog = 128;

std::optional<std::string> answer_hello(std::span<const std::uint8_t> bytes,
                                        const crypto::ServerKeys& keys) {
  const auto hello = protocol::decode_hello(bytes);
  if (!hello) return std::nullopt;
  auto signature = crypto::sign_nonce(keys, hello->nonce);
  if (!signature) return std::nullopt;
  return protocol::render_hello({std::move(*signature), keys.public_key_pem, hello->nonce});
}

std::optional<std::string> answer_message(std::span<const std::uint8_t> bytes,
                                          const crypto::ServerKeys& keys) {
  const auto message = protocol::decode_encrypted(bytes);
  if (!message) return std::nullopt;
  const auto key = crypto::unwrap_aes_key(keys, message->encrypted_key);
  if (!key) return std::nullopt;
  const auto plaintext = crypto::decrypt_message(*key, message->nonce_bytes, message->ciphertext);
  if (!plaintext) return std::nullopt;
  const auto sealed = crypto::encrypt_reply(*key, *plaintext);
  if (!sealed) return std::nullopt;
  return protocol::render_reply(
      {sealed->ciphertext_and_tag, protocol::Bytes(sealed->nonce.begin(), sealed->nonce.end())});
}

// An answer nearly always fits the socket's buffer at once; otherwise this thread waits for room,
// as nothing else would be gained by serving another connection first.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

class Worker {
 public:
  Worker(int listener, const crypto::ServerKeys& keys) : listener_(listener), keys_(keys) {}

  void run(int cpu) {
    sys::keep_to_processors(std::span(&cpu, 1));
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event listening{};
    listening.events = EPOLLIN | EPOLLEXCLUSIVE;
    listening.data.fd = listener_;
    if (!epoll_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_, &listening) != 0) {
      std::perror("floor_responder: epoll");
      std::_Exit(1);
    }
    std::array<epoll_event, 64> events;
    for (;;) {
      const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listener_) {
          accept_one();
        } else {
          serve(fd);
        }
      }
    }
  }

 private:
  // One connection per wake-up, so that while this thread signs, the next connection wakes
  // another. Its first message has nearly always arrived with it.
  void accept_one() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    connections_.emplace(fd, Connection{UniqueFd(fd), false});
    epoll_event readable{};
    readable.events = EPOLLIN;
    readable.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &readable) != 0) {
      connections_.erase(fd);
      return;
    }
    serve(fd);
  }

  // One read is one message; the connection ends at the client's end, an error or a message that
  // gets no answer.
  void serve(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    const std::span<const std::uint8_t> bytes(buffer_.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto answer = bytes.empty()            ? std::nullopt
                        : connection.greeted ? answer_message(bytes, keys_)
                                             : answer_hello(bytes, keys_);
    if (!answer || !send_all(fd, *answer)) {
      connections_.erase(found);
      return;
    }
    connection.greeted = true;
  }

  struct Connection {
    UniqueFd fd;
    bool greeted;
  };

  int listener_;
  const crypto::ServerKeys& keys_;
  UniqueFd epoll_;
  std::unordered_map<int, Connection> connections_;
  std::array<std::uint8_t, message_byte_limit> buffer_{};
};

std::optional<std::uint16_t> parse_port(int argc, char** argv) {
  if (argc == 1) return 0;
  if (argc != 3 || std::string_view(argv[1]) != "--port") return std::nullopt;
  const std::string_view text = argv[2];
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = parse_port(argc, argv);
  if (!port) {
    std::fputs("usage: floor_responder [--port P]\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto keys = crypto::generate_server_keys();
  if (!keys) {
    std::fputs("floor_responder: the key pair could not be made\n", stderr);
    return 1;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int enable = 1;
  if (!listener ||
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), listen_backlog) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("floor_responder: listener");
    return 1;
  }

  const std::vector<int> cpus = sys::allowed_processors();
  std::vector<Worker> workers;
  workers.reserve(cpus.size());
  std::vector<std::thread> threads;
  for (const int cpu : cpus) {
    Worker& worker = workers.emplace_back(listener.get(), *keys);
    threads.emplace_back([&worker, cpu] { worker.run(cpu); });
  }
  std::printf("floor responder listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (std::thread& thread : threads) thread.join();
  return 0;
}
