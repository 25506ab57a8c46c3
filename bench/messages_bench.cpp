// Decoding a full-size EncryptedMessage and rendering the server's hello answer, the two JSON
// steps on every conversation's path.

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "protocol/messages.hpp"

namespace {

protocol::Bytes random_bytes(std::mt19937& generator, std::size_t count) {
  std::uniform_int_distribution<int> byte(0, 255);
  protocol::Bytes bytes(count);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(byte(generator));
  return bytes;
}

// A compact EncryptedMessage as large as one read allows: a 2048-bit wrapped key, a 12-byte
// nonce and as much ciphertext as fits in 4096 bytes.
std::string full_encrypted_message() {
  std::mt19937 generator(2222);
  protocol::EncryptedMessage message{random_bytes(generator, 256), random_bytes(generator, 12),
                                     {}};
  std::string rendered = protocol::render_encrypted(message);
  for (;;) {
    message.ciphertext.push_back(static_cast<std::uint8_t>(generator()));
    std::string longer = protocol::render_encrypted(message);
    if (longer.size() > 4096) return rendered;
    rendered = std::move(longer);
  }
}

protocol::HelloMessage server_hello() {
  std::mt19937 generator(2222);
  protocol::HelloMessage hello;
  hello.signed_message = random_bytes(generator, 256);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (int line = 0; line < 6; ++line) pem += std::string(64, 'M') + "\n";
  pem += "QwIDAQAB\n-----END PUBLIC KEY-----\n";
  hello.pub_key = pem;  // 451 bytes, the size of a 2048-bit key's PEM text
  const protocol::Bytes nonce = random_bytes(generator, hello.nonce.size());
  std::copy(nonce.begin(), nonce.end(), hello.nonce.begin());
  return hello;
}

void decode_full_encrypted_message(benchmark::State& state) {
  const std::string message = full_encrypted_message();
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  for (auto _ : state) {
    auto decoded = protocol::decode_encrypted(bytes);
    if (!decoded) state.SkipWithError(decoded.error().display().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  state.counters["message_bytes"] = static_cast<double>(message.size());
}
BENCHMARK(decode_full_encrypted_message);

void render_hello_answer(benchmark::State& state) {
  const protocol::HelloMessage hello = server_hello();
  if (hello.pub_key.size() != 451) state.SkipWithError("the PEM text is not 451 bytes");
  for (auto _ : state) {
    std::string rendered = protocol::render_hello(hello);
    benchmark::DoNotOptimize(rendered);
  }
}
BENCHMARK(render_hello_answer);

}  // namespace
