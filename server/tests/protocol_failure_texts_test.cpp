/*
 * Checks the exact wording of the failure texts and the message prefix, one table row per text.
 * The expected strings are written out in full, so a change to any shared part of the wording
 * shows up here as a failed comparison.
 */
#include "protocol/failure_texts.hpp"

#include <gtest/gtest.h>

#include "protocol/text.hpp"

namespace {

using crypto::Failure;

// The RSA texts are tested alone and again as the tail of the longer texts, because unwrapping and
// signing each put their own words before the same reason. The largest prefix number is 2^64 - 1,
// which would come out wrong if the count passed through a signed or narrower type.
TEST(FailureTexts, NameEachKindOfFailureAsTheConversationReportsIt) {
  const struct {
    // Owns its text, so results that are views are copied into a string to share the column.
    std::string actual;
    std::string_view expected;
  } cases[] = {
      {std::string(protocol::rsa_failure_text(Failure::decryption)), "decryption error"},
      {std::string(protocol::rsa_failure_text(Failure::internal)), "internal error"},
      {std::string(protocol::rsa_failure_text(Failure::random_generator)), "rng error"},
      {protocol::unwrap_failure_text(Failure::decryption),
       "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): decryption error"},
      {protocol::unwrap_failure_text(Failure::random_generator),
       "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): rng error"},
      {protocol::unwrap_failure_text(Failure::internal),
       "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): internal error"},
      {protocol::signing_failure_text(Failure::random_generator), "signature operation failed: rng error"},
      {protocol::signing_failure_text(Failure::internal), "signature operation failed: internal error"},
      {std::string(protocol::wrong_key_size_text), "the AES key must be 256 bits"},
      {std::string(protocol::wrong_nonce_size_text), "the nonce must be 96 bits"},
      {std::string(protocol::decrypt_failure_text), "could not decrypt the message with the AES key and nonce"},
      {std::string(protocol::encrypt_failure_text), "could not encrypt the response"},
      {std::string(protocol::os_random_failure_text), "the operating-system random source failed"},
      {protocol::message_prefix(1), "message 1: "},
      {protocol::message_prefix(18446744073709551615u), "message 18446744073709551615: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
