/*
 * Checks the server's generated RSA key pair from the outside in. The PEM text is tested first for
 * its exact layout, then for its decoded bytes, then by loading it as a client does and by
 * comparing it with OpenSSL's own output. The last test takes the private numbers and checks the
 * arithmetic between them. Most tests read one shared key pair, and one generates a second pair to
 * show that keys differ.
 */
#include "crypto/keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "client_crypto.hpp"
#include "server_keys.hpp"

namespace {

using protocol::Bytes;

using testing_support::shared_server_keys;

// Splits at line feeds and drops them. A final line feed adds no empty line, so "a\nb\n" gives two
// lines, while a last piece without a line feed is still kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start != text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Returns the modulus as big-endian bytes without leading zeros, so a 2048-bit modulus gives
// exactly 256. OpenSSL allocates the number because n starts as null, and the owning pointer frees
// it.
Bytes modulus_of(EVP_PKEY& key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) throw std::runtime_error("no n");
  const crypto::BignumPtr owned(n);
  Bytes bytes(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, bytes.data());
  return bytes;
}

// The padding character = is left out on purpose: the key's 294 bytes are a multiple of 3, so
// their base64 form needs no padding.
constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(PublicKeyPem, HasNineLinesOfFixedLengths) {
  const std::string& pem = shared_server_keys().public_key_pem;
  // With line feeds counted: 27 for the header, 6 x 65 for the full lines, 9 for the short line
  // and 25 for the footer make 451.
  ASSERT_EQ(pem.size(), 451u);
  EXPECT_EQ(pem.back(), '\n');
  EXPECT_EQ(pem.find('\r'), std::string::npos);

  const auto lines = lines_of(pem);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "-----BEGIN PUBLIC KEY-----");
  for (std::size_t i = 1; i <= 7; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(lines[i].size(), i < 7 ? 64u : 8u);
    EXPECT_EQ(lines[i].find_first_not_of(base64_alphabet), std::string::npos);
  }
  EXPECT_EQ(lines[8], "-----END PUBLIC KEY-----");
  // The header fields up to the modulus, and the exponent field at the end, are the same for every
  // 2048-bit key with e = 65537.
  EXPECT_EQ(lines[1].substr(0, 44), "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA");
  // The last 8 characters hold 6 bytes: the final modulus byte and the 5 exponent bytes. The
  // modulus byte reaches into the second character, so only the text from the third one on is
  // fixed.
  EXPECT_EQ(lines[7].substr(2), "IDAQAB");
}

TEST(PublicKeyPem, EncodesTheModulusAndExponentAsSubjectPublicKeyInfo) {
  const auto& keys = shared_server_keys();
  std::string base64;
  const auto lines = lines_of(keys.public_key_pem);
  ASSERT_EQ(lines.size(), 9u);
  for (std::size_t i = 1; i <= 7; ++i) base64 += lines[i];
  // Six lines of 64 characters and one of 8. Every 4 characters decode to 3 bytes, so 392 give the
  // 294 bytes that the buffer holds.
  ASSERT_EQ(base64.size(), 392u);
  Bytes der(294);
  ASSERT_EQ(EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                            static_cast<int>(base64.size())),
            294);

  // The expected bytes are put together as 33 fixed ones, the 256 of the modulus and 5 for the
  // exponent, 294 in all.
  Bytes expected = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48,
                    0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01,
                    0x0f, 0x00, 0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00};
  const Bytes n = modulus_of(*keys.private_key);
  // modulus_of drops leading zeros, so a shorter result would shift everything that follows it in
  // the expected bytes.
  ASSERT_EQ(n.size(), 256u);
  expected.insert(expected.end(), n.begin(), n.end());
  expected.insert(expected.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
  EXPECT_EQ(der, expected);
}

