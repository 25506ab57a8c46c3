// The cryptographic operations of a conversation. The two RSA operations run beside the bare
// OpenSSL private-key operation on the same key: the work around it must stay within a few percent.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <openssl/rsa.h>

#include "crypto/operations.hpp"
#include "protocol/wire_types.hpp"

namespace {

using protocol::Bytes;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "crypto_bench: %s\n", what);
  std::abort();
}

const crypto::ServerKeys& shared_keys() {
  static const crypto::ServerKeys keys = [] {
    auto generated = crypto::generate_server_keys();
    if (!generated) fail("key generation failed");
    return std::move(*generated);
  }();
  return keys;
}

Bytes os_random(std::size_t count) {
  Bytes bytes(count);
  if (!crypto::fill_from_os_random(bytes)) fail("the random source failed");
  return bytes;
}

// A random number below n: n has its top bit set, so a clear first byte is enough.
Bytes value_below_modulus() {
  Bytes value = os_random(256);
  value[0] = 0;
  return value;
}

// The bare operation: RSADP or RSASP1 alone (CRT, blinding and OpenSSL's check with e), without
// padding, on a context prepared once, applied to a random value below the modulus.
class BareOperation {
 public:
  using Raw = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);

  BareOperation(EVP_PKEY& key, int (*init)(EVP_PKEY_CTX*), Raw raw)
      : context_(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr)), raw_(raw),
        value_(value_below_modulus()), out_(value_.size()) {
    if (!context_ || init(context_.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context_.get(), RSA_NO_PADDING) <= 0) {
      fail("could not prepare a raw RSA context");
    }
  }

  void operator()() {
    std::size_t out_size = out_.size();
    if (raw_(context_.get(), out_.data(), &out_size, value_.data(), value_.size()) <= 0) {
      fail("the bare RSA operation failed");
    }
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  crypto::PkeyCtxPtr context_;
  Raw raw_;
  Bytes value_;
  Bytes out_;
};

Bytes oaep_wrapping(std::span<const std::uint8_t> aes_key) {
  const crypto::PkeyCtxPtr context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, shared_keys().private_key.get(), nullptr));
  Bytes wrapped(256);
  std::size_t wrapped_size = wrapped.size();
  if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_encrypt(context.get(), wrapped.data(), &wrapped_size, aes_key.data(),
                       aes_key.size()) <= 0) {
    fail("OAEP wrapping failed");
  }
  wrapped.resize(wrapped_size);
  return wrapped;
}

// Runs server_operation and bare in pairs, timing each, so that a change in the machine's load or
// clock touches both alike. Which one goes first is drawn at random: OpenSSL renews its blinding
// values every 32 private-key operations, and a fixed order would charge that renewal to one side
// only. server_operation gives a result that must be a success; failing says what failed when not.
// Counters: the average time of each in microseconds, and rate_ratio, the operation's rate as a
// fraction of the bare operation's.
template <typename Operation>
void run_against_bare(benchmark::State& state, const char* failing, Operation server_operation,
                      BareOperation bare) {
  const auto operation = [&] {
    auto result = server_operation();
    if (!result) fail(failing);
    benchmark::DoNotOptimize(result->data());
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration operation_time{};
  Clock::duration bare_time{};
  std::mt19937 order(20240601);
  for (auto _ : state) {
    const bool bare_first = (order() & 1) != 0;
    const auto start = Clock::now();
    bare_first ? bare() : operation();
    const auto middle = Clock::now();
    bare_first ? operation() : bare();
    const auto end = Clock::now();
    (bare_first ? bare_time : operation_time) += middle - start;
    (bare_first ? operation_time : bare_time) += end - middle;
  }
  const auto microseconds = [](Clock::duration time) {
    return std::chrono::duration<double, std::micro>(time).count();
  };
  state.counters["operation_us"] =
      benchmark::Counter(microseconds(operation_time), benchmark::Counter::kAvgIterations);
  state.counters["bare_us"] =
      benchmark::Counter(microseconds(bare_time), benchmark::Counter::kAvgIterations);
  state.counters["rate_ratio"] = microseconds(bare_time) / microseconds(operation_time);
}

void BM_unwrap_aes_key_against_bare_decrypt(benchmark::State& state) {
  const Bytes wrapped = oaep_wrapping(os_random(32));
  run_against_bare(state, "unwrapping failed", [&] { return crypto::unwrap_aes_key(shared_keys(), wrapped); },
                   BareOperation(*shared_keys().private_key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt));
}

void BM_sign_nonce_against_bare_sign(benchmark::State& state) {
  std::array<std::uint8_t, 32> nonce{};
  if (!crypto::fill_from_os_random(nonce)) fail("the random source failed");
  run_against_bare(state, "signing failed", [&] { return crypto::sign_nonce(shared_keys(), nonce); },
                   BareOperation(*shared_keys().signing_key, EVP_PKEY_sign_init, EVP_PKEY_sign));
}

// Both RSA operations of a conversation on every thread at once, all on the one ServerKeys, as the
// server's workers run them. With a CPU for each thread the time per operation (real time, per
// thread) must stay that of one thread: anything the threads share and wait for shows up here.
void BM_rsa_operations_on_threads(benchmark::State& state) {
  const Bytes wrapped = oaep_wrapping(os_random(32));
  std::array<std::uint8_t, 32> nonce{};
  if (!crypto::fill_from_os_random(nonce)) fail("the random source failed");
  for (auto _ : state) {
    auto signature = crypto::sign_nonce(shared_keys(), nonce);
    auto key = crypto::unwrap_aes_key(shared_keys(), wrapped);
    if (!signature || !key) fail("an operation failed");
    benchmark::DoNotOptimize(signature->data());
    benchmark::DoNotOptimize(key->data());
  }
  state.SetItemsProcessed(2 * state.iterations());
}

void BM_decrypt_message(benchmark::State& state) {
  const Bytes key = os_random(32);
  const auto sealed =
      crypto::encrypt_reply(key, os_random(static_cast<std::size_t>(state.range(0))));
  if (!sealed) fail("encryption failed");
  for (auto _ : state) {
    auto plaintext = crypto::decrypt_message(key, sealed->nonce, sealed->ciphertext_and_tag);
    if (!plaintext) fail("decryption failed");
    benchmark::DoNotOptimize(plaintext->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_encrypt_reply(benchmark::State& state) {
  const Bytes key = os_random(32);
  const Bytes plaintext = os_random(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto reply = crypto::encrypt_reply(key, plaintext);
    if (!reply) fail("encryption failed");
    benchmark::DoNotOptimize(reply->ciphertext_and_tag.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_unwrap_aes_key_against_bare_decrypt);
BENCHMARK(BM_sign_nonce_against_bare_sign);
BENCHMARK(BM_rsa_operations_on_threads)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_decrypt_message)->Arg(700);
BENCHMARK(BM_encrypt_reply)->Arg(700);
