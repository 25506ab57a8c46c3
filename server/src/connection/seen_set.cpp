/*
 * Remembers byte strings in a hash set whose SipHash-2-4 key is secret, so bucket placement
 * depends on that secret. insert creates the set on first use, with a key that draw_hash_key
 * derives from the process secret and a shared counter. seed_hash_keys must run before that,
 * because hash_secret is read without a lock.
 */
#include "connection/seen_set.hpp"

#include <atomic>
#include <bit>

namespace connection {
namespace {

std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t siphash24(std::array<std::uint64_t, 2> key, std::span<const std::uint8_t> data) {
  SipState state{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                 key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) state.absorb(load_le64(data.data() + i));
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it: for 10 bytes, whole is 8, and bytes 8 and 9 land at shifts 0 and 8.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  }
  state.absorb(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::size_t SeenSet::KeyedHash::operator()(const std::string& value) const noexcept {
  return siphash24(key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

namespace {

// Written once by start-up before the first connection is accepted; only read afterwards.
std::array<std::uint64_t, 2> hash_secret{};
std::atomic<std::uint64_t> keys_drawn{0};

}  // namespace

void seed_hash_keys(std::span<const std::uint8_t, 16> secret) {
  hash_secret = {load_le64(secret.data()), load_le64(secret.data() + 8)};
}

// SipHash is a pseudo-random function: its values over a counter, under a secret drawn once, are
// as unpredictable as fresh random keys, and a new connection costs no system call for them.
std::array<std::uint64_t, 2> draw_hash_key() noexcept {
  // Taking two counts in one step gives each caller its own pair, 0 and 1, then 2 and 3; relaxed
  // order suffices because no other data depends on the counter.
  const std::uint64_t first = keys_drawn.fetch_add(2, std::memory_order_relaxed);
  const auto value_at = [](std::uint64_t count) {
    return siphash24(hash_secret, std::span(reinterpret_cast<const std::uint8_t*>(&count), sizeof count));
  };
  return {value_at(first), value_at(first + 1)};
}

bool SeenSet::insert(std::span<const std::uint8_t> value) {
  if (!values_) {
    values_ = std::make_unique<std::unordered_set<std::string, KeyedHash>>(0, KeyedHash{draw_hash_key()});
  }
  // emplace leaves a value that is already present alone and reports false, which is how a repeat
  // shows.
  return values_->emplace(reinterpret_cast<const char*>(value.data()), value.size()).second;
}

}  // namespace connection
