#pragma once
// The position of the decoder in the bytes of one message. The cursor alone owns the offset; it
// never reads outside the bytes, and it records the failure of the message when one is made.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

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
  void advance(std::size_t count) { offset_ += count; }
  // rest: the bytes from the cursor to the end, for looking ahead without moving.
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(offset_); }

  // The four whitespace bytes of JSON, and no others.
  void skip_whitespace() {
    while (!at_end()) {
      const std::uint8_t byte = bytes_[offset_];
      if (byte > ' ' || (byte != ' ' && byte != '\n' && byte != '\r' && byte != '\t')) return;
      ++offset_;
    }
  }

  // The bytes from start up to the cursor.
  std::span<const std::uint8_t> since(std::size_t start) const {
    return bytes_.subspan(start, offset_ - start);
  }

  // fail records a failure, the first and only one of a message, and gives FailureRecorded.
  std::unexpected<FailureRecorded> fail(Failure failure) {
    failure_ = std::move(failure);
    return std::unexpected(FailureRecorded{});
  }

  // fail_here: a failure at the cursor, for what is found just before it (a value read to its
  // end, a byte already consumed) or because the bytes ended.
  std::unexpected<FailureRecorded> fail_here(FailureKind kind) { return fail({kind, offset_}); }

  // fail_at_byte: a failure at the byte under the cursor, or on_end when the bytes have ended.
  std::unexpected<FailureRecorded> fail_at_byte(FailureKind kind, FailureKind on_end) {
    if (at_end()) return fail_here(on_end);
    return fail({kind, offset_ + 1});
  }

  // failure: the failure recorded by fail.
  const Failure& failure() const { return failure_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  Failure failure_{FailureKind::eof_while_parsing_value, 0};
};

}  // namespace protocol::json
