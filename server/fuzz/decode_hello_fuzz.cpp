// Any bytes given to decode_hello give a message or a well-placed failure, never a crash; a
// decoded hello renders and decodes back to itself, with a pub_key that is UTF-8.

#include "invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto decoded = protocol::decode_hello(bytes);
  if (decoded) {
    fuzz::require(protocol::is_valid_utf8(fuzz::as_bytes(decoded->pub_key)),
                  "a decoded pub_key is UTF-8");
    fuzz::require_round_trip(*decoded, bytes, protocol::decode_hello, protocol::render_hello);
  } else {
    fuzz::require_well_placed(decoded.error(), bytes);
  }
  fuzz::require_one_line_quotes(bytes);
  return 0;
}
