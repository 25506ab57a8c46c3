/*
 * Turns command-line arguments into client options, or into a text saying what is wrong with them.
 * One table ties each deliberate mistake's flag to its field and its description, and parsing, the
 * test for any mistake and the descriptions printed for the user all walk that table. Parsing goes
 * through the arguments once from left to right and checks for conflicting sources of messages
 * only at the end, so the order of options does not matter there.
 */
#include "client_options.hpp"

#include <charconv>

namespace client {
namespace {

// Written by hand, not built from mistake_flags, so a new or changed option has to be edited here
// as well.
constexpr std::string_view usage_text =
    R"(Usage: client [options] [text...]

Talks to the server as a correct client does: sends a hello with a random 32-byte nonce and
checks the server's RSASSA-PSS signature over it with the public key of the answer; then sends
each text as one encrypted message, each under a fresh AES-256 key (wrapped with RSA-OAEP and
SHA-256) and a fresh 12-byte nonce, and decrypts each reply. Exit status 0 when every reply
decrypted to the text sent, 1 when the conversation failed, 2 for a wrong command line.

What to send (without texts: messages numbered 1 to N):
  text...            one message per text (at most 727 bytes each)
  --stdin            one message per line of standard input
  --count N          the number of numbered messages (default 2)

Where:
  --address IP:PORT  the server's IPv4 address and port (default 127.0.0.1:2222)

Mistakes on purpose, to show what each one scores in grading mode (scores for 2 messages):
  --reuse-key        every message reuses the AES key of the first one        (80)
  --reuse-nonce      every message reuses the nonce of the first one          (80)
  --pkcs1            wrap the AES key with RSA PKCS #1 v1.5 instead of OAEP   (40)
  --oaep-sha1        wrap the AES key with RSA-OAEP over SHA-1                (40)
  --short-key        use a 16-byte AES-128 key instead of a 32-byte one       (40)
  --long-nonce       use a 16-byte nonce instead of a 12-byte one             (60)
  --tamper-tag       flip one bit of each message's GCM tag                   (60)
The server refuses a message of the last five kinds by closing the connection; the reason is on
its console. Mistakes can be combined; the first refusal ends the conversation.

  -h, --help         show this text
)";

// The pointer to member lets the same entry set the field while parsing and read it later, without
// a branch for each mistake.
struct Flag {
  std::string_view name;
  bool Mistakes::*member;
  std::string_view description;
};

// A new mistake needs a field in Mistakes and an entry here; the parser, any() and
// mistake_descriptions then pick it up.
constexpr Flag mistake_flags[] = {
    {"--reuse-key", &Mistakes::reuse_key, "every message reuses the AES key of the first one"},
    {"--reuse-nonce", &Mistakes::reuse_nonce, "every message reuses the nonce of the first one"},
    {"--pkcs1", &Mistakes::pkcs1_wrapping,
     "the AES key is wrapped with RSA PKCS #1 v1.5 padding instead of OAEP"},
    {"--oaep-sha1", &Mistakes::oaep_sha1_wrapping,
     "the AES key is wrapped with RSA-OAEP over SHA-1 instead of SHA-256"},
    {"--short-key", &Mistakes::short_key, "a 16-byte AES-128 key instead of a 32-byte one"},
    {"--long-nonce", &Mistakes::long_nonce, "a 16-byte nonce instead of a 12-byte one"},
    {"--tamper-tag", &Mistakes::tampered_tag, "one bit of each GCM tag is flipped"},
};

// Reading into an unsigned type makes from_chars refuse "-1", and a number too large for size_t is
// an error too. The end check refuses "3x". Zero is accepted.
std::expected<std::size_t, std::string> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected("--count takes a number of messages, not \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

bool Mistakes::any() const {
  for (const Flag& flag : mistake_flags) {
    if (this->*flag.member) return true;
  }
  return false;
}

std::string_view client_usage_text() { return usage_text; }

std::expected<ClientOptions, std::string> parse_client_options(
    std::span<const std::string_view> arguments) {
  ClientOptions options;
  bool count_given = false;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Takes the next argument as the value and moves i past it, so the loop does not read it again
    // as an option. The value is taken whatever it looks like: "--count --stdin" fails as a bad
    // number.
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 == arguments.size()) {
        return std::unexpected(std::string(argument) + " needs a value");
      }
      return arguments[++i];
    };
    // A lone "-" and an empty argument count as texts. After "--" everything does, so "-- --stdin"
    // sends the text "--stdin".
    if (options_ended || !argument.starts_with("-") || argument == "-") {
      options.texts.emplace_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "-h" || argument == "--help") {
      // Parsing goes on after the help flag, so a mistake in a later argument is still reported as
      // an error.
      options.help = true;
    } else if (argument == "--stdin") {
      options.texts_from_stdin = true;
    } else if (argument == "--address") {
      const auto address = value();
      if (!address) return std::unexpected(address.error());
      // Kept as text; its form is not checked during parsing.
      options.address = std::string(*address);
    } else if (argument == "--count") {
      const auto text = value();
      if (!text) return std::unexpected(text.error());
      const auto count = parse_count(*text);
      if (!count) return std::unexpected(count.error());
      options.count = *count;
      // Remembers that the option was given, since the number alone cannot show it: a count equal
      // to the default must still conflict with texts.
      count_given = true;
    } else {
      bool known = false;
      for (const Flag& flag : mistake_flags) {
        if (argument == flag.name) {
          options.mistakes.*flag.member = true;
          known = true;
        }
      }
      if (!known) return std::unexpected("unknown option " + std::string(argument));
    }
  }
  // Counts the kinds of source, not the texts: "a b" gives 1 and passes, "a --stdin" gives 2 and
  // is refused. Zero passes too and leaves the defaults in force.
  const int sources = int{!options.texts.empty()} + int{options.texts_from_stdin} + int{count_given};
  if (sources > 1) {
    return std::unexpected("give texts, --stdin or --count, only one of them");
  }
  return options;
}

// The lines follow the order of the table, not of the command line, and a flag given twice yields
// one line.
std::vector<std::string> mistake_descriptions(const Mistakes& mistakes) {
  std::vector<std::string> lines;
  for (const Flag& flag : mistake_flags) {
    if (mistakes.*flag.member) {
      lines.push_back("On purpose (" + std::string(flag.name) + "): " + std::string(flag.description));
    }
  }
  return lines;
}

}  // namespace client
