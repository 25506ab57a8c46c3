#pragma once

#include <cstdint>

#include "connection/seen_set.hpp"

namespace connection {

// ClientProgress records what one client achieved; the connection handler fills it, the report
// turns it into the score.
struct ClientProgress {
  // The AES key and the nonce of every message that decrypted correctly.
  SeenSet seen_keys;
  SeenSet seen_nonces;
  // The number of the last message that decrypted correctly.
  std::uint64_t message_count = 0;
  bool hello_valid = false;
  bool message_valid = false;
  bool key_unwrapped = false;
  bool message_decrypted = false;
  bool reuse_seen = false;
};

}  // namespace connection
