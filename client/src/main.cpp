// The reference client: one conversation with the server, done right or, on request, with the
// mistakes students make, so that an instructor can show what each one scores.

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocking_connection.hpp"
#include "client_crypto.hpp"
#include "client_options.hpp"
#include "protocol/messages.hpp"
#include "protocol/text.hpp"

namespace {

using client::Bytes;
using client::IoFailure;

// Exit status when the conversation itself fails; a bad option, address or text ends with
// usage_exit_status (2) instead, so a script can tell the two apart.
constexpr int failure_exit_status = 1;
// Given to the connection when it opens and also printed by io_failure_text, so the number of
// seconds reported stays the one waited for.
constexpr auto answer_timeout = std::chrono::seconds(30);
// With a 2048-bit server key, a compact EncryptedMessage of at most this much plaintext always
// fits the 4096 bytes that the server reads as one message, whatever the byte values.
constexpr std::size_t longest_text = 727;
// More than any answer of the server; a peer that sends more is not the server.
constexpr std::size_t longest_answer = 65536;

// An error of the conversation, kept apart from plain strings because render_message also succeeds
// with a std::string. main prints the text after "client: " and adds the line feed, so the text
// carries neither.
struct Failed {
  std::string text;
};

// Flushes at once: the next step may block on the server, and piped output would otherwise hold
// the line back.
void print(const std::string& line) { std::cout << line << '\n' << std::flush; }

// Text from the command line or the server may not be valid UTF-8, so it is decoded first and
// quoted after; the quoting then works on repaired text.
std::string shown(std::string_view text) {
  return protocol::quote_text(protocol::decode_utf8_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::string shown(const Bytes& bytes) { return protocol::quote_text(protocol::decode_utf8_lossy(bytes)); }

// The server never sends an error: closing the connection is how it refuses what it was sent.
std::string rejection_hint(const client::BlockingConnection& connection) {
  return "it refused what it was sent (the server's console tells why, on the line that begins "
         "with [" +
         connection.local_address() + "])";
}

// Serves failed sends as well as failed receives: a server that refuses a message may close while
// the client is still writing. An orderly end and a reset mean the same here, so both give the
// rejection hint.
std::string io_failure_text(const IoFailure& failure, const client::BlockingConnection& connection,
                            const std::string& what) {
  switch (failure.kind) {
    case IoFailure::Kind::ended:
    case IoFailure::Kind::reset:
      return "the server closed the connection instead of answering " + what + ": " +
             rejection_hint(connection);
    case IoFailure::Kind::timed_out:
      return "no answer to " + what + " within " + std::to_string(answer_timeout.count()) +
             " seconds";
    case IoFailure::Kind::error:
      break;
  }
  return "the connection failed while waiting for the answer to " + what + ": " + failure.text;
}

// Reads until the bytes received decode as one whole answer. A decoder stops with an "EOF while
// parsing" text exactly when the bytes end too early, which tells a partial answer from a wrong one.
template <typename Decode>
auto receive_answer(client::BlockingConnection& connection, const std::string& what, Decode decode)
    -> std::expected<typename decltype(decode(std::span<const std::uint8_t>()))::value_type, Failed> {
  // Keeps what has come in across rounds, and each round decodes from the first byte again. An
  // answer that arrives in two pieces fails once with "EOF while parsing" and decodes on the
  // second round.
  std::string received;
  for (;;) {
    if (auto got = connection.receive_some(received); !got) {
      return std::unexpected(Failed{io_failure_text(got.error(), connection, what)});
    }
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
    auto decoded = decode(bytes);
    if (decoded) return std::move(*decoded);
    // Only an incomplete answer is worth another read. Another decoding error would not go away
    // with more bytes, and the size limit ends the loop when a peer keeps sending without
    // completing its answer. A whole answer has already returned above, whatever its size.
    if (!decoded.error().text.starts_with("EOF while parsing") || received.size() > longest_answer) {
      return std::unexpected(
          Failed{"the answer to " + what + " is not what the server sends: " + decoded.error().display()});
    }
  }
}

// Lines of standard input follow the texts of the command line. Messages are made up only when
// neither source is in use: an empty standard input gives an empty list, and the conversation then
// ends after the hello.
std::expected<std::vector<std::string>, std::string> texts_to_send(const client::ClientOptions& options) {
  std::vector<std::string> texts = options.texts;
  if (options.texts_from_stdin) {
    for (std::string line; std::getline(std::cin, line);) texts.push_back(line);
  } else if (texts.empty()) {
    for (std::size_t i = 1; i <= options.count; ++i) {
      texts.push_back("Hello from the reference client, message " + std::to_string(i) + " of " +
                      std::to_string(options.count));
    }
  }
  // The limit counts bytes, not characters: 364 letters of two UTF-8 bytes each make 728 bytes,
  // one too many. The position in the error text counts from 1, as the progress lines do.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() > longest_text) {
      return std::unexpected("text " + std::to_string(i + 1) + " is " + std::to_string(texts[i].size()) +
                             " bytes long; at most " + std::to_string(longest_text) +
                             " bytes fit in one message");
    }
  }
  return texts;
}

// Turns the library's plain error string into Failed, so that callers here can pass it on
// unchanged.
std::expected<Bytes, Failed> random_bytes(std::size_t count) {
  auto drawn = client::random_bytes(count);
  if (!drawn) return std::unexpected(Failed{drawn.error()});
  return std::move(*drawn);
}

// The key and nonce of one message: fresh ones, unless a mistake keeps those of the first.
struct MessageSecrets {
  Bytes key;
  Bytes nonce;
};

// first is empty for the first message, so that one draws fresh values even when a reuse mistake
// is chosen. Mistakes combine: with long_nonce and reuse_nonce the first message draws 16 bytes
// and the later ones copy those same 16.
std::expected<MessageSecrets, Failed> secrets_for(const client::Mistakes& mistakes,
                                                  const std::optional<MessageSecrets>& first) {
  auto key = first && mistakes.reuse_key ? first->key : random_bytes(mistakes.short_key ? 16 : 32);
  if (!key) return std::unexpected(key.error());
  auto nonce = first && mistakes.reuse_nonce ? first->nonce : random_bytes(mistakes.long_nonce ? 16 : 12);
  if (!nonce) return std::unexpected(nonce.error());
  return MessageSecrets{std::move(*key), std::move(*nonce)};
}

// One message has one wrapping, so when both wrapping mistakes are chosen PKCS #1 v1.5 wins.
client::KeyWrapping wrapping_for(const client::Mistakes& mistakes) {
  if (mistakes.pkcs1_wrapping) return client::KeyWrapping::pkcs1_v1_5;
  if (mistakes.oaep_sha1_wrapping) return client::KeyWrapping::oaep_sha1;
  return client::KeyWrapping::oaep_sha256;
}

// Wraps the AES key for the server and seals the text under that same key and nonce. The nonce
// travels in the message because the server needs it to decrypt.
std::expected<std::string, Failed> render_message(EVP_PKEY& server_key, const client::Mistakes& mistakes,
                                                  const MessageSecrets& secrets, std::string_view text) {
  const std::span plaintext(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto wrapped = client::wrap_key(server_key, secrets.key, wrapping_for(mistakes));
  if (!wrapped) return std::unexpected(Failed{"could not wrap the AES key: " + wrapped.error()});
  auto sealed = client::gcm_seal_any_size(secrets.key, secrets.nonce, plaintext);
  if (!sealed) return std::unexpected(Failed{"could not encrypt the message: " + sealed.error()});
  // The sealed bytes end with the tag, so the last byte belongs to it even when the text is empty.
  // Flipping the lowest bit, 0x3a to 0x3b for example, leaves the length and the ciphertext
  // unchanged.
  if (mistakes.tampered_tag) sealed->back() ^= 0x01;
  return protocol::render_encrypted({std::move(*wrapped), secrets.nonce, std::move(*sealed)});
}

// Checks the server's answer to the hello and gives its public key.
std::expected<crypto::PkeyPtr, Failed> check_hello_answer(const protocol::HelloMessage& answer,
                                                          const Bytes& nonce) {
  // Compared before the signature so that an answer to some other hello gets its own error text.
  if (!std::ranges::equal(answer.nonce, nonce)) {
    return std::unexpected(Failed{"the server's hello answer carries another nonce than ours"});
  }
  auto key = client::load_public_key(answer.pub_key);
  if (!key) return std::unexpected(Failed{"the server's pub_key is unusable: " + key.error()});
  // Checked over the nonce we drew, with the key just received: it shows that the peer holds the
  // matching private key and signed for this conversation, not an earlier one.
  if (!client::verify_nonce_signature(**key, nonce, answer.signed_message)) {
    return std::unexpected(Failed{
        "the server's signature over our nonce does not verify with the public key it sent: it may "
        "not be the server it claims to be, so nothing is sent to it"});
  }
  return std::move(*key);
}

// Runs in lockstep: hello, checked answer, then one message and its reply at a time. The first
// failure ends the conversation, so later texts are not sent.
std::expected<void, Failed> converse(const client::ClientOptions& options,
                                     const std::vector<std::string>& texts, const sockaddr_in& server) {
  auto opened = client::BlockingConnection::open(server, answer_timeout);
  if (!opened) {
    return std::unexpected(Failed{"could not connect to " + options.address + ": " + opened.error() +
                                  ". Is the server running?"});
  }
  client::BlockingConnection& connection = *opened;
  print("Connected to " + options.address + " from " + connection.local_address());

  auto nonce = random_bytes(32);
  if (!nonce) return std::unexpected(nonce.error());
  protocol::HelloMessage hello;
  // Copies 32 bytes without a bounds check, so the number drawn must not exceed the size of
  // hello.nonce.
  std::ranges::copy(*nonce, hello.nonce.begin());
  if (auto sent = connection.send_all(protocol::render_hello(hello)); !sent) {
    return std::unexpected(Failed{io_failure_text(sent.error(), connection, "the hello")});
  }
  const auto answer = receive_answer(connection, "the hello", protocol::decode_hello);
  if (!answer) return std::unexpected(answer.error());
  const auto server_key = check_hello_answer(*answer, *nonce);
  if (!server_key) return std::unexpected(server_key.error());
  print("Hello answered: the server's signature over our nonce verifies with its public key");

  // Set once, by the first message, and then left alone: the reuse mistakes copy from it, not from
  // the message just before.
  std::optional<MessageSecrets> first;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string what = "message " + std::to_string(i + 1);
    auto secrets = secrets_for(options.mistakes, first);
    if (!secrets) return std::unexpected(secrets.error());
    if (!first) first = *secrets;
    const auto message = render_message(**server_key, options.mistakes, *secrets, texts[i]);
    if (!message) return std::unexpected(message.error());
    if (auto sent = connection.send_all(*message); !sent) {
      return std::unexpected(Failed{io_failure_text(sent.error(), connection, what)});
    }
    const auto reply = receive_answer(connection, what, protocol::decode_reply);
    if (!reply) return std::unexpected(reply.error());
    // The reply is sealed under this message's key but with a nonce of its own, which it carries.
    const auto opened_reply = client::gcm_open(secrets->key, reply->nonce_bytes, reply->encrypted_message);
    if (!opened_reply) {
      return std::unexpected(Failed{"the reply to " + what + " does not decrypt with our key and its nonce"});
    }
    // Decrypting proves only that the key was right; the comparison proves that the server
    // recovered the very text sent.
    if (!std::ranges::equal(*opened_reply, texts[i])) {
      return std::unexpected(Failed{"the reply to " + what + " decrypts to " + shown(*opened_reply) +
                                    ", not to the text sent"});
    }
    print("Message " + std::to_string(i + 1) + ": sent " + shown(texts[i]) +
          "; the reply decrypts to the same text");
  }
  connection.close();
  print("Done: " + std::to_string(texts.size()) + (texts.size() == 1 ? " message" : " messages") +
        ", every reply matched");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name; with argc 0 the minimum is 0, so the range is empty instead of running
  // backwards.
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  const auto options = client::parse_client_options(arguments);
  if (!options) {
    std::cerr << "client: " << options.error() << "\nRun client --help to see the options.\n";
    return client::usage_exit_status;
  }
  // Answered before the address is parsed and standard input is read, so help neither waits for
  // input nor fails on another option's value.
  if (options->help) {
    std::cout << client::client_usage_text();
    return 0;
  }
  const auto server = client::parse_ipv4_endpoint(options->address);
  if (!server) {
    std::cerr << "client: " << server.error() << '\n';
    return client::usage_exit_status;
  }
  // Gathers and measures the texts before connecting: a text that is too long costs no connection,
  // and the server is not kept waiting while someone types.
  const auto texts = texts_to_send(*options);
  if (!texts) {
    std::cerr << "client: " << texts.error() << '\n';
    return client::usage_exit_status;
  }
  for (const std::string& line : client::mistake_descriptions(options->mistakes)) print(line);

  if (const auto done = converse(*options, *texts, *server); !done) {
    std::cerr << "client: " << done.error().text << '\n';
    return failure_exit_status;
  }
  return 0;
}
