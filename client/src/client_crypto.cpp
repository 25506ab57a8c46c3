/*
 * Performs a client's RSA and AES-GCM work through OpenSSL's EVP interface, reporting failures as
 * fixed texts or, for signatures, as false. A public key parsed from PEM serves both signature
 * checks and key wrapping, while the unwrapped AES key goes to sealing and opening. The two
 * sealing functions differ in their size rules and share one routine, whose layout of ciphertext
 * then tag is what opening splits apart. Each operation makes its own context, so nothing carries
 * over between calls except OpenSSL's per-thread error queue, which the failure paths clear.
 */
#include "client_crypto.hpp"

#include <array>
#include <climits>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "crypto/operations.hpp"

namespace client {
namespace {

using crypto::aes_key_size;
using crypto::gcm_nonce_size;
using crypto::gcm_tag_size;
using crypto::pss_salt_length;

// OAEP puts a hash of the label into the padding, so a receiver that expects the empty label fails
// to decode a key wrapped with this one.
constexpr std::string_view wrong_label = "not the empty label";

// OpenSSL copies from its input pointer even for zero bytes, and an empty span may hold null.
const unsigned char* bytes_or_dummy(std::span<const std::uint8_t> bytes) {
  static constexpr unsigned char dummy = 0;
  return bytes.empty() ? &dummy : bytes.data();
}

// Every failure text leaves through here, so that no stale entry stays in the thread's error queue
// to be mistaken for the error of a later OpenSSL call.
std::unexpected<std::string> failure(std::string text) {
  ERR_clear_error();
  return std::unexpected(std::move(text));
}

// EVP update calls take lengths as int. Leaving room for the tag keeps the sealed size, plaintext
// plus 16, within int as well.
bool fits_int(std::span<const std::uint8_t> bytes) {
  return bytes.size() <= INT_MAX - gcm_tag_size;
}

// The context must already be initialised for encryption, as wrap_key does before calling this.
// The setters return zero or a negative number on failure, hence the tests for more than zero.
bool configure_wrapping(EVP_PKEY_CTX& context, KeyWrapping wrapping) {
  switch (wrapping) {
    case KeyWrapping::oaep_sha256:
      return EVP_PKEY_CTX_set_rsa_padding(&context, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(&context, EVP_sha256()) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(&context, EVP_sha256()) > 0;
    case KeyWrapping::oaep_sha1:
      return EVP_PKEY_CTX_set_rsa_padding(&context, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(&context, EVP_sha1()) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(&context, EVP_sha1()) > 0;
    case KeyWrapping::oaep_sha256_with_label: {
      // The parameter constructor takes a pointer to non-const data, so the constant label is
      // copied into a local array. Its length is passed along, so it needs no terminator.
      std::array<char, wrong_label.size()> label{};
      wrong_label.copy(label.data(), label.size());
      const std::array params{OSSL_PARAM_construct_octet_string(OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL,
                                                                label.data(), label.size()),
                              OSSL_PARAM_construct_end()};
      // Sets up the correct wrapping first, so that the label is the one thing that differs from
      // it.
      return configure_wrapping(context, KeyWrapping::oaep_sha256) &&
             EVP_PKEY_CTX_set_params(&context, params.data()) > 0;
    }
    case KeyWrapping::pkcs1_v1_5:
      return EVP_PKEY_CTX_set_rsa_padding(&context, RSA_PKCS1_PADDING) > 0;
  }
  // Reached only by a value outside the enumerators; wrap_key then reports failure.
  return false;
}

}  // namespace

std::expected<crypto::PkeyPtr, std::string> load_public_key(std::string_view pem) {
  constexpr std::string_view not_a_key = "the public key is not a PEM SubjectPublicKeyInfo";
  // BIO_new_mem_buf takes an int and reads a negative length as "up to the terminator", so a size
  // that does not fit must be refused before the cast.
  if (pem.size() > INT_MAX) return failure(std::string(not_a_key));
  // The BIO reads pem's memory in place, without copying it; the parsed key does not depend on
  // that memory afterwards.
  const crypto::BioPtr source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Without a callback of its own, OpenSSL would ask on the terminal for the passphrase of a text
  // that claims to be encrypted.
  pem_password_cb* const no_passphrase = [](char*, int, int, void*) { return -1; };
  crypto::PkeyPtr key(
      source ? PEM_read_bio_PUBKEY(source.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!key) return failure(std::string(not_a_key));
  return key;
}

// EVP_PKEY_verify expects a digest, not a message. For SignedInput::message the nonce is therefore
// hashed here first; for digest it is passed as it stands, which fits in form only because a
// 32-byte nonce is as long as a SHA-256 digest.
bool verify_nonce_signature(EVP_PKEY& public_key, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> signature, SignedInput input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  std::span<const std::uint8_t> signed_digest = nonce;
  if (input == SignedInput::message) {
    if (EVP_Digest(bytes_or_dummy(nonce), nonce.size(), digest.data(), &digest_size, EVP_sha256(),
                   nullptr) != 1) {
      ERR_clear_error();
      return false;
    }
    signed_digest = std::span(digest.data(), digest_size);
  }
  const crypto::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, &public_key, nullptr));
  // The settings come after verify_init, which starts the operation they apply to. The final call
  // gives 1 for a match, 0 for a mismatch and a negative number for an error, so only an exact 1
  // may count as valid.
  const bool valid =
      context && EVP_PKEY_verify_init(context.get()) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), pss_salt_length) > 0 &&
      EVP_PKEY_verify(context.get(), bytes_or_dummy(signature), signature.size(),
                      bytes_or_dummy(signed_digest), signed_digest.size()) == 1;
  // A signature that does not match also leaves entries in the error queue, so it is cleared
  // whatever the result.
  ERR_clear_error();
  return valid;
}

