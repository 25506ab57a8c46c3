/*
 * Tests the server's four cryptographic operations against the client's counterparts: what one
 * side signs, wraps or seals, the other must verify, unwrap or open. Small helpers at the top turn
 * client errors into exceptions, so that the tests can use plain values. Parameterized tests cover
 * the accepted lengths, and two tables list damaged wrappings and ciphertexts with the one way
 * each is spoiled. Most tests share one server key pair, which the helpers see only through its
 * public PEM text. The last test checks the size limits with memory that cannot be read.
 */
#include "crypto/operations.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <sys/mman.h>

#include "client_crypto.hpp"
#include "server_keys.hpp"

namespace {

using protocol::Bytes;
using client::KeyWrapping;

using testing_support::shared_server_keys;

// The server's public key as a client has it: loaded from the PEM text of the hello answer.
EVP_PKEY& client_view_of_key() {
  // Loaded once, at the first call, and kept for the whole run. If loading throws, the next call
  // tries again.
  static const crypto::PkeyPtr key = [] {
    auto loaded = client::load_public_key(shared_server_keys().public_key_pem);
    if (!loaded) throw std::runtime_error(loaded.error());
    return std::move(*loaded);
  }();
  return *key;
}

// Throws on failure because a helper that returns a value cannot use the ASSERT macros. The wrap
// and seal helpers below do the same.
Bytes random_bytes(std::size_t count) {
  auto bytes = client::random_bytes(count);
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

// The default is the wrapping the server accepts; the rejection table passes the other kinds.
Bytes wrap(std::span<const std::uint8_t> aes_key, KeyWrapping wrapping = KeyWrapping::oaep_sha256) {
  auto wrapped = client::wrap_key(client_view_of_key(), aes_key, wrapping);
  if (!wrapped) throw std::runtime_error(wrapped.error());
  return std::move(*wrapped);
}

Bytes seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
           std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated = {}) {
  auto sealed = client::gcm_seal(key, nonce, plaintext, associated);
  if (!sealed) throw std::runtime_error(sealed.error());
  return std::move(*sealed);
}

// --- sign_nonce

std::array<std::uint8_t, 32> nonce_of(std::span<const std::uint8_t> bytes) {
  // The input must hold at least 32 bytes, since taking the first 32 of a shorter span is
  // undefined. Bytes beyond them are ignored.
  std::array<std::uint8_t, 32> nonce{};
  std::ranges::copy(bytes.first(32), nonce.begin());
  return nonce;
}

TEST(SignNonce, SignsTheNonceAsTheMessageWithPss) {
  const std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> ones{};
  ones.fill(0xff);
  // Two fixed extremes and one random nonce, so that a failure tied to a special value shows up in
  // every run.
  for (const auto& nonce : {zeros, ones, nonce_of(random_bytes(32))}) {
    SCOPED_TRACE(testing::PrintToString(nonce));
    const auto signature = crypto::sign_nonce(shared_server_keys(), nonce);
    // The streamed part is evaluated only when the assertion fails, so error() is never called on
    // a successful result. The other assertions that stream an error or a value rely on this too.
    ASSERT_TRUE(signature) << testing::PrintToString(signature.error());
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(client::verify_nonce_signature(client_view_of_key(), nonce, *signature));
    // The same signature must not verify when the nonce is taken as a digest. Without this check,
    // a server and client that both skipped the hashing step would agree with each other.
    EXPECT_FALSE(client::verify_nonce_signature(client_view_of_key(), nonce, *signature,
                                                client::SignedInput::digest));
    auto other_nonce = nonce;
    // A single changed bit in the last byte shows that the signature covers the nonce to its end.
    other_nonce[31] ^= 1;
    EXPECT_FALSE(client::verify_nonce_signature(client_view_of_key(), other_nonce, *signature));
  }
}

TEST(SignNonce, SaltsEverySignature) {
  const auto nonce = nonce_of(random_bytes(32));
  const auto first = crypto::sign_nonce(shared_server_keys(), nonce);
  const auto second = crypto::sign_nonce(shared_server_keys(), nonce);
  ASSERT_TRUE(first) << testing::PrintToString(first.error());
  ASSERT_TRUE(second) << testing::PrintToString(second.error());
  // The key and nonce are the same, so only the random salt can make the two signatures differ.
  // Both must still verify.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(client::verify_nonce_signature(client_view_of_key(), nonce, *first));
  EXPECT_TRUE(client::verify_nonce_signature(client_view_of_key(), nonce, *second));
}

// --- both RSA operations on several key pairs

// A thread keeps its own copies of the keys it works with: a key pair made later, even one in the
// very place of an earlier one, must be the pair that signs and unwraps, and the shared pair used
// between them must still be itself.
TEST(RsaOperations, UseTheKeyPairTheyAreGivenAfterAnother) {
  // Declared outside the loop so that round 2 moves a new pair into the same object. A copy
  // remembered by the object's address alone would then still be the pair of round 1, and its
  // signature would fail against the new public key.
  crypto::ServerKeys keys;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto made = crypto::generate_server_keys();
    ASSERT_TRUE(made) << testing::PrintToString(made.error());
    keys = std::move(*made);
    auto public_key = client::load_public_key(keys.public_key_pem);
    ASSERT_TRUE(public_key) << public_key.error();
    const auto nonce = nonce_of(random_bytes(32));
    const Bytes aes_key = random_bytes(32);
    auto wrapped = client::wrap_key(**public_key, aes_key);
    ASSERT_TRUE(wrapped) << wrapped.error();

    const auto signature = crypto::sign_nonce(keys, nonce);
    ASSERT_TRUE(signature) << testing::PrintToString(signature.error());
    EXPECT_TRUE(client::verify_nonce_signature(**public_key, nonce, *signature));
    // An error never equals a key, so this one comparison checks both success and content.
    EXPECT_EQ(crypto::unwrap_aes_key(keys, *wrapped), aes_key);

    // Going back to the shared pair in each round makes the thread switch between pairs in both
    // directions.
    const auto shared_signature = crypto::sign_nonce(shared_server_keys(), nonce);
    ASSERT_TRUE(shared_signature) << testing::PrintToString(shared_signature.error());
    EXPECT_TRUE(client::verify_nonce_signature(client_view_of_key(), nonce, *shared_signature));
    EXPECT_EQ(crypto::unwrap_aes_key(shared_server_keys(), wrap(aes_key)), aes_key);
  }
}

