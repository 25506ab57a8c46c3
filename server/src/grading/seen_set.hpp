#pragma once
// A set of byte strings hashed with SipHash-2-4 under a key of its own, drawn when the set is
// made, so that no client can choose values that collide.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

namespace grading {

class SeenSet {
 public:
  // Draws the set's hash key with draw_hash_key.
  SeenSet();

  // insert adds a copy of value; true when it was not in the set before.
  bool insert(std::span<const std::uint8_t> value);

  std::size_t size() const { return values_.size(); }

 private:
  struct KeyedHash {
    std::array<std::uint64_t, 2> key;
    std::size_t operator()(const std::string& value) const noexcept;
  };

  std::unordered_set<std::string, KeyedHash> values_;
};

// draw_hash_key gives a new secret key for a set's hash: a different one at every call, from a
// generator per thread seeded from the operating-system random source on the thread's first call;
// throws connection::TaskAbort when that source fails.
std::array<std::uint64_t, 2> draw_hash_key();

// siphash24 is SipHash-2-4 of data under the 128-bit key (k0, k1).
std::uint64_t siphash24(std::array<std::uint64_t, 2> key, std::span<const std::uint8_t> data);

}  // namespace grading