TEST(PublicKeyPem, LoadsAsSubjectPublicKeyInfoOfTheServersKey) {
  const auto& keys = shared_server_keys();
  const auto loaded = client::load_public_key(keys.public_key_pem);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(EVP_PKEY_get_bits(loaded->get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(loaded->get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  const crypto::BignumPtr owned_e(e);
  EXPECT_EQ(BN_get_word(e), 65537u);
  // EVP_PKEY_eq compares the public parts, so these two checks tie both the unwrapping key and the
  // signing key to the published PEM text.
  EXPECT_EQ(EVP_PKEY_eq(loaded->get(), keys.private_key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(loaded->get(), keys.signing_key.get()), 1);
}

TEST(PublicKeyPem, IsWhatOpenSslWritesForTheKey) {
  const auto& keys = shared_server_keys();
  const crypto::BioPtr sink(BIO_new(BIO_s_mem()));
  ASSERT_TRUE(sink);
  ASSERT_EQ(PEM_write_bio_PUBKEY(sink.get(), keys.private_key.get()), 1);
  char* data = nullptr;
  // The data pointer belongs to the memory BIO, so the text is copied into a string while sink is
  // still alive.
  const long size = BIO_get_mem_data(sink.get(), &data);
  EXPECT_EQ(keys.public_key_pem, std::string(data, static_cast<std::size_t>(size)));
}

TEST(GenerateServerKeys, MakesADifferentKeyEachTime) {
  const auto other = crypto::generate_server_keys();
  ASSERT_TRUE(other) << testing::PrintToString(other.error());
  EXPECT_NE(other->public_key_pem, shared_server_keys().public_key_pem);
  EXPECT_NE(modulus_of(*other->private_key), modulus_of(*shared_server_keys().private_key));
}

}  // namespace

namespace {

// Reads one number of the shared private key by its OpenSSL parameter name and hands ownership to
// the caller. A missing number throws instead of returning null.
crypto::BignumPtr private_part(const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(shared_server_keys().private_key.get(), name, &value) != 1) {
    throw std::runtime_error(std::string("no ") + name);
  }
  return crypto::BignumPtr(value);
}

TEST(GenerateServerKeys, UsesTwoPrimesWithTheTopTwoBitsSetAndTheEulerTotient) {
  const auto p = private_part(OSSL_PKEY_PARAM_RSA_FACTOR1);
  const auto q = private_part(OSSL_PKEY_PARAM_RSA_FACTOR2);
  const auto d = private_part(OSSL_PKEY_PARAM_RSA_D);
  const auto d_mod_p_minus_1 = private_part(OSSL_PKEY_PARAM_RSA_EXPONENT1);
  const auto d_mod_q_minus_1 = private_part(OSSL_PKEY_PARAM_RSA_EXPONENT2);
  const auto q_inverse = private_part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  for (const BIGNUM* prime : {p.get(), q.get()}) {
    EXPECT_EQ(BN_num_bits(prime), 1024);
    // With the top two bits set, each prime is at least 3 x 2^1022, so the product is at least 9 x
    // 2^2044. That is above 2^2047, which guarantees a modulus of the full 2048 bits.
    EXPECT_TRUE(BN_is_bit_set(prime, 1023) && BN_is_bit_set(prime, 1022));
  }

  const crypto::BnCtxPtr scratch(BN_CTX_new());
  const crypto::BignumPtr p_minus_1(BN_dup(p.get())), q_minus_1(BN_dup(q.get())), totient(BN_new()),
      e(BN_new()), product(BN_new()), expected(BN_new());
  ASSERT_TRUE(BN_sub_word(p_minus_1.get(), 1) && BN_sub_word(q_minus_1.get(), 1) &&
              BN_mul(totient.get(), p_minus_1.get(), q_minus_1.get(), scratch.get()) &&
              BN_set_word(e.get(), 65537));
  // d is the inverse of e modulo (p-1)(q-1) itself, not modulo the smaller Carmichael function.
  EXPECT_LT(BN_cmp(d.get(), totient.get()), 0);
  // Together with d being below the totient, a product of 1 leaves exactly one possible value for
  // d.
  ASSERT_TRUE(BN_mod_mul(product.get(), d.get(), e.get(), totient.get(), scratch.get()));
  EXPECT_TRUE(BN_is_one(product.get()));
  // The two stored exponents must be d reduced modulo p-1 and modulo q-1, the short forms used
  // when RSA is computed separately for each prime.
  ASSERT_TRUE(BN_mod(expected.get(), d.get(), p_minus_1.get(), scratch.get()));
  EXPECT_EQ(BN_cmp(expected.get(), d_mod_p_minus_1.get()), 0);
  ASSERT_TRUE(BN_mod(expected.get(), d.get(), q_minus_1.get(), scratch.get()));
  EXPECT_EQ(BN_cmp(expected.get(), d_mod_q_minus_1.get()), 0);
  // The coefficient must be the inverse of q modulo p. Swapping the two primes would break this
  // check and the pairing of the exponents above.
  ASSERT_TRUE(BN_mod_mul(product.get(), q_inverse.get(), q.get(), p.get(), scratch.get()));
  EXPECT_TRUE(BN_is_one(product.get()));
}

}  // namespace
