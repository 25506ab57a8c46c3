#pragma once
// crypto::Failure: what went wrong in a cryptographic operation. Crypto has no user-visible text:
// the code that reports a failure words it, each in one place.

#include <cstdint>

namespace crypto {

enum class Failure : std::uint8_t {
  // A ciphertext that does not decrypt: for RSA-OAEP every failure of length, range or padding
  // (OpenSSL raises one reason for all of them, so this reveals nothing about which check failed);
  // for AES-GCM a tag that does not match, or a length out of its range.
  decryption,
  // Any other failure inside OpenSSL, which sound keys and inputs never give.
  internal,
  // The random generator of the calling thread (RSA blinding, the PSS salt, key generation) failed.
  random_generator,
  // The operating-system random source failed.
  os_random_source,
  // A plaintext above the AES-GCM length limit.
  too_long,
  // Making the RSA key, completing its private parameters, or encoding its public half failed.
  key_generation,
  key_completion,
  key_encoding,
};

}  // namespace crypto
