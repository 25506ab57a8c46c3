#pragma once
// The server's RSA key pair, made once at start-up and shared read-only by every connection.

#include <expected>
#include <string>

#include <openssl/bn.h>

#include "crypto/ossl.hpp"

namespace crypto {

struct ServerKeys {
  // Unwraps the clients' AES keys (RSAES-OAEP).
  PkeyPtr private_key;
  // An independent copy of the same key, used for RSASSA-PSS signatures only.
  PkeyPtr signing_key;
  // The public key as a SubjectPublicKeyInfo in PEM: always 451 bytes, ending with a line feed.
  std::string public_key_pem;
  // Contexts configured once: configuring fetches algorithms by name under the library's locks,
  // which every call would repeat otherwise. The operations work on a duplicate of each, so these
  // are never written after start-up.
  // private_key set up for RSAES-OAEP decryption with SHA-256, MGF1-SHA-256 and an empty label.
  PkeyCtxPtr unwrap_context;
  // signing_key set up for RSASSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt.
  PkeyCtxPtr sign_context;
};

// generate_server_keys makes a new 2048-bit, two-prime RSA key with e = 65537 from the calling
// thread's random generator, with its PEM text and both prepared contexts. Fails with a text only
// when OpenSSL does; the parameters are fixed.
std::expected<ServerKeys, std::string> generate_server_keys();

// encode_public_key_pem writes (n, e) as a SubjectPublicKeyInfo in PEM: a BEGIN line, the DER in
// Base64 cut into lines of 64 characters, an END line, each line ending with one line feed.
std::expected<std::string, std::string> encode_public_key_pem(const BIGNUM& n, const BIGNUM& e);

}  // namespace crypto
