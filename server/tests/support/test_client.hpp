#pragma once
// A client of the server for black-box tests: one blocking connection to 127.0.0.1:2222 whose
// every read and write is bounded in time, and the steps of a conversation built on client_crypto.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "blocking_connection.hpp"
#include "client_crypto.hpp"
#include "protocol/messages.hpp"

namespace testing_support {

using protocol::Bytes;
using Nonce = std::array<std::uint8_t, 32>;

Bytes as_bytes(std::string_view text);

std::string as_text(const Bytes& bytes);

struct ServerHello {
  std::string raw;
  protocol::HelloMessage message;
  crypto::PkeyPtr public_key;
};

// What goes into one EncryptedMessage, and how it is spoiled on purpose.
struct MessageRecipe {
  Bytes key;        // the AES key to wrap; 32 random bytes unless set
  Bytes nonce;      // 12 random bytes unless set
  Bytes plaintext;  // "hello" unless set
  client::KeyWrapping wrapping = client::KeyWrapping::oaep_sha256;
  Bytes associated_data;          // authenticated too, which the server does not expect
  bool flip_tag_bit = false;      // spoils the tag
  std::optional<std::size_t> wrapped_key_size;  // replaces the wrapped key by that many bytes
};

class TestClient {
 public:
  TestClient();
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connection_.has_value(); }
  // The address text the server shows for this client.
  const std::string& address() const { return address_; }

  // send writes all of bytes; false when the connection fails.
  bool send(std::string_view bytes);
  // receive_json reads until the bytes hold one whole JSON object (the server's answers are objects
  // without braces inside strings); nullopt when the server closes or at the deadline.
  std::optional<std::string> receive_json(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // wait_closed: true when the server closes the connection before the deadline, sending nothing.
  bool wait_closed(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // wait_dropped: the same, but a reset counts too: a server that closes a connection whose bytes
  // it has not all read resets it.
  bool wait_dropped(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  void close();
  // reset closes with a TCP reset instead of an orderly close.
  void reset();

  // hello sends a hello with nonce and gives the server's answer, decoded and with its key loaded.
  std::optional<ServerHello> hello(const Nonce& nonce);
  // exchange sends the message of recipe (completing it with random values) and gives the decoded
  // reply; nullopt when the server closes instead.
  std::optional<protocol::EncryptedReply> exchange(EVP_PKEY& server_key, MessageRecipe& recipe);

 private:
  // Why the connection ended before the deadline, nothing arriving; nullopt when bytes arrive or
  // at the deadline.
  std::optional<client::IoFailure::Kind> wait_end(std::chrono::milliseconds deadline);

  std::optional<client::BlockingConnection> connection_;
  std::string address_;
};

Nonce random_nonce();

class ServerProcess;

// serves_a_full_conversation: a client that sends a hello and two correct messages gets correct
// answers and, when the server grades, full marks.
::testing::AssertionResult serves_a_full_conversation(ServerProcess& server, bool graded);

// encrypted_message renders the EncryptedMessage of recipe, filling its empty key, nonce and
// plaintext with random values and "hello".
std::string encrypted_message(EVP_PKEY& server_key, MessageRecipe& recipe);

}  // namespace testing_support
