#pragma once
// The server's RSA key pair, made once at start-up and shared read-only by every connection.

#include <cstdint>
#include <expected>
#include <string>

#include <openssl/bn.h>

#include "crypto/failure.hpp"
#include "crypto/ossl.hpp"

namespace crypto {

// Nothing writes to it after generate_server_keys: the operations never run on these keys
// themselves but on each thread's own copies of them (see operations.hpp).
struct ServerKeys {
  // Unwraps the clients' AES keys (RSAES-OAEP).
  PkeyPtr private_key;
  // An independent copy of the same key, used for RSASSA-PSS signatures only.
  PkeyPtr signing_key;
  // The public key as a SubjectPublicKeyInfo in PEM: always 451 bytes, ending with a line feed.
  std::string public_key_pem;
  // Different for every key pair the process makes, so that a thread's copies of one pair are
  // never taken for those of another made later at the same address.
  std::uint64_t serial = 0;
};

// generate_server_keys makes a new 2048-bit, two-prime RSA key with e = 65537 from the calling
// thread's random generator, with its PEM text. Fails with key_generation, key_completion or
// key_encoding only when OpenSSL does; the parameters are fixed.
std::expected<ServerKeys, Failure> generate_server_keys();

// encode_public_key_pem writes (n, e) as a SubjectPublicKeyInfo in PEM: a BEGIN line, the DER in
// Base64 cut into lines of 64 characters, an END line, each line ending with one line feed.
// Fails with key_encoding.
std::expected<std::string, Failure> encode_public_key_pem(const BIGNUM& n, const BIGNUM& e);

}  // namespace crypto