// --- unwrap_aes_key

class UnwrapAesKeyTest : public testing::TestWithParam<std::size_t> {};

// The length of the key is the caller's business: 32 bytes go on, the others it rejects.
TEST_P(UnwrapAesKeyTest, GivesBackTheWrappedBytes) {
  const Bytes aes_key = random_bytes(GetParam());
  const auto unwrapped = crypto::unwrap_aes_key(shared_server_keys(), wrap(aes_key));
  ASSERT_TRUE(unwrapped) << testing::PrintToString(unwrapped.error());
  EXPECT_EQ(*unwrapped, aes_key);
}

// 190 bytes is the most that OAEP with SHA-256 fits into a 256-byte modulus: 256 - 2 x 32 - 2.
// Zero is the other end of the range.
INSTANTIATE_TEST_SUITE_P(KeyLengths, UnwrapAesKeyTest, testing::Values(32, 16, 0, 190));

// A correct wrapping whose value is below 2^2040, so that it fits in 255 bytes.
Bytes wrapping_with_leading_zero() {
  const Bytes aes_key = random_bytes(32);
  // OAEP is randomized, so wrapping the same key again gives a new value. At least about 1 in 256
  // starts with a zero byte, so running out of attempts is practically impossible.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    Bytes wrapped = wrap(aes_key);
    if (wrapped.front() == 0) return wrapped;
  }
  throw std::runtime_error("no wrapping with a leading zero byte");
}

