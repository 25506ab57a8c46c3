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

namespace {

using Bytes = std::vector<std::uint8_t>;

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
// padding, on a context prepared once.
crypto::PkeyCtxPtr raw_context(EVP_PKEY& key, int (*init)(EVP_PKEY_CTX*)) {
  crypto::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
  if (!context || init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) <= 0) {
    fail("could not prepare a raw RSA context");
  }
  return context;
}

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

// Runs operation and bare in pairs, timing each, so that a change in the machine's load or clock
// touches both alike. Which one goes first is drawn at random: OpenSSL renews its blinding values
// every 32 private-key operations, and a fixed order would charge that renewal to one side only.
// Counters: the average time of each in microseconds, and rate_ratio, the operation's rate as a
// fraction of the bare operation's.
template <typename Operation, typename Bare>
void run_against_bare(benchmark::State& state, Operation operation, Bare bare) {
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
  const auto context = raw_context(*shared_keys().private_key, EVP_PKEY_decrypt_init);
  const Bytes value = value_below_modulus();
  Bytes out(value.size());
  const Bytes wrapped = oaep_wrapping(os_random(32));
  run_against_bare(
      state,
      [&] {
        auto key = crypto::unwrap_aes_key(shared_keys(), wrapped);
        if (!key) fail("unwrapping failed");
        benchmark::DoNotOptimize(key->data());
      },
      [&] {
        std::size_t out_size = out.size();
        if (EVP_PKEY_decrypt(context.get(), out.data(), &out_size, value.data(), value.size()) <=
            0) {
          fail("raw decryption failed");
        }
        benchmark::DoNotOptimize(out.data());
      });
}

void BM_sign_nonce_against_bare_sign(benchmark::State& state) {
  const auto context = raw_context(*shared_keys().signing_key, EVP_PKEY_sign_init);
  const Bytes value = value_below_modulus();
  Bytes out(value.size());
  std::array<std::uint8_t, 32> nonce{};
  if (!crypto::fill_from_os_random(nonce)) fail("the random source failed");
  run_against_bare(
      state,
      [&] {
        auto signature = crypto::sign_nonce(shared_keys(), nonce);
        if (!signature) fail("signing failed");
        benchmark::DoNotOptimize(signature->data());
      },
      [&] {
        std::size_t out_size = out.size();
        if (EVP_PKEY_sign(context.get(), out.data(), &out_size, value.data(), value.size()) <= 0) {
          fail("raw signing failed");
        }
        benchmark::DoNotOptimize(out.data());
      });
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
