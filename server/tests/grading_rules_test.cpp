/*
 * Runs scripted message sequences through check_reuse and a ProgressRecorder, and compares the
 * connection::ClientProgress they fill in. That object is the shared state: it keeps the keys and
 * nonces seen so far, so the order of messages decides each result. Every scenario and test
 * therefore starts with a fresh one.
 */
#include "grading/rules.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace grading {
namespace {

// Parentheses pick the constructor that repeats fill size times; braces would ask for a list of
// two elements.
std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

TEST(CheckReuse, NamesTheKeyFirstAndAlwaysInsertsBoth) {
  const struct {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> messages;  // key fill, nonce fill
    // One entry for each message, since the loop reads expected[i] without checking its length.
    std::vector<Reuse> expected;
  } cases[] = {
      {"fresh keys and nonces", {{1, 1}, {2, 2}, {3, 3}}, {Reuse::none, Reuse::none, Reuse::none}},
      {"nonce of message 1 again", {{1, 1}, {2, 1}}, {Reuse::none, Reuse::nonce}},
      {"key of message 1 again", {{1, 1}, {1, 2}}, {Reuse::none, Reuse::key}},
      {"both again", {{1, 1}, {1, 1}}, {Reuse::none, Reuse::key}},
      {"key of message 1 in message 3", {{1, 1}, {2, 2}, {1, 3}}, {Reuse::none, Reuse::none, Reuse::key}},
      // The nonce of a message whose key was reused still counts as seen.
      {"nonce first seen beside a reused key", {{1, 1}, {1, 2}, {3, 2}}, {Reuse::none, Reuse::key, Reuse::nonce}},
  };
  for (const auto& scenario : cases) {
    SCOPED_TRACE(scenario.what);
    connection::ClientProgress progress;
    bool any_reuse = false;
    for (std::size_t i = 0; i < scenario.messages.size(); ++i) {
      const auto [key_fill, nonce_fill] = scenario.messages[i];
      const auto key = bytes(32, key_fill);
      const auto nonce = bytes(12, nonce_fill);
      // Compares with the earlier messages and then records this one, so call it once per message.
      const Reuse found = check_reuse(progress, key, nonce);
      EXPECT_EQ(found, scenario.expected[i]) << "message " << i + 1;
      any_reuse = any_reuse || found != Reuse::none;
      // reuse_seen covers the whole sequence, not just the latest message.
      EXPECT_EQ(progress.reuse_seen, any_reuse);
    }
  }
}

TEST(ProgressRecorder, SetsTheMembersAtEachPointWithoutPrintingOutsideGradingMode) {
  connection::ClientProgress progress;
  const std::string address = "127.0.0.1:1";
  ProgressRecorder record(progress, false, address);
  record.hello_decoded();
  EXPECT_TRUE(progress.hello_valid);
  record.message_decoded(1);
  EXPECT_TRUE(progress.message_valid);
  record.key_unwrapped(1);
  EXPECT_TRUE(progress.key_unwrapped);
  EXPECT_FALSE(progress.message_decrypted);
  const std::vector<std::uint8_t> plaintext{'a', 'b', 'c'};
  record.message_decrypted(1, plaintext);
  EXPECT_TRUE(progress.message_decrypted);
  EXPECT_EQ(progress.message_count, 1u);
  record.reuse_checked(1, bytes(32, 1), bytes(12, 1));
  record.message_decrypted(2, plaintext);
  // Key fill 1 comes again with a new nonce, which leaves one distinct key and two nonces.
  record.reuse_checked(2, bytes(32, 1), bytes(12, 2));
  EXPECT_EQ(progress.message_count, 2u);
  EXPECT_TRUE(progress.reuse_seen);
  EXPECT_EQ(progress.seen_keys.size(), 1u);
  EXPECT_EQ(progress.seen_nonces.size(), 2u);
}

}  // namespace
}  // namespace grading