// The modulus as 256 big-endian bytes, padded in front if needed, so that the row using it is
// refused for its value and not for its length.
Bytes modulus() {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(&client_view_of_key(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    throw std::runtime_error("no modulus");
  }
  const crypto::BignumPtr owned(n);
  Bytes bytes(256);
  BN_bn2binpad(n, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// Holds a function and not the bytes, so that no key is generated or used while the static table
// is being set up; each row builds its input inside its own test.
struct RejectedWrapping {
  const char* name;
  Bytes (*make)();
};

const RejectedWrapping rejected_wrappings[] = {
    // Lengths: the same number as a correct wrapping, in one byte fewer or one more.
    {"Of255BytesWithoutTheLeadingZero",
     [] {
       Bytes wrapped = wrapping_with_leading_zero();
       // Dropping a leading zero leaves the number itself unchanged, so only a check of the exact
       // length can refuse it. The next row does the same in the other direction.
       wrapped.erase(wrapped.begin());
       return wrapped;
     }},
    {"Of257BytesWithAnExtraLeadingZero",
     [] {
       Bytes wrapped = wrap(random_bytes(32));
       wrapped.insert(wrapped.begin(), 0);
       return wrapped;
     }},
    {"Of257BytesWithAByteAppended",
     [] {
       Bytes wrapped = wrap(random_bytes(32));
       wrapped.push_back(0);
       return wrapped;
     }},
    {"Empty", [] { return Bytes(); }},
    // Other paddings.
    {"Pkcs1V15", [] { return wrap(random_bytes(32), KeyWrapping::pkcs1_v1_5); }},
    {"OaepWithSha1", [] { return wrap(random_bytes(32), KeyWrapping::oaep_sha1); }},
    {"OaepWithALabel", [] { return wrap(random_bytes(32), KeyWrapping::oaep_sha256_with_label); }},
    {"OaepWithAFlippedBit",
     [] {
       Bytes wrapped = wrap(random_bytes(32));
       // The changed byte lies in the middle, so the input keeps its 256 bytes and it is the
       // padding that no longer decodes.
       wrapped[128] ^= 0x10;
       return wrapped;
     }},
    // Values: not below the modulus, or below it without any padding.
    {"TheModulusItself", modulus},
    {"AllBitsSet", [] { return Bytes(256, 0xff); }},
    {"Zero", [] { return Bytes(256, 0); }},
    {"RandomBelowTheModulus",
     [] {
       Bytes value = random_bytes(256);
       // A 2048-bit modulus has its top bit set, so any value that starts with a zero byte is
       // below it.
       value[0] = 0;
       return value;
     }},
};

class UnwrapRejectionTest : public testing::TestWithParam<RejectedWrapping> {};

// Each row must end in the same failure value, so a caller cannot tell a wrong length from bad
// padding or from a value out of range.
TEST_P(UnwrapRejectionTest, IsTheOneDecryptionError) {
  const Bytes encrypted_key = GetParam().make();
  const auto unwrapped = crypto::unwrap_aes_key(shared_server_keys(), encrypted_key);
  ASSERT_FALSE(unwrapped) << testing::PrintToString(*unwrapped);
  EXPECT_EQ(unwrapped.error(), crypto::Failure::decryption);
}

// The row names become part of the test names, so they must be unique and may hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Wrappings, UnwrapRejectionTest, testing::ValuesIn(rejected_wrappings),
                         [](const auto& row) { return std::string(row.param.name); });

// --- decrypt_message and encrypt_reply

const std::size_t plaintext_lengths[] = {0, 1, 700, 4096};

class DecryptMessageTest : public testing::TestWithParam<std::size_t> {};

// Covers an empty plaintext too, for which the sealed message consists of the tag alone.
TEST_P(DecryptMessageTest, OpensWhatTheClientSealed) {
  const Bytes key = random_bytes(32);
  const Bytes nonce = random_bytes(12);
  const Bytes plaintext = random_bytes(GetParam());
  const auto opened = crypto::decrypt_message(key, nonce, seal(key, nonce, plaintext));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
}

INSTANTIATE_TEST_SUITE_P(PlaintextLengths, DecryptMessageTest,
                         testing::ValuesIn(plaintext_lengths));

// A correct message with a fresh key and nonce for each object. Members are initialized in the
// order of declaration, so ciphertext must stay last: it is sealed from the three above it.
struct SealedMessage {
  Bytes key = random_bytes(32);
  Bytes nonce = random_bytes(12);
  Bytes plaintext = {'h', 'e', 'l', 'l', 'o'};
  Bytes ciphertext = seal(key, nonce, plaintext);
};

// Each function changes one property of a correct message, so a refusal can be put down to that
// property alone.
struct RejectedCiphertext {
  const char* name;
  void (*spoil)(SealedMessage&);
};

const RejectedCiphertext rejected_ciphertexts[] = {
    // Too short to hold a tag.
    {"Empty", [](SealedMessage& m) { m.ciphertext.clear(); }},
    {"Of15Bytes", [](SealedMessage& m) { m.ciphertext.resize(15); }},
    // A wrong tag.
    {"Of16RandomBytes", [](SealedMessage& m) { m.ciphertext = random_bytes(16); }},
    {"WithAFlippedCiphertextBit", [](SealedMessage& m) { m.ciphertext[0] ^= 1; }},
    {"WithAFlippedTagBit", [](SealedMessage& m) { m.ciphertext.back() ^= 0x80; }},
    {"WithoutItsLastByte", [](SealedMessage& m) { m.ciphertext.pop_back(); }},
    {"SealedWithAssociatedData",
     [](SealedMessage& m) {
       const Bytes associated = {'h', 'e', 'a', 'd', 'e', 'r'};
       // Sealed again with the same key, nonce and text, so the associated data is the only
       // difference. The server passes none when it opens a message, so the tag cannot match.
       m.ciphertext = seal(m.key, m.nonce, m.plaintext, associated);
     }},
    {"SealedUnderAnotherNonce", [](SealedMessage& m) { m.nonce = random_bytes(12); }},
    {"SealedUnderAnotherKey", [](SealedMessage& m) { m.key = random_bytes(32); }},
    // Sizes the caller is meant to have refused.
    {"WithA16ByteKey", [](SealedMessage& m) { m.key.resize(16); }},
    {"WithA16ByteNonce", [](SealedMessage& m) { m.nonce.resize(16); }},
};

class DecryptRejectionTest : public testing::TestWithParam<RejectedCiphertext> {};

// Only the absence of a result is checked, not the kind of failure, so the rows with wrong sizes
// and those with wrong tags share this test.
TEST_P(DecryptRejectionTest, ReleasesNoPlaintext) {
  SealedMessage message;
  GetParam().spoil(message);
  const auto opened = crypto::decrypt_message(message.key, message.nonce, message.ciphertext);
  EXPECT_FALSE(opened) << testing::PrintToString(*opened);
}

INSTANTIATE_TEST_SUITE_P(Ciphertexts, DecryptRejectionTest,
                         testing::ValuesIn(rejected_ciphertexts),
                         [](const auto& row) { return std::string(row.param.name); });

class EncryptReplyTest : public testing::TestWithParam<std::size_t> {};

TEST_P(EncryptReplyTest, OpensWithTheClientsKeyAndTheRepliedNonce) {
  const Bytes key = random_bytes(32);
  const Bytes plaintext = random_bytes(GetParam());
  const auto reply = crypto::encrypt_reply(key, plaintext);
  ASSERT_TRUE(reply);
  // GCM keeps the length of the text and the 16-byte tag follows it, so 700 bytes become 716.
  EXPECT_EQ(reply->ciphertext_and_tag.size(), plaintext.size() + 16);
  const auto opened = client::gcm_open(key, reply->nonce, reply->ciphertext_and_tag);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, plaintext);
}

INSTANTIATE_TEST_SUITE_P(PlaintextLengths, EncryptReplyTest, testing::ValuesIn(plaintext_lengths));

TEST(EncryptReply, DrawsAFreshNonceForEveryReply) {
  const Bytes key = random_bytes(32);
  const Bytes plaintext = {'s', 'a', 'm', 'e'};
  const auto first = crypto::encrypt_reply(key, plaintext);
  const auto second = crypto::encrypt_reply(key, plaintext);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->nonce, second->nonce);
  // Under one key and one nonce, equal texts would encrypt to equal bytes, so different output
  // confirms that the new nonce was really used.
  EXPECT_NE(first->ciphertext_and_tag, second->ciphertext_and_tag);
}

