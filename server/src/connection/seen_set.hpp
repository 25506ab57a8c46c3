#pragma once
// A set of byte strings hashed with SipHash-2-4 under a key of its own, derived from a secret when
// the set is made, so that no client can choose values that collide.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

namespace connection {

class SeenSet {
 public:
  // insert adds a copy of value; true when it was not in the set before. The first insertion
  // takes the set's hash key from draw_hash_key.
  bool insert(std::span<const std::uint8_t> value);

  std::size_t size() const { return values_ ? values_->size() : 0; }

 private:
  struct KeyedHash {
    std::array<std::uint64_t, 2> key;
    std::size_t operator()(const std::string& value) const noexcept;
  };

  // Made, with its key, at the first insertion: most connections never insert, every idle one
  // holds two sets, and the key's counter is shared by every thread.
  std::unique_ptr<std::unordered_set<std::string, KeyedHash>> values_;
};

// seed_hash_keys sets the secret from which draw_hash_key derives every key. Called once at
// start-up with random bytes, before any connection exists; until then the secret is all zeros.
void seed_hash_keys(std::span<const std::uint8_t, 16> secret);

// draw_hash_key gives a new key for a set's hash, a different one at every call on any thread:
// SipHash under the secret of seed_hash_keys over a counter of the process. It cannot fail, so
// making a set cannot either.
std::array<std::uint64_t, 2> draw_hash_key() noexcept;

// siphash24 is SipHash-2-4 of data under the 128-bit key (k0, k1).
std::uint64_t siphash24(std::array<std::uint64_t, 2> key, std::span<const std::uint8_t> data);

}  // namespace connection
