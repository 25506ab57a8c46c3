// Any bytes given to decode_encrypted (and to decode_reply, which shares its rules) give a
// message or a well-placed failure, never a crash; a decoded message renders and decodes back to
// itself.

#include "invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto decoded = protocol::decode_encrypted(bytes);
  if (decoded) {
    fuzz::require_round_trip(*decoded, bytes, protocol::decode_encrypted,
                             protocol::render_encrypted);
  } else {
    fuzz::require_well_placed(decoded.error(), bytes);
  }
  const auto reply = protocol::decode_reply(bytes);
  if (reply) {
    fuzz::require_round_trip(*reply, bytes, protocol::decode_reply, protocol::render_reply);
  } else {
    fuzz::require_well_placed(reply.error(), bytes);
  }
  return 0;
}
