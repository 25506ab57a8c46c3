#include "crypto/operations.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/proverr.h>
#include <openssl/rsa.h>

namespace crypto {
namespace {

constexpr std::size_t gcm_plaintext_limit = (std::size_t{1} << 36) - 32;
// The EVP update calls take int lengths; GCM allows far longer messages.
constexpr std::size_t cipher_chunk_size = std::size_t{1} << 30;

// Fetched once for the process: fetching by name searches the provider store under its lock.
const EVP_MD* sha256() {
  static const MdPtr digest(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
  return digest.get();
}

const EVP_CIPHER* aes_256_gcm() {
  static const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

bool is_random_failure(unsigned long code) {
  if (ERR_GET_LIB(code) == ERR_LIB_RAND) return true;
  if (ERR_GET_LIB(code) != ERR_LIB_PROV) return false;
  switch (ERR_GET_REASON(code)) {
    case PROV_R_ERROR_RETRIEVING_ENTROPY:
    case PROV_R_ENTROPY_SOURCE_STRENGTH_TOO_WEAK:
    case PROV_R_ERROR_INSTANTIATING_DRBG:
    case PROV_R_GENERATE_ERROR:
    case PROV_R_IN_ERROR_STATE:
    case PROV_R_INSUFFICIENT_DRBG_STRENGTH:
    case PROV_R_PARENT_CANNOT_GENERATE_RANDOM_NUMBERS:
    case PROV_R_PARENT_CANNOT_SUPPLY_ENTROPY_SEED:
    case PROV_R_RESEED_ERROR:
    case PROV_R_UNABLE_TO_RESEED:
      return true;
    default:
      return false;
  }
}

// OpenSSL raises one and the same reason for every failed OAEP check, so telling this kind apart
// reveals nothing about which check failed; the range check is against the public modulus.
bool is_decryption_failure(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_RSA) return false;
  const int reason = ERR_GET_REASON(code);
  return reason == RSA_R_OAEP_DECODING_ERROR || reason == RSA_R_DATA_TOO_LARGE_FOR_MODULUS ||
         reason == RSA_R_DATA_GREATER_THAN_MOD_LEN;
}

// take_rsa_failure empties the thread's OpenSSL error queue, which the caller cleared before the
// call that failed, and names the cause: decryption, random_generator, or internal when unknown.
Failure take_rsa_failure() {
  bool random = false;
  bool decryption = false;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    random = random || is_random_failure(code);
    decryption = decryption || is_decryption_failure(code);
  }
  if (random) return Failure::random_generator;
  if (decryption) return Failure::decryption;
  return Failure::internal;
}

PkeyCtxPtr prepare_unwrapping(EVP_PKEY& key) {
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) <= 0) {
    return nullptr;
  }
  return context;
}

PkeyCtxPtr prepare_signing(EVP_PKEY& key) {
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
  if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), pss_salt_length) <= 0) {
    return nullptr;
  }
  return context;
}

// prepared_on_copy gives a context made by prepare on a new copy of key, or null.
PkeyCtxPtr prepared_on_copy(const PkeyPtr& key, PkeyCtxPtr (*prepare)(EVP_PKEY&)) {
  const PkeyPtr copy(key ? EVP_PKEY_dup(key.get()) : nullptr);
  return copy ? prepare(*copy) : nullptr;
}

// The RSA contexts of one thread, on its own copies of the keys. OpenSSL keeps a key's blinding
// values in the key and updates them at every private-key operation, under a lock for all threads
// but the one that made them. In a copy used by one thread alone they are made from that thread's
// generator at its first operation and touched by nobody else, so no operation waits for another
// thread, and the shared ServerKeys is only read, once per thread, to copy it.
struct ThreadRsa {
  std::uint64_t serial = 0;
  PkeyCtxPtr unwrapping;
  PkeyCtxPtr signing;
};

// thread_rsa gives this thread's contexts for keys, made on its first use of them; a context that
// could not be made is null, and making it is tried again at the next call.
const ThreadRsa& thread_rsa(const ServerKeys& keys) {
  thread_local ThreadRsa own;
  if (own.serial != keys.serial || !own.unwrapping || !own.signing) {
    own = ThreadRsa{keys.serial, prepared_on_copy(keys.private_key, prepare_unwrapping),
                    prepared_on_copy(keys.signing_key, prepare_signing)};
  }
  return own;
}

// This thread's AES-256-GCM context for one direction, given the cipher once; each operation then
// sets only its key and nonce, which reuses the cipher's state instead of making it anew.
EVP_CIPHER_CTX* thread_gcm(int encrypting) {
  thread_local std::array<CipherCtxPtr, 2> prepared;
  CipherCtxPtr& context = prepared[encrypting];
  if (!context) {
    CipherCtxPtr made(EVP_CIPHER_CTX_new());
    if (!made || EVP_CipherInit_ex2(made.get(), aes_256_gcm(), nullptr, nullptr, encrypting,
                                    nullptr) != 1) {
      return nullptr;
    }
    context = std::move(made);
  }
  return context.get();
}

