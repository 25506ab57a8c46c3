/*
 * Turns the kind of a failed RSA operation into its text; the signing and unwrapping variants each
 * put their own introduction before that shared cause.
 */
#include "protocol/failure_texts.hpp"

namespace protocol {

std::string_view rsa_failure_text(crypto::Failure failure) {
  switch (failure) {
    case crypto::Failure::decryption:
      return "decryption error";
    case crypto::Failure::random_generator:
      return "rng error";
    // The remaining kinds, key_completion and key_encoding among them, all read the same.
    default:
      return "internal error";
  }
}

std::string signing_failure_text(crypto::Failure failure) {
  return "signature operation failed: " + std::string(rsa_failure_text(failure));
}

std::string unwrap_failure_text(crypto::Failure failure) {
  return "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): " +
         std::string(rsa_failure_text(failure));
}

}  // namespace protocol
