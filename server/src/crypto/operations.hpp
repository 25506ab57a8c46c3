#pragma once
// The cryptographic operations of one conversation: signing the hello nonce, unwrapping the AES key
// of a message, decrypting it, and encrypting the reply. Any number of threads may run them at once
// on the same ServerKeys, which they only read: each thread works on its own copies of the keys and
// its own prepared contexts, made at its first operation, and no operation waits for another.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/failure.hpp"
#include "crypto/keys.hpp"

namespace crypto {

inline constexpr std::size_t aes_key_size = 32;
inline constexpr std::size_t gcm_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;
inline constexpr int pss_salt_length = 32;

// sign_nonce signs the 32 nonce bytes as the message with RSASSA-PSS, SHA-256, MGF1-SHA-256 and a
// fresh 32-byte salt; the signature is as long as the modulus (256 bytes). A failure, which a sound
// key never gives, names its cause as unwrap_aes_key's do; it abandons the connection.
std::expected<std::vector<std::uint8_t>, Failure> sign_nonce(const ServerKeys& keys,
                                                             std::span<const std::uint8_t, 32> nonce);

// unwrap_aes_key decrypts encrypted_key with RSAES-OAEP, SHA-256, MGF1-SHA-256 and an empty label.
// Every failure of length, range or padding is decryption, and the padding checks take the same
// time whichever of them fails. random_generator: the generator that blinds the private-key
// operation failed; internal: any other failure inside OpenSSL.
// The result may have any length from 0 to 190 bytes: the caller checks it against aes_key_size.
std::expected<std::vector<std::uint8_t>, Failure> unwrap_aes_key(const ServerKeys& keys,
                                                                 std::span<const std::uint8_t> encrypted_key);

// decrypt_message opens an AES-256-GCM ciphertext whose last 16 bytes are the tag, without
// associated data. Fails with decryption, releasing nothing, when the ciphertext is shorter than
// the tag or longer than the GCM limit (2^36 - 16 bytes), or the tag does not match; also when
// key is not 32 bytes or nonce not 12, or the cipher fails.
std::expected<std::vector<std::uint8_t>, Failure> decrypt_message(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext);

struct SealedReply {
  std::vector<std::uint8_t> ciphertext_and_tag;
  std::array<std::uint8_t, gcm_nonce_size> nonce;
};

// encrypt_reply encrypts plaintext with AES-256-GCM under key (32 bytes) and a fresh 12-byte nonce
// from the operating-system random source, without associated data; the tag follows the ciphertext.
// Fails with too_long above 2^36 - 32 bytes of plaintext, before any random byte is drawn; with
// os_random_source when no nonce can be drawn, which abandons the connection; with internal for a
// key that is not 32 bytes or a failure of the cipher.
std::expected<SealedReply, Failure> encrypt_reply(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> plaintext);

// fill_from_os_random fills out from getrandom (flags 0, retried when interrupted), or from
// /dev/urandom where that call does not exist. Fails with os_random_source when neither gives the
// bytes.
std::expected<void, Failure> fill_from_os_random(std::span<std::uint8_t> out);

// fill_from_private_generator fills out from the calling thread's generator for secrets, the one
// key generation draws from, seeding it from the operating-system random source on its first use.
// Fails with random_generator when it cannot be seeded or fails otherwise.
std::expected<void, Failure> fill_from_private_generator(std::span<std::uint8_t> out);

}  // namespace crypto
