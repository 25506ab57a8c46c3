#pragma once
// The position of the decoder in the bytes of one message. The cursor alone owns the offset; it
// never reads outside the bytes, and it makes the failures that are tied to where it stands.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "protocol/json_failure.hpp"

namespace protocol::json {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return offset_ == bytes_.size(); }
  std::size_t offset() const { return offset_; }

  // peek: the byte under the cursor; only when not at_end().
  std::uint8_t peek() const { return bytes_[offset_]; }
  bool peek_is(std::uint8_t byte) const { return !at_end() && bytes_[offset_] == byte; }
  void advance() { ++offset_; }

  // The four whitespace bytes of JSON, and no others.
  void skip_whitespace() {
    while (!at_end()) {
      const std::uint8_t byte = bytes_[offset_];
      if (byte != ' ' && byte != '\n' && byte != '\r' && byte != '\t') return;
      ++offset_;
    }
  }

  // The bytes from start up to the cursor.
  std::span<const std::uint8_t> since(std::size_t start) const {
    return bytes_.subspan(start, offset_ - start);
  }

  // fail_here: a failure at the cursor, for what is found just before it (a value read to its
  // end, a byte already consumed) or because the bytes ended.
  std::unexpected<DecodeFailure> fail_here(Failure failure) const {
    return std::unexpected(DecodeFailure{failure, offset_});
  }

  // fail_at_byte: a failure at the byte under the cursor, or on_end when the bytes have ended.
  std::unexpected<DecodeFailure> fail_at_byte(Failure failure, Failure on_end) const {
    if (at_end()) return fail_here(on_end);
    return std::unexpected(DecodeFailure{failure, offset_ + 1});
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace protocol::json
