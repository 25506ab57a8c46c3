#pragma once
// The grading rules: what each step of a conversation records in the client's progress, the
// detection of reused keys and nonces, and the progress lines of grading mode.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "connection/client_progress.hpp"

namespace grading {

enum class Reuse { none, key, nonce };

// check_reuse inserts copies of key and nonce into their sets (both insertions are always made)
// and tells what was there already; the key wins when both were. Sets reuse_seen on a reuse.
Reuse check_reuse(connection::ClientProgress& progress, std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t> nonce);

// ProgressRecorder applies the grading rules at each point of a conversation, and in grading mode
// prints the matching progress line "[{address}] {event}\n". Printing may throw
// connection::TaskAbort when standard output cannot be written.
class ProgressRecorder {
 public:
  ProgressRecorder(connection::ClientProgress& progress, bool grading_mode, const std::string& address)
      : progress_(progress), grading_mode_(grading_mode), address_(address) {}

  const connection::ClientProgress& progress() const { return progress_; }

  void hello_decoded();
  void message_decoded(std::uint64_t number);
  void key_unwrapped(std::uint64_t number);
  void message_decrypted(std::uint64_t number, std::span<const std::uint8_t> plaintext);
  void reuse_checked(std::uint64_t number, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> nonce);

 private:
  void print(std::string_view event) const;

  connection::ClientProgress& progress_;
  bool grading_mode_;
  const std::string& address_;
};

}  // namespace grading
