#include "test_client.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "server_process.hpp"

namespace testing_support {

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Nonce random_nonce() {
  Nonce nonce{};
  const auto drawn = client::random_bytes(nonce.size());
  if (!drawn) throw std::runtime_error(drawn.error());
  std::copy(drawn->begin(), drawn->end(), nonce.begin());
  return nonce;
}

std::string local_address_of(int socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

TestClient::TestClient() : fd_(connect_to_server()) {
  if (fd_ >= 0) address_ = local_address_of(fd_);
}

TestClient::~TestClient() { close(); }

bool TestClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Reads what arrives before the deadline: the bytes, "" at the end of the stream, nullopt on
// timeout or error.
std::optional<std::string> read_some(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> TestClient::receive_json(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string received;
  for (;;) {
    const auto chunk = read_some(fd_, until);
    if (!chunk || chunk->empty()) return std::nullopt;
    received += *chunk;
    const auto opened = std::count(received.begin(), received.end(), '{');
    if (opened > 0 && opened == std::count(received.begin(), received.end(), '}')) return received;
  }
}

bool TestClient::wait_closed(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const auto chunk = read_some(fd_, until);
  return chunk && chunk->empty();
}

void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TestClient::reset() {
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close();
}

std::optional<ServerHello> TestClient::hello(const Nonce& nonce) {
  if (!send(protocol::render_hello({{}, "", nonce}))) return std::nullopt;
  auto raw = receive_json();
  if (!raw) return std::nullopt;
  auto decoded = protocol::decode_hello(as_bytes(*raw));
  if (!decoded) return std::nullopt;
  auto key = client::load_public_key(decoded->pub_key);
  if (!key) return std::nullopt;
  return ServerHello{std::move(*raw), std::move(*decoded), std::move(*key)};
}

std::string encrypted_message(EVP_PKEY& server_key, MessageRecipe& recipe) {
  const auto random = [](std::size_t count) {
    auto drawn = client::random_bytes(count);
    if (!drawn) throw std::runtime_error(drawn.error());
    return *drawn;
  };
  if (recipe.key.empty()) recipe.key = random(32);
  if (recipe.nonce.empty()) recipe.nonce = random(12);
  if (recipe.plaintext.empty()) recipe.plaintext = as_bytes("hello");

  auto wrapped = client::wrap_key(server_key, recipe.key, recipe.wrapping);
  if (!wrapped) throw std::runtime_error(wrapped.error());
  if (recipe.wrapped_key_size) wrapped->resize(*recipe.wrapped_key_size, 0x5a);

  // GCM itself takes any nonce length, so a wrong-sized nonce is sealed with a 12-byte one.
  Bytes sealing_nonce = recipe.nonce;
  sealing_nonce.resize(12);
  auto sealed = client::gcm_seal(recipe.key.size() == 32 ? recipe.key : random(32), sealing_nonce,
                                 recipe.plaintext, recipe.associated_data);
  if (!sealed) throw std::runtime_error(sealed.error());
  if (recipe.flip_tag_bit) sealed->back() ^= 0x01;
  return protocol::render_encrypted({std::move(*wrapped), recipe.nonce, std::move(*sealed)});
}

std::optional<protocol::EncryptedReply> TestClient::exchange(EVP_PKEY& server_key,
                                                             MessageRecipe& recipe) {
  if (!send(encrypted_message(server_key, recipe))) return std::nullopt;
  const auto raw = receive_json();
  if (!raw) return std::nullopt;
  auto reply = protocol::decode_reply(as_bytes(*raw));
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

}  // namespace testing_support
