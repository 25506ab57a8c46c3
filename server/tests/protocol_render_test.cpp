/*
 * Pins the exact JSON that the render functions write for the three message kinds, then decodes
 * most of it again and compares the result with the original. The literal texts catch a change in
 * field order, spacing or escaping, while the round trips catch a renderer and a decoder that no
 * longer agree.
 */
#include "protocol/messages.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using protocol::Bytes;

// The span borrows the text, so the string behind it must outlive the decoding.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
// end.
Bytes every_byte_value() {
  Bytes bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Gives the shape of a PEM key: six lines of 64 equal letters, A to F, then a short last line. Its
// line feeds have to be escaped and restored in a round trip.
std::string pem_text() {
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (char line = 'A'; line < 'G'; ++line) pem += std::string(64, line) + "\n";
  pem += "IDAQAB\n-----END PUBLIC KEY-----\n";
  return pem;
}

// Fills each field with differing values, so lost or reordered bytes break the comparison: the
// signature runs from 255 down to 0, and the nonce steps by 7, reaching 217 at index 31.
protocol::HelloMessage server_hello() {
  protocol::HelloMessage hello;
  for (int i = 0; i < 256; ++i) hello.signed_message.push_back(static_cast<std::uint8_t>(255 - i));
  hello.pub_key = pem_text();
  for (std::size_t i = 0; i < hello.nonce.size(); ++i) {
    hello.nonce[i] = static_cast<std::uint8_t>(i * 7);
  }
  return hello;
}

TEST(RenderHello, IsCompactInFieldOrder) {
  protocol::HelloMessage hello;
  // Covers both ends of the one-, two- and three-digit numbers.
  hello.signed_message = {0, 9, 10, 99, 100, 255};
  hello.pub_key = "-----BEGIN\nKEY\n";
  hello.nonce[0] = 1;
  hello.nonce[31] = 200;
  std::string nonce = "[1";
  for (int i = 1; i < 31; ++i) nonce += ",0";
  nonce += ",200]";
  EXPECT_EQ(protocol::render_hello(hello),
            R"({"signed_message":[0,9,10,99,100,255],"pub_key":"-----BEGIN\nKEY\n","nonce":)" +
                nonce + "}");
}

TEST(RenderHello, EscapesOnlyTheQuoteTheBackslashAndControlBytes) {
  protocol::HelloMessage hello;
  // The length is given because the text holds a NUL, at which a plain literal would be cut short.
  hello.pub_key = std::string("\"\\/\b\t\n\f\r\x1B\x00\x1F\x7F\xC3\xA9\xF0\x9F\x98\x80 ", 19);
  const std::string rendered = protocol::render_hello(hello);
  EXPECT_EQ(rendered.substr(0, rendered.find(R"(,"nonce")")),
            R"({"signed_message":[],"pub_key":"\"\\/\b\t\n\f\r\u001b\u0000\u001f)"
            "\x7F\xC3\xA9\xF0\x9F\x98\x80 \"");
}

TEST(RenderHello, ReadsBackAsTheSameMessageWithoutWhitespace) {
  const protocol::HelloMessage hello = server_hello();
  const std::string rendered = protocol::render_hello(hello);
  const auto decoded = protocol::decode_hello(as_bytes(rendered));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, hello);
  EXPECT_EQ(rendered.back(), '}');
  // The only spaces are those of the PEM text's armour lines, inside the string.
  const std::size_t key_start = rendered.find(R"("pub_key":")") + 11;
  // A quote inside the key would be escaped, so this pattern can only match where the string
  // really ends.
  const std::size_t key_end = rendered.find(R"(","nonce":[)");
  // The length erased below is an unsigned difference, which would wrap if the end came first.
  ASSERT_LT(key_start, key_end);
  std::string outside_strings = rendered;
  outside_strings.erase(key_start, key_end - key_start);
  EXPECT_EQ(outside_strings.find_first_of(" \n\r\t"), std::string::npos) << outside_strings;
}

TEST(RenderReply, IsCompactInFieldOrderAndReadsBack) {
  const protocol::EncryptedReply reply{{0, 1, 255}, {12, 34}};
  const std::string rendered = protocol::render_reply(reply);
  EXPECT_EQ(rendered, R"({"encrypted_message":[0,1,255],"nonce_bytes":[12,34]})");
  const auto decoded = protocol::decode_reply(as_bytes(rendered));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, reply);
}

TEST(RenderEncrypted, WritesEveryByteValueAndReadsBack) {
  // The empty nonce must give [] and the single byte [7], the two cases in which no comma is
  // written.
  const protocol::EncryptedMessage message{every_byte_value(), {}, {7}};
  std::string all_values = "[0";
  for (int value = 1; value < 256; ++value) all_values += "," + std::to_string(value);
  all_values += "]";
  const std::string rendered = protocol::render_encrypted(message);
  EXPECT_EQ(rendered,
            R"({"encrypted_key":)" + all_values + R"(,"nonce_bytes":[],"ciphertext":[7]})");
  const auto decoded = protocol::decode_encrypted(as_bytes(rendered));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, message);
}

}  // namespace
