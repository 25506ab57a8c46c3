/*
 * Checks the keyed hash, the set of byte strings that detects repeats, and the drawing of hash
 * keys. The hash is held to fixed vectors, the set to comparison by content and length, and the
 * keys to being distinct within and across threads.
 */
#include "connection/seen_set.hpp"

#include <array>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace connection {
namespace {

TEST(SipHash, MatchesTheReferenceVectors) {
  const std::array<std::uint64_t, 2> key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<std::uint8_t> message(15);
  std::iota(message.begin(), message.end(), std::uint8_t{0});
  EXPECT_EQ(siphash24(key, {}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(key, message), 0xa129ca6149be45e5ULL);
}

TEST(SeenSet, ComparesByTheFullBytes) {
  SeenSet seen;
  const std::vector<std::uint8_t> value(32, 7);
  std::vector<std::uint8_t> last_byte_differs = value;
  last_byte_differs.back() = 8;
  EXPECT_TRUE(seen.insert(value));
  EXPECT_FALSE(seen.insert(value));
  EXPECT_TRUE(seen.insert(last_byte_differs));
  // A prefix of a stored value counts as new, which makes three entries with the two 32-byte
  // values.
  EXPECT_TRUE(seen.insert(std::span(value).first(31)));
  EXPECT_EQ(seen.size(), 3u);
}

TEST(SeenSet, EveryDrawnKeyIsNewOnEveryThread) {
  std::set<std::array<std::uint64_t, 2>> keys;
  const auto draw_some = [&keys] {
    for (int i = 0; i < 1000; ++i) keys.insert(draw_hash_key());
  };
  draw_some();
  // The immediate join also keeps the two runs from overlapping, since the set has no lock.
  std::thread(draw_some).join();  // a thread of its own must not repeat this one's keys
  // One repeated key among the 2 x 1000 draws would leave the set smaller than 2000.
  EXPECT_EQ(keys.size(), 2000u);
  for (const auto& key : keys) EXPECT_NE(key[0], key[1]);
}

}  // namespace
}  // namespace connection
