/*
 * Runs signing, key unwrapping, decryption and reply encryption at once on several threads that
 * share one key object. The main thread first prepares separate inputs for each worker, and the
 * workers then only read them. Results are checked with the client's functions, and wrong rounds
 * are counted in an atomic that is read after the workers have been joined.
 */
#include "crypto/operations.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client_crypto.hpp"
#include "server_keys.hpp"

namespace {

using protocol::Bytes;

// Turns an error into an exception, which ends the test with the error text, so the setup below
// can nest these calls.
Bytes value_or_throw(std::expected<Bytes, std::string> bytes) {
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

// Worker threads share one ServerKeys and run every operation on it at once, as connection tasks
// do; each result is checked by the client's side.
TEST(CryptoConcurrency, OperationsShareOneServerKeysAcrossThreads) {
  const crypto::ServerKeys& keys = testing_support::shared_server_keys();
  auto public_key = client::load_public_key(keys.public_key_pem);
  ASSERT_TRUE(public_key) << public_key.error();

  constexpr int thread_count = 4;
  constexpr int rounds = 6;
  struct Inputs {
    std::array<std::uint8_t, 32> nonce{};
    Bytes aes_key;
    Bytes wrapped_key;
    Bytes message_nonce;
    Bytes plaintext;
    Bytes ciphertext;
  };
  // Sized once and not changed while the workers run, because each worker holds a reference to its
  // element.
  std::vector<Inputs> inputs(thread_count);
  for (auto& in : inputs) {
    std::ranges::copy(value_or_throw(client::random_bytes(32)), in.nonce.begin());
    in.aes_key = value_or_throw(client::random_bytes(32));
    in.wrapped_key = value_or_throw(client::wrap_key(**public_key, in.aes_key));
    in.message_nonce = value_or_throw(client::random_bytes(12));
    in.plaintext = value_or_throw(client::random_bytes(700));
    in.ciphertext = value_or_throw(client::gcm_seal(in.aes_key, in.message_nonce, in.plaintext));
  }

  std::atomic<int> failures = 0;
  {
    // The jthread destructors join at the end of this block, so the count below covers all 4 x 6 =
    // 24 rounds.
    std::vector<std::jthread> workers;
    for (const auto& in : inputs) {
      workers.emplace_back([&keys, &public_key, &failures, &in] {
        for (int round = 0; round < rounds; ++round) {
          const auto signature = crypto::sign_nonce(keys, in.nonce);
          const auto unwrapped = crypto::unwrap_aes_key(keys, in.wrapped_key);
          const auto opened = crypto::decrypt_message(in.aes_key, in.message_nonce, in.ciphertext);
          const auto reply = crypto::encrypt_reply(in.aes_key, in.plaintext);
          // Signatures are salted and replies use a nonce of their own, so those two are checked
          // by verifying and opening them, not against fixed bytes. Each result is tested before
          // it is dereferenced, and the && order must keep that.
          const bool correct =
              signature && client::verify_nonce_signature(**public_key, in.nonce, *signature) &&
              unwrapped && *unwrapped == in.aes_key && opened && *opened == in.plaintext &&
              reply &&
              client::gcm_open(in.aes_key, reply->nonce, reply->ciphertext_and_tag) ==
                  std::expected<Bytes, std::string>(in.plaintext);
          if (!correct) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
