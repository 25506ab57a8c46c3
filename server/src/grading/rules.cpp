/*
 * Records how far a client has got and, in grading mode, prints a line for each step. Every step
 * updates the shared progress first and prints afterwards, so the record stands even when printing
 * throws, and it is kept the same way with grading mode off.
 */
#include "grading/rules.hpp"

#include "connection/console.hpp"
#include "protocol/text.hpp"

namespace grading {

using protocol::message_prefix;

Reuse check_reuse(connection::ClientProgress& progress, std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t> nonce) {
  // Both results are stored before being combined: joining the calls with && would skip the nonce
  // whenever the key was a repeat, and a later reuse of that nonce would go unnoticed.
  const bool key_is_new = progress.seen_keys.insert(key);
  const bool nonce_is_new = progress.seen_nonces.insert(nonce);
  if (key_is_new && nonce_is_new) return Reuse::none;
  progress.reuse_seen = true;
  // At least one value is a repeat here, so a new key means it was the nonce.
  return key_is_new ? Reuse::nonce : Reuse::key;
}

void ProgressRecorder::print(std::string_view event) const {
  if (!grading_mode_) return;
  std::string line;
  // The 4 covers the two brackets, the space and the line feed.
  line.reserve(address_.size() + event.size() + 4);
  line += '[';
  line += address_;
  line += "] ";
  line += event;
  line += '\n';
  connection::print_line(connection::ConsoleStream::out, line);
}

void ProgressRecorder::hello_decoded() {
  progress_.hello_valid = true;
  print("valid Hello Message");
}

void ProgressRecorder::message_decoded(std::uint64_t number) {
  progress_.message_valid = true;
  print(message_prefix(number) + "valid Encrypted Message");
}

void ProgressRecorder::key_unwrapped(std::uint64_t number) {
  progress_.key_unwrapped = true;
  print(message_prefix(number) + "symmetric key decrypted with the server's private key");
}

void ProgressRecorder::message_decrypted(std::uint64_t number,
                                         std::span<const std::uint8_t> plaintext) {
  progress_.message_decrypted = true;
  progress_.message_count = number;
  // print tests the mode as well, but testing it here spares decoding and quoting a whole message
  // that would not be shown.
  if (grading_mode_) {
    print(message_prefix(number) + "decrypted to " +
          protocol::quote_text(protocol::decode_utf8_lossy(plaintext)));
  }
}

void ProgressRecorder::reuse_checked(std::uint64_t number, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> nonce) {
  switch (check_reuse(progress_, key, nonce)) {
    case Reuse::none: return;
    case Reuse::key: return print(message_prefix(number) + "REUSED a key from an earlier message");
    case Reuse::nonce:
      return print(message_prefix(number) + "REUSED a nonce from an earlier message");
  }
}

}  // namespace grading