bool cipher_update_all(EVP_CIPHER_CTX& context, std::uint8_t* out,
                       std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    const std::size_t chunk = std::min(in.size(), cipher_chunk_size);
    int written = 0;
    if (EVP_CipherUpdate(&context, out, &written, in.data(), static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(written) != chunk) {
      return false;
    }
    out += chunk;
    in = in.subspan(chunk);
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Failure> sign_nonce(const ServerKeys& keys,
                                                             std::span<const std::uint8_t, 32> nonce) {
  ERR_clear_error();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_PKEY_CTX* const context = thread_rsa(keys).signing.get();
  std::vector<std::uint8_t> signature(
      static_cast<std::size_t>(std::max(EVP_PKEY_get_size(keys.signing_key.get()), 0)));
  std::size_t signature_size = signature.size();
  if (!context ||
      EVP_Digest(nonce.data(), nonce.size(), digest.data(), &digest_size, sha256(), nullptr) != 1 ||
      EVP_PKEY_sign(context, signature.data(), &signature_size, digest.data(), digest_size) <= 0) {
    return std::unexpected(take_rsa_failure());
  }
  signature.resize(signature_size);
  return signature;
}

std::expected<std::vector<std::uint8_t>, Failure> unwrap_aes_key(const ServerKeys& keys,
                                                                 std::span<const std::uint8_t> encrypted_key) {
  // The length is public; refusing it early tells a client nothing it did not send. OpenSSL alone
  // would take a shorter input as a number with leading zeros.
  const int modulus_size = EVP_PKEY_get_size(keys.private_key.get());
  if (modulus_size <= 0 || encrypted_key.size() != static_cast<std::size_t>(modulus_size)) {
    return std::unexpected(Failure::decryption);
  }
  ERR_clear_error();
  EVP_PKEY_CTX* const context = thread_rsa(keys).unwrapping.get();
  // OpenSSL wants room for a whole block although OAEP leaves at most k - 66 bytes.
  std::vector<std::uint8_t> key(encrypted_key.size());
  std::size_t key_size = key.size();
  if (!context || EVP_PKEY_decrypt(context, key.data(), &key_size, encrypted_key.data(),
                                   encrypted_key.size()) <= 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(take_rsa_failure());
  }
  key.resize(key_size);
  return key;
}

std::expected<std::vector<std::uint8_t>, Failure> decrypt_message(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext) {
  if (key.size() != aes_key_size || nonce.size() != gcm_nonce_size ||
      ciphertext.size() < gcm_tag_size || ciphertext.size() - gcm_tag_size > gcm_plaintext_limit) {
    return std::unexpected(Failure::decryption);
  }
  const auto sealed = ciphertext.first(ciphertext.size() - gcm_tag_size);
  std::array<std::uint8_t, gcm_tag_size> tag{};
  std::ranges::copy(ciphertext.last(gcm_tag_size), tag.begin());

  EVP_CIPHER_CTX* const context = thread_gcm(0);
  std::vector<std::uint8_t> plaintext(sealed.size());
  int final_size = 0;
  if (!context ||
      EVP_DecryptInit_ex2(context, nullptr, key.data(), nonce.data(), nullptr) != 1 ||
      !cipher_update_all(*context, plaintext.data(), sealed) ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context, plaintext.data() + plaintext.size(), &final_size) != 1) {
    // Counter mode has produced the plaintext before the tag could be checked; none of it leaves.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    return std::unexpected(Failure::decryption);
  }
  return plaintext;
}

std::expected<SealedReply, Failure> encrypt_reply(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > gcm_plaintext_limit) return std::unexpected(Failure::too_long);
  if (key.size() != aes_key_size) return std::unexpected(Failure::internal);
  SealedReply reply{std::vector<std::uint8_t>(plaintext.size() + gcm_tag_size), {}};
  if (auto drawn = fill_from_os_random(reply.nonce); !drawn) return std::unexpected(drawn.error());

  std::uint8_t* const tag = reply.ciphertext_and_tag.data() + plaintext.size();
  EVP_CIPHER_CTX* const context = thread_gcm(1);
  int final_size = 0;
  if (!context ||
      EVP_EncryptInit_ex2(context, nullptr, key.data(), reply.nonce.data(), nullptr) != 1 ||
      !cipher_update_all(*context, reply.ciphertext_and_tag.data(), plaintext) ||
      EVP_EncryptFinal_ex(context, tag, &final_size) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size), tag) !=
          1) {
    ERR_clear_error();
    return std::unexpected(Failure::internal);
  }
  return reply;
}

}  // namespace crypto