std::expected<Bytes, std::string> wrap_key(EVP_PKEY& public_key,
                                           std::span<const std::uint8_t> aes_key,
                                           KeyWrapping wrapping) {
  const crypto::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, &public_key, nullptr));
  std::size_t wrapped_size = 0;
  // With a null output this encrypt call only reports how much room is needed: 256 bytes for a
  // 2048-bit key. The second call does the encryption.
  if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
      !configure_wrapping(*context, wrapping) ||
      EVP_PKEY_encrypt(context.get(), nullptr, &wrapped_size, bytes_or_dummy(aes_key),
                       aes_key.size()) <= 0) {
    return failure("RSA encryption failed");
  }
  Bytes wrapped(wrapped_size);
  if (EVP_PKEY_encrypt(context.get(), wrapped.data(), &wrapped_size, bytes_or_dummy(aes_key),
                       aes_key.size()) <= 0) {
    return failure("RSA encryption failed");
  }
  // The second call sets the size to the bytes actually written, which the first call only bounds.
  wrapped.resize(wrapped_size);
  return wrapped;
}

namespace {

// Seals with cipher (AES-GCM of the key's size) under any nonce length, authenticating
// associated_data too; the result is the ciphertext followed by the 16-byte tag.
std::expected<Bytes, std::string> seal(const EVP_CIPHER& cipher, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> plaintext,
                                       std::span<const std::uint8_t> associated_data) {
  if (!fits_int(plaintext) || !fits_int(associated_data)) return failure("the input is too long");
  const crypto::CipherCtxPtr context(EVP_CIPHER_CTX_new());
  // One buffer holds both parts: a 5-byte plaintext gives 21 bytes with the tag at offset 5, and
  // an empty one gives the tag alone.
  Bytes sealed(plaintext.size() + gcm_tag_size);
  std::uint8_t* const tag = sealed.data() + plaintext.size();
  int written = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because the nonce is read with the length in force. Associated data goes in
  // before the plaintext, with a null output since it yields no ciphertext. GCM's final step
  // writes no bytes; the tag exists only after it and is then fetched into its place.
  if (!context || EVP_EncryptInit_ex2(context.get(), &cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex2(context.get(), nullptr, key.data(), nonce.data(), nullptr) != 1 ||
      (!associated_data.empty() &&
       EVP_EncryptUpdate(context.get(), nullptr, &written, associated_data.data(),
                         static_cast<int>(associated_data.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(context.get(), sealed.data(), &written,
                                               plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(context.get(), tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size),
                          tag) != 1) {
    return failure("AES-GCM encryption failed");
  }
  return sealed;
}

}  // namespace

std::expected<Bytes, std::string> gcm_seal(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> associated_data) {
  // The cipher reads a fixed number of bytes from the key pointer, so sizes must be checked before
  // seal, which does not check them.
  if (key.size() != aes_key_size || nonce.size() != gcm_nonce_size) {
    return failure("AES-256-GCM takes a 32-byte key and a 12-byte nonce");
  }
  return seal(*EVP_aes_256_gcm(), key, nonce, plaintext, associated_data);
}

std::expected<Bytes, std::string> gcm_seal_any_size(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> plaintext) {
  // The key size picks the cipher; any other size, such as 24 bytes, gives null and is refused
  // below.
  const EVP_CIPHER* const cipher = key.size() == 16               ? EVP_aes_128_gcm()
                                   : key.size() == aes_key_size ? EVP_aes_256_gcm()
                                                                : nullptr;
  // The upper limit is there because seal passes the nonce length to OpenSSL as an int.
  if (cipher == nullptr || nonce.empty() || nonce.size() > INT_MAX) {
    return failure("AES-GCM takes a 16- or 32-byte key and a nonce of at least one byte");
  }
  return seal(*cipher, key, nonce, plaintext, {});
}

std::expected<Bytes, std::string> gcm_open(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> ciphertext_and_tag) {
  if (key.size() != aes_key_size || nonce.size() != gcm_nonce_size) {
    return failure("AES-256-GCM takes a 32-byte key and a 12-byte nonce");
  }
  // Must come before the subtraction below, which would wrap around for a shorter input. Exactly
  // 16 bytes is allowed: the tag of an empty plaintext.
  if (ciphertext_and_tag.size() < gcm_tag_size) return failure("the input is shorter than the tag");
  if (!fits_int(ciphertext_and_tag)) return failure("the input is too long");
  const auto ciphertext = ciphertext_and_tag.first(ciphertext_and_tag.size() - gcm_tag_size);
  std::array<std::uint8_t, gcm_tag_size> tag{};
  // OpenSSL's control call takes the tag through a non-const pointer, so it gets a copy instead of
  // the caller's read-only bytes.
  std::ranges::copy(ciphertext_and_tag.last(gcm_tag_size), tag.begin());

  const crypto::CipherCtxPtr context(EVP_CIPHER_CTX_new());
  Bytes plaintext(ciphertext.size());
  int written = 0;
  // No nonce length is set, as 12 bytes is GCM's default. The tag must be given before the final
  // call, which compares it. Until that succeeds the decrypted bytes are unauthenticated, so they
  // are returned only after it; any failure in the chain gets the same text.
  if (!context ||
      EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) !=
          1 ||
      (!ciphertext.empty() && EVP_DecryptUpdate(context.get(), plaintext.data(), &written,
                                                ciphertext.data(),
                                                static_cast<int>(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &written) != 1) {
    return failure("the tag does not match");
  }
  return plaintext;
}

std::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  if (!crypto::fill_from_os_random(out)) {
    return failure("the operating-system random source failed");
  }
  return out;
}

}  // namespace client
