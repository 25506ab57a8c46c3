/*
 * Plays the client's side of the protocol against a running server. A conversation starts with
 * hello(), which yields the server's public key; exchange() then seals a message under that key
 * and decodes the answer. A MessageRecipe carries the choices for one message and receives the
 * random values drawn for it, so the caller can check the reply afterwards. Network and decoding
 * failures come back as empty results, whereas failures of the local cryptography throw.
 */
#include "test_client.hpp"

#include <algorithm>
#include <stdexcept>

#include "expected_lines.hpp"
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

TestClient::TestClient() {
  auto opened = client::BlockingConnection::open(client::loopback_endpoint(2222), default_deadline);
  // A failed open does not throw: connected() stays false, address() stays empty, and the sending
  // and receiving methods report failure.
  if (!opened) return;
  connection_ = std::move(*opened);
  address_ = connection_->local_address();
}

TestClient::~TestClient() { close(); }

bool TestClient::send(std::string_view bytes) { return connection_ && connection_->send_all(bytes); }

std::optional<std::string> TestClient::receive_json(std::chrono::milliseconds deadline) {
  if (!connection_) return std::nullopt;
  // Fixed once before the loop, so an answer arriving in many small pieces still has to fit one
  // deadline.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string received;
  for (;;) {
    if (!connection_->receive_some(received, until)) return std::nullopt;
    // Equal counts mean the outermost object is closed: {"a":{ has 2 against 0 and reads on,
    // {"a":{}} has 2 against 2 and returns. Requiring at least one brace keeps 0 against 0 from
    // passing.
    const auto opened = std::count(received.begin(), received.end(), '{');
    if (opened > 0 && opened == std::count(received.begin(), received.end(), '}')) return received;
  }
}

std::optional<client::IoFailure::Kind> TestClient::wait_end(std::chrono::milliseconds deadline) {
  if (!connection_) return std::nullopt;
  std::string received;
  const auto got = connection_->receive_some(received, std::chrono::steady_clock::now() + deadline);
  if (got) return std::nullopt;
  return got.error().kind;
}

bool TestClient::wait_closed(std::chrono::milliseconds deadline) {
  // An empty optional equals no kind, so bytes that arrive, or a missing connection, give false.
  return wait_end(deadline) == client::IoFailure::Kind::ended;
}

bool TestClient::wait_dropped(std::chrono::milliseconds deadline) {
  const auto end = wait_end(deadline);
  return end == client::IoFailure::Kind::ended || end == client::IoFailure::Kind::reset;
}

void TestClient::close() {
  if (connection_) connection_->close();
}

void TestClient::reset() {
  if (connection_) connection_->reset();
}

std::optional<ServerHello> TestClient::hello(const Nonce& nonce) {
  if (!send(protocol::render_hello({{}, "", nonce}))) return std::nullopt;
  auto raw = receive_json();
  if (!raw) return std::nullopt;
  auto decoded = protocol::decode_hello(as_bytes(*raw));
  if (!decoded) return std::nullopt;
  // Loaded here so that a key the client cannot use already fails the hello, not the first
  // message.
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
  // Only empty fields are filled, and they are filled in the caller's recipe: a recipe used twice
  // keeps its key and nonce, and a field cannot be sent empty on purpose.
  if (recipe.key.empty()) recipe.key = random(32);
  if (recipe.nonce.empty()) recipe.nonce = random(12);
  if (recipe.plaintext.empty()) recipe.plaintext = as_bytes("hello");

  auto wrapped = client::wrap_key(server_key, recipe.key, recipe.wrapping);
  if (!wrapped) throw std::runtime_error(wrapped.error());
  // A smaller size cuts the wrapped key short, a larger one keeps it whole and appends 0x5a bytes.
  if (recipe.wrapped_key_size) wrapped->resize(*recipe.wrapped_key_size, 0x5a);

  // GCM itself takes any nonce length, so a wrong-sized nonce is sealed with a 12-byte one.
  Bytes sealing_nonce = recipe.nonce;
  sealing_nonce.resize(12);
  // A key of another size is still wrapped and sent as it is, but cannot seal, so a throwaway
  // 32-byte key takes its place here.
  auto sealed = client::gcm_seal(recipe.key.size() == 32 ? recipe.key : random(32), sealing_nonce,
                                 recipe.plaintext, recipe.associated_data);
  if (!sealed) throw std::runtime_error(sealed.error());
  if (recipe.flip_tag_bit) sealed->back() ^= 0x01;
  // Carries the recipe's nonce, not sealing_nonce, so the server sees the wrong size the test
  // asked for.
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

::testing::AssertionResult serves_a_full_conversation(ServerProcess& server, bool graded) {
  TestClient client;
  if (!client.connected()) return ::testing::AssertionFailure() << "no connection";
  const auto hello = client.hello(testing_support::random_nonce());
  if (!hello) return ::testing::AssertionFailure() << "no answer to the hello";
  for (int message = 0; message < 2; ++message) {
    // A new recipe each time, so the second message gets its own key and nonce.
    MessageRecipe recipe;
    const auto reply = client.exchange(*hello->public_key, recipe);
    if (!reply) return ::testing::AssertionFailure() << "no reply to message " << message + 1;
    // Comparing with an expected that holds the plaintext covers two cases at once: a reply that
    // does not open holds an error and is unequal, just like a wrong text.
    if (client::gcm_open(recipe.key, reply->nonce_bytes, reply->encrypted_message) !=
        std::expected<Bytes, std::string>(recipe.plaintext)) {
      return ::testing::AssertionFailure() << "a wrong reply to message " << message + 1;
    }
  }
  const std::string address = client.address();
  // The score is printed once the client has disconnected, so waiting for it before closing would
  // run into the deadline.
  client.close();
  if (graded && !server.wait_for_stdout(score_line(address, 100))) {
    return ::testing::AssertionFailure() << "no full score for " << address;
  }
  return ::testing::AssertionSuccess();
}


}  // namespace testing_support
