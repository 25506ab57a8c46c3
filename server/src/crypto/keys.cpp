/*
 * Builds the server's RSA key pair from scratch and renders its public half as PEM. Two primes are
 * drawn until modulus and private exponent both work out, the remaining private values are derived
 * from them, and the whole set is handed to OpenSSL as a parameter list. The public numbers are
 * then read back from the finished key, rebuilt as a public-only key, encoded to DER and wrapped
 * in Base64 lines. The failure returned names the stage: key_generation for drawing or
 * duplicating, key_completion for the derived values and assembly, key_encoding for the public
 * half.
 */
#include "crypto/keys.hpp"

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace crypto {
namespace {

using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM_free>>;

constexpr unsigned modulus_bits = 2048;
constexpr unsigned long public_exponent = 65537;
constexpr std::size_t pem_line_length = 64;
constexpr std::string_view pem_header = "-----BEGIN PUBLIC KEY-----\n";
constexpr std::string_view pem_footer = "-----END PUBLIC KEY-----\n";

// rsa_key_from makes an RSA key of the parts in build; null when OpenSSL refuses them.
PkeyPtr rsa_key_from(OSSL_PARAM_BLD& build, int selection) {
  // The parameter list holds its own copies of the numbers, while the builder only keeps pointers
  // to them. The caller's BIGNUMs must therefore stay alive until this conversion is done.
  const ParamsPtr params(OSSL_PARAM_BLD_to_param(&build));
  const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) <= 0) {
    return nullptr;
  }
  // Ownership of the raw handle passes to the caller here.
  return PkeyPtr(key);
}

// The key as start-up wants it: two primes of half the modulus size each with its two top bits set,
// so that n = p·q has exactly 2048 bits, and d = e^-1 mod (p-1)(q-1), the Euler totient. Primes
// that give another size, or a totient that e does not divide into, are drawn again.
std::expected<PkeyPtr, Failure> generate_rsa_key() {
  const BnCtxPtr scratch(BN_CTX_secure_new());
  // e and n are public, so ordinary memory does; the numbers below are secret and come from
  // OpenSSL's secure heap when the process has set one up.
  const BignumPtr e(BN_new()), n(BN_new());
  const BignumPtr p(BN_secure_new()), q(BN_secure_new()), p_minus_1(BN_secure_new()),
      q_minus_1(BN_secure_new()), totient(BN_secure_new()), d(BN_secure_new()),
      d_mod_p_minus_1(BN_secure_new()), d_mod_q_minus_1(BN_secure_new()), q_inverse(BN_secure_new());
  if (!scratch || !e || !n || !p || !q || !p_minus_1 || !q_minus_1 || !totient || !d ||
      !d_mod_p_minus_1 || !d_mod_q_minus_1 || !q_inverse ||
      BN_set_word(e.get(), public_exponent) != 1) {
    return std::unexpected(Failure::key_generation);
  }
  // Each pass draws both primes anew, since neither is kept when a check below rejects the pair.
  for (;;) {
    int remaining = modulus_bits;
    BIGNUM* const primes[2] = {p.get(), q.get()};
    // The first prime gets 2048 / 2 = 1024 bits and leaves remaining at 1024; the second gets 1024
    // / 1 = 1024. With both top bits set each prime is at least 0.75 · 2^1024, so the product is
    // at least 0.5625 · 2^2048 and has the full 2048 bits.
    for (int i = 0; i < 2; ++i) {
      // OpenSSL's prime search starts from a random odd number of that size with both top bits set.
      if (BN_generate_prime_ex2(primes[i], remaining / (2 - i), 0, nullptr, nullptr, nullptr,
                                scratch.get()) != 1) {
        return std::unexpected(Failure::key_generation);
      }
      remaining -= BN_num_bits(primes[i]);
    }
    if (BN_mul(n.get(), p.get(), q.get(), scratch.get()) != 1 ||
        BN_sub(p_minus_1.get(), p.get(), BN_value_one()) != 1 ||
        BN_sub(q_minus_1.get(), q.get(), BN_value_one()) != 1 ||
        BN_mul(totient.get(), p_minus_1.get(), q_minus_1.get(), scratch.get()) != 1) {
      return std::unexpected(Failure::key_generation);
    }
    // Equal primes would make n a square, whose root gives the key away.
    if (BN_num_bits(n.get()) != static_cast<int>(modulus_bits) || BN_cmp(p.get(), q.get()) == 0) {
      continue;
    }
    // A missing inverse is an expected outcome that leads to a new draw, yet OpenSSL records it as
    // an error. The mark lets exactly those entries be dropped, leaving older ones in the thread's
    // queue.
    ERR_set_mark();
    // As 65537 is prime, the inverse is missing only when 65537 divides p-1 or q-1.
    const bool invertible = BN_mod_inverse(d.get(), e.get(), totient.get(), scratch.get()) != nullptr;
    ERR_pop_to_mark();
    if (invertible) break;
  }

  const ParamBuildPtr build(OSSL_PARAM_BLD_new());
  // The two remainders and q^-1 mod p let private operations work modulo each prime and recombine
  // the results, which is much faster than working modulo n. The test of build must stay ahead of
  // the pushes, which use it.
  if (BN_mod(d_mod_p_minus_1.get(), d.get(), p_minus_1.get(), scratch.get()) != 1 ||
      BN_mod(d_mod_q_minus_1.get(), d.get(), q_minus_1.get(), scratch.get()) != 1 ||
      BN_mod_inverse(q_inverse.get(), q.get(), p.get(), scratch.get()) == nullptr || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, d_mod_p_minus_1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, d_mod_q_minus_1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, q_inverse.get()) != 1) {
    return std::unexpected(Failure::key_completion);
  }
  PkeyPtr key = rsa_key_from(*build, EVP_PKEY_KEYPAIR);
  if (!key) return std::unexpected(Failure::key_completion);
  return key;
}