TEST(EncryptReply, RefusesAKeyThatIsNot32Bytes) {
  const auto reply = crypto::encrypt_reply(random_bytes(16), random_bytes(5));
  ASSERT_FALSE(reply);
  // A wrong key size is reported as internal, apart from too_long, which the limits test below
  // expects for oversized text.
  EXPECT_EQ(reply.error(), crypto::Failure::internal);
}

// Inputs one byte beyond the GCM limits, in address space that faults on any read: both refusals
// have to come before a single byte is touched.
TEST(GcmLimits, AreCheckedBeforeTheInputIsRead) {
  // GCM allows 2^32 - 2 blocks of 16 bytes for one nonce, which is 2^36 - 32 bytes.
  constexpr std::size_t plaintext_limit = (std::size_t{1} << 36) - 32;
  // As ciphertext, the whole region is the longest allowed text, its 16-byte tag and one byte too
  // many. The plaintext case below uses a shorter part of the same region.
  constexpr std::size_t region_size = plaintext_limit + 16 + 1;
  // PROT_NONE makes any access fault, and with MAP_NORESERVE the mapping takes up address space
  // but no real memory. Where even that is refused, the test is skipped and does not fail.
  void* const region =
      mmap(nullptr, region_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot reserve 64 GiB of address space";
  // Unmaps the region on every way out, including an early return from a failed assertion. The
  // lambda needs no capture because region_size is a constant.
  const std::unique_ptr<void, decltype([](void* p) { munmap(p, region_size); })> unmap(region);
  const std::span<const std::uint8_t> unreadable(static_cast<const std::uint8_t*>(region),
                                                 region_size);

  const auto reply = crypto::encrypt_reply(random_bytes(32), unreadable.first(plaintext_limit + 1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), crypto::Failure::too_long);
  EXPECT_FALSE(crypto::decrypt_message(random_bytes(32), random_bytes(12), unreadable));
}

}  // namespace
