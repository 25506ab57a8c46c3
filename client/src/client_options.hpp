#pragma once
// The reference client's command line: where the server is, what to send, and which mistakes to
// make on purpose.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// Each mistake is one a student's client makes; together they show what each rubric item checks.
struct Mistakes {
  bool reuse_key = false;    // every message wraps the AES key of the first one
  bool reuse_nonce = false;  // every message uses the GCM nonce of the first one
  bool pkcs1_wrapping = false;
  bool oaep_sha1_wrapping = false;
  bool short_key = false;    // a 16-byte AES-128 key
  bool long_nonce = false;   // a 16-byte GCM nonce
  bool tampered_tag = false; // one bit of each tag flipped

  bool any() const;
};

struct ClientOptions {
  std::string address = "127.0.0.1:2222";
  std::vector<std::string> texts;  // given on the command line
  bool texts_from_stdin = false;
  std::size_t count = 2;           // messages to make up when no text is given
  Mistakes mistakes;
  bool help = false;
};

inline constexpr int usage_exit_status = 2;

// client_usage_text is the text of client --help, ending with a line feed.
std::string_view client_usage_text();

// parse_client_options reads the arguments after the program name. Fails with a one-line text
// (without line feed) naming the argument that is wrong.
std::expected<ClientOptions, std::string> parse_client_options(std::span<const std::string_view> arguments);

// mistake_descriptions: one line per mistake chosen, each saying what the client does on purpose.
std::vector<std::string> mistake_descriptions(const Mistakes& mistakes);

}  // namespace client
