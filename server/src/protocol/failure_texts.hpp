#pragma once
// The texts of the failures that end a conversation or abandon its task, composed here alone from
// what failed: the cryptographic operations report kinds, never texts. The handler puts
// message_prefix before those of an encrypted message.

#include <string>
#include <string_view>

#include "crypto/failure.hpp"

namespace protocol {

// rsa_failure_text: "decryption error", "internal error" or "rng error", the cause of a failed
// RSA operation as the texts below name it.
std::string_view rsa_failure_text(crypto::Failure failure);

// signing_failure_text: "signature operation failed: " and the rsa_failure_text of failure.
std::string signing_failure_text(crypto::Failure failure);

// unwrap_failure_text: "could not decrypt the AES key (it must be encrypted with RSA-OAEP and
// SHA-256): " and the rsa_failure_text of failure.
std::string unwrap_failure_text(crypto::Failure failure);

inline constexpr std::string_view wrong_key_size_text = "the AES key must be 256 bits";
inline constexpr std::string_view wrong_nonce_size_text = "the nonce must be 96 bits";
inline constexpr std::string_view decrypt_failure_text = "could not decrypt the message with the AES key and nonce";
inline constexpr std::string_view encrypt_failure_text = "could not encrypt the response";
inline constexpr std::string_view os_random_failure_text = "the operating-system random source failed";

}  // namespace protocol