std::expected<PkeyPtr, Failure> public_key_from(const BIGNUM& n, const BIGNUM& e) {
  const ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    return std::unexpected(Failure::key_encoding);
  }
  PkeyPtr key = rsa_key_from(*build, EVP_PKEY_PUBLIC_KEY);
  if (!key) return std::unexpected(Failure::key_encoding);
  return key;
}

}  // namespace

std::expected<std::string, Failure> encode_public_key_pem(const BIGNUM& n, const BIGNUM& e) {
  const auto key = public_key_from(n, e);
  if (!key) return std::unexpected(key.error());

  // With a null output pointer the call only measures the DER.
  const int der_length = i2d_PUBKEY(key->get(), nullptr);
  if (der_length <= 0) return std::unexpected(Failure::key_encoding);
  std::vector<unsigned char> der(static_cast<std::size_t>(der_length));
  // The encoder advances the pointer it is given past the bytes it writes, so it gets a separate
  // variable.
  unsigned char* der_end = der.data();
  if (i2d_PUBKEY(key->get(), &der_end) != der_length) {
    return std::unexpected(Failure::key_encoding);
  }

  // Every started group of 3 bytes becomes 4 characters: a 294-byte DER gives 4 · (296 / 3) = 4 ·
  // 98 = 392.
  const std::size_t base64_length = 4 * ((der.size() + 2) / 3);
  // EVP_EncodeBlock also writes a terminating NUL, which needs the extra byte and is cut off again
  // by the resize below.
  std::string base64(base64_length + 1, '\0');
  if (EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), der_length) !=
      static_cast<int>(base64_length)) {
    return std::unexpected(Failure::key_encoding);
  }
  base64.resize(base64_length);

  // Counts the breaks between lines; the one after the last line is added in the reserve. For 392
  // characters it is 391 / 64 = 6, so 7 in all, and the text takes 27 + 392 + 7 + 25 = 451 bytes.
  const std::size_t line_feeds = (base64_length - 1) / pem_line_length;
  std::string pem;
  pem.reserve(pem_header.size() + base64_length + line_feeds + 1 + pem_footer.size());
  pem += pem_header;
  for (std::size_t start = 0; start < base64_length; start += pem_line_length) {
    // append stops at the end of base64, so the last line may be shorter: 392 - 384 = 8
    // characters.
    pem.append(base64, start, pem_line_length);
    pem += '\n';
  }
  pem += pem_footer;
  return pem;
}

std::expected<ServerKeys, Failure> generate_server_keys() {
  auto private_key = generate_rsa_key();
  if (!private_key) return std::unexpected(private_key.error());

  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool have_public_half =
      EVP_PKEY_get_bn_param(private_key->get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
      EVP_PKEY_get_bn_param(private_key->get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // Both numbers were allocated by the getters. They are taken into ownership before the check, so
  // that n is freed even when reading e failed.
  const BignumPtr owned_n(n);
  const BignumPtr owned_e(e);
  if (!have_public_half) return std::unexpected(Failure::key_encoding);

  auto pem = encode_public_key_pem(*n, *e);
  if (!pem) return std::unexpected(pem.error());

  PkeyPtr signing_key(EVP_PKEY_dup(private_key->get()));
  if (!signing_key) return std::unexpected(Failure::key_generation);
  // The first pair gets serial 1, which leaves 0 to mean no pair in a thread's cached contexts;
  // the atomic increment keeps serials distinct across concurrent calls.
  static std::atomic<std::uint64_t> last_serial = 0;
  return ServerKeys{std::move(*private_key), std::move(signing_key), std::move(*pem),
                    ++last_serial};
}

}  // namespace crypto
