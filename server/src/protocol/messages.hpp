#pragma once
// The messages of the protocol as JSON: decoding what a client sends from the bytes of one read,
// with exact failure texts and positions, and rendering what the server sends.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire_types.hpp"

namespace protocol {

// Sent by the client first, and by the server as its answer.
struct HelloMessage {
  Bytes signed_message;
  std::string pub_key;
  std::array<std::uint8_t, 32> nonce{};

  bool operator==(const HelloMessage&) const = default;
};

// Sent by the client after the hello, any number of times.
struct EncryptedMessage {
  Bytes encrypted_key;
  Bytes nonce_bytes;
  Bytes ciphertext;

  bool operator==(const EncryptedMessage&) const = default;
};

// The server's answer to each EncryptedMessage.
struct EncryptedReply {
  Bytes encrypted_message;
  Bytes nonce_bytes;

  bool operator==(const EncryptedReply&) const = default;
};

// decode_hello decodes the bytes of one read as a HelloMessage, in the object or the array form,
// or gives the first failure met.
std::expected<HelloMessage, JsonError> decode_hello(std::span<const std::uint8_t> bytes);

// decode_encrypted decodes the bytes of one read as an EncryptedMessage, like decode_hello.
std::expected<EncryptedMessage, JsonError> decode_encrypted(std::span<const std::uint8_t> bytes);

// decode_reply decodes an EncryptedReply by the same rules; clients and tests use it.
std::expected<EncryptedReply, JsonError> decode_reply(std::span<const std::uint8_t> bytes);

// render_hello, render_encrypted and render_reply write a message as compact JSON: fields in
// declaration order, no whitespace, no line feed at the end.
std::string render_hello(const HelloMessage& message);
std::string render_encrypted(const EncryptedMessage& message);
std::string render_reply(const EncryptedReply& reply);

}  // namespace protocol
