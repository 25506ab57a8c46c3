#pragma once
// What a client of the server does with OpenSSL: check the signature of the server's hello, wrap
// an AES key under the server's public key, and seal and open AES-256-GCM messages. The wrong
// choices a client can make are here too, to show how the server rejects them. It shares the
// server's code where the two sides must agree (the OpenSSL owners, the sizes of keys, nonces and
// tags, the byte strings of the messages) and words its failures itself.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/ossl.hpp"
#include "protocol/wire_types.hpp"

namespace client {

using protocol::Bytes;

// load_public_key reads a PEM SubjectPublicKeyInfo (label "PUBLIC KEY"), the form of the server's
// pub_key. Fails with a text when pem holds anything else.
std::expected<crypto::PkeyPtr, std::string> load_public_key(std::string_view pem);

// What the verifier feeds to RSASSA-PSS.
enum class SignedInput {
  // Correct: the nonce bytes are the message, and the scheme hashes them with SHA-256.
  message,
  // A mistake: the nonce bytes taken as the SHA-256 digest itself.
  digest,
};

// verify_nonce_signature: true when signature is an RSASSA-PSS signature (SHA-256, MGF1-SHA-256,
// salt length 32) under public_key over nonce, used as input says; false otherwise.
bool verify_nonce_signature(EVP_PKEY& public_key, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> signature,
                            SignedInput input = SignedInput::message);

enum class KeyWrapping {
  // Correct: RSAES-OAEP with SHA-256, MGF1-SHA-256 and an empty label.
  oaep_sha256,
  // Mistakes the server must reject.
  oaep_sha1,
  oaep_sha256_with_label,
  pkcs1_v1_5,
};

// wrap_key encrypts aes_key (of any length the padding leaves room for) under public_key. Fails
// with a text when OpenSSL refuses, for example a key too long for the padding.
std::expected<Bytes, std::string> wrap_key(EVP_PKEY& public_key,
                                           std::span<const std::uint8_t> aes_key,
                                           KeyWrapping wrapping = KeyWrapping::oaep_sha256);

// gcm_seal encrypts plaintext with AES-256-GCM under key (32 bytes) and nonce (12 bytes),
// authenticating associated_data too (the server expects none); the result is the ciphertext
// followed by the 16-byte tag. Fails with a text on other key or nonce sizes.
std::expected<Bytes, std::string> gcm_seal(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> associated_data = {});

// gcm_seal_any_size is gcm_seal without its size rules, for showing the mistakes of a client:
// AES-128-GCM under a 16-byte key, AES-256-GCM under a 32-byte one, and a nonce of any length but
// zero (GCM hashes a nonce of another length than 12 bytes into its first counter block). No
// associated data. Fails with a text on other key sizes or an empty nonce.
std::expected<Bytes, std::string> gcm_seal_any_size(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> plaintext);

// gcm_open reverses gcm_seal without associated data: the plaintext, or a text when the input is
// shorter than the tag, the tag does not match, or key or nonce have the wrong size.
std::expected<Bytes, std::string> gcm_open(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> ciphertext_and_tag);

// random_bytes draws count bytes from the operating-system random source; a text when it fails.
std::expected<Bytes, std::string> random_bytes(std::size_t count);

}  // namespace client
