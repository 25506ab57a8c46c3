// Whole conversations with handle_client. The input is a script for a client on the other end of
// a socket pair: hellos and encrypted messages, correct or spoiled in known ways, mutated bytes,
// several messages in one write, and an orderly close, a close right after sending, or a reset.
// A model of the server, built on the client's own cryptography, predicts every answer, the
// error text, the progress lines and the ClientProgress; any difference aborts, and so does a
// broken invariant of ClientProgress, an error text that is not one line, a conversation that
// does not end, or a socket that the handler leaves open.
//
// Input, read from the front (a missing byte reads as 0):
//   byte 0           bit 0: grading mode
//   then actions     an action byte (modulo the number of actions) and its parameters:
//     hello          form, 32 nonce bytes
//     message        choice, plaintext length (2 bytes, little-endian, modulo 701), plaintext
//     spoiled        kind, choice
//     mutated        choice, edit count, then per edit: operation, position (2 bytes), value
//     raw            length (2 bytes, modulo 6000), bytes
//     coalesced      choice, choice: two messages in one write
//     close          what to send first (nothing, a message, a truncated message), then close
//     send_and_close choice: a message and at once a close, before the server answers
//     reset          choice: a message, then a close while its answer lies unread
//   A choice byte picks the AES key (modulo 3), the nonce (/3, modulo 4: a shared one or a new
//   one) and the form (/12, modulo 4). The script ends with the input, after 16 actions, at a
//   closing action or when the server ends the conversation; an orderly close follows if needed.

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "client_crypto.hpp"
#include "connection/client_progress.hpp"
#include "crypto/keys.hpp"
#include "invariants.hpp"
#include "protocol/handler/handler.hpp"
#include "protocol/messages.hpp"
#include "protocol/text.hpp"
#include "system/unique_fd.hpp"

namespace {

namespace net = asio;
using net::ip::tcp;
using protocol::Bytes;
using fuzz::require;

constexpr auto as_result = net::experimental::as_tuple(net::use_awaitable);
constexpr std::string_view address = "127.0.0.1:40000";
constexpr std::size_t message_byte_limit = 4096;
constexpr std::size_t key_count = 3;
constexpr std::size_t shared_nonce_count = 3;
constexpr int action_limit = 16;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes value_or_abort(std::expected<Bytes, std::string> made, std::string_view what) {
  if (!made) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), made.error().c_str());
    std::abort();
  }
  return std::move(*made);
}

crypto::ServerKeys made_server_keys() {
  auto keys = crypto::generate_server_keys();
  require(keys.has_value(), "the server's keys are made");
  return std::move(*keys);
}

crypto::PkeyPtr loaded_public_key(const std::string& pem) {
  auto key = client::load_public_key(pem);
  require(key.has_value(), "the server's public key loads");
  return std::move(*key);
}

// What is made once: the server's keys, the client's AES keys with their wrappings, shared
// nonces, and the runtime.
struct Fixture {
  Fixture() {
    for (std::size_t i = 0; i < key_count; ++i) {
      aes_keys[i] = value_or_abort(client::random_bytes(32), "AES key");
      wrapped_keys[i] = value_or_abort(client::wrap_key(*public_key, aes_keys[i]), "wrapping");
      unwrapped[wrapped_keys[i]] = aes_keys[i];
    }
    for (Bytes& nonce : nonces) nonce = value_or_abort(client::random_bytes(12), "nonce");
    const Bytes short_key = value_or_abort(client::random_bytes(16), "short key");
    wrapped_short_key = value_or_abort(client::wrap_key(*public_key, short_key), "wrapping");
    unwrapped[wrapped_short_key] = short_key;
    wrapped_with_pkcs1 = value_or_abort(
        client::wrap_key(*public_key, aes_keys[0], client::KeyWrapping::pkcs1_v1_5), "wrapping");
    wrapped_with_sha1 = value_or_abort(
        client::wrap_key(*public_key, aes_keys[0], client::KeyWrapping::oaep_sha1), "wrapping");
  }

  crypto::ServerKeys keys = made_server_keys();
  crypto::PkeyPtr public_key = loaded_public_key(keys.public_key_pem);
  std::array<Bytes, key_count> aes_keys;
  std::array<Bytes, key_count> wrapped_keys;
  std::array<Bytes, shared_nonce_count> nonces;
  Bytes wrapped_short_key;
  Bytes wrapped_with_pkcs1;
  Bytes wrapped_with_sha1;
  // Every wrapping this client ever sends, with the key inside it. Nothing else unwraps: the
  // fuzzer cannot forge an OAEP ciphertext.
  std::map<Bytes, Bytes> unwrapped;
  net::io_context context{1};
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

// Reads the script's bytes from the front; past the end every byte is 0.
class Script {
 public:
  explicit Script(std::span<const std::uint8_t> data) : data_(data) {}
  bool exhausted() const { return at_ >= data_.size(); }
  std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
  std::uint16_t two_bytes() {
    const std::uint8_t low = byte();
    return static_cast<std::uint16_t>(low | (byte() << 8));
  }
  Bytes bytes(std::size_t count) {
    const std::size_t taken = std::min(count, data_.size() - std::min(at_, data_.size()));
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(at_),
              data_.begin() + static_cast<std::ptrdiff_t>(at_ + taken));
    at_ += taken;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

std::string render_array(std::span<const std::uint8_t> bytes, std::string_view separator = ",") {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// The forms a client may write a message in: compact, the array form, keys reversed with
// whitespace and an unknown key with a nested value, and compact with trailing whitespace.
std::string render_encrypted_in(std::size_t form, const protocol::EncryptedMessage& message) {
  switch (form % 4) {
    case 1:
      return "[" + render_array(message.encrypted_key) + "," + render_array(message.nonce_bytes) +
             "," + render_array(message.ciphertext) + "]";
    case 2:
      return "{ \"ciphertext\" : " + render_array(message.ciphertext, ", ") +
             ",\n \"extra\": {\"a\": [1, {\"b\": null}], \"c\": \"\\u00e9\"},\r\n \"nonce_bytes\":" +
             render_array(message.nonce_bytes) + ",\t\"encrypted_key\":" +
             render_array(message.encrypted_key) + "}";
    case 3: return protocol::render_encrypted(message) + " \r\n\t";
    default: return protocol::render_encrypted(message);
  }
}

std::string render_hello_in(std::size_t form, const std::array<std::uint8_t, 32>& nonce) {
  switch (form % 4) {
    case 1: return "[[],\"\"," + render_array(nonce) + "]";
    case 2:
      return "{\"nonce\": " + render_array(nonce, ", ") +
             ", \"pub_key\": \"x\\\"\\u00e9\\n\", \"unknown\": [[{}]], \"signed_message\": [1, 2, 255]}";
    case 3: return protocol::render_hello({{}, "", nonce}) + "\n";
    default: return protocol::render_hello({{}, "", nonce});
  }
}

// What the server must do with the bytes of one read.
struct Reaction {
  enum class Kind { hello_answer, reply, failure } kind;
  std::array<std::uint8_t, 32> hello_nonce{};
  Bytes key;
  Bytes plaintext;
};

// The server as the rules describe it: the state of the conversation, the progress record and
// lines it must have made, and its result once it has ended.
class Model {
 public:
  explicit Model(bool grading_mode) : grading_mode_(grading_mode) {}

  bool hello_done() const { return hello_valid; }
  bool ended() const { return result_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<std::string>& lines() const { return lines_; }

  // consume: the reaction to one read of bytes, and what it records.
  Reaction consume(std::span<const std::uint8_t> bytes) {
    if (!hello_valid) {
      const auto hello = protocol::decode_hello(bytes);
      if (!hello) return fail("invalid hello message: " + hello.error().display());
      hello_valid = true;
      event("valid Hello Message");
      return {Reaction::Kind::hello_answer, hello->nonce, {}, {}};
    }
    const std::string prefix = "message " + std::to_string(message_count + 1) + ": ";
    const auto message = protocol::decode_encrypted(bytes);
    if (!message) return fail(prefix + "invalid encrypted message: " + message.error().display());
    message_valid = true;
    event(prefix + "valid Encrypted Message");
    const auto key = fixture().unwrapped.find(message->encrypted_key);
    if (key == fixture().unwrapped.end()) {
      return fail(prefix +
                  "could not decrypt the AES key (it must be encrypted with RSA-OAEP and SHA-256): "
                  "decryption error");
    }
    if (key->second.size() != 32) return fail(prefix + "the AES key must be 256 bits");
    key_unwrapped = true;
    event(prefix + "symmetric key decrypted with the server's private key");
    if (message->nonce_bytes.size() != 12) return fail(prefix + "the nonce must be 96 bits");
    auto plaintext = client::gcm_open(key->second, message->nonce_bytes, message->ciphertext);
    if (!plaintext) return fail(prefix + "could not decrypt the message with the AES key and nonce");
    message_decrypted = true;
    ++message_count;
    event(prefix + "decrypted to " + protocol::quote_text(protocol::decode_utf8_lossy(*plaintext)));
    const bool key_is_new = seen_keys.insert(key->second).second;
    const bool nonce_is_new = seen_nonces.insert(message->nonce_bytes).second;
    if (!key_is_new || !nonce_is_new) {
      reuse_seen = true;
      event(prefix + "REUSED a " + (key_is_new ? "nonce" : "key") + " from an earlier message");
    }
    return {Reaction::Kind::reply, {}, key->second, std::move(*plaintext)};
  }

  // The answer could not be written, or the next read failed.
  void fail_io(std::string text) { fail(std::move(text)); }
  void finish() {
    if (!result_) result_ = true;
  }

  bool hello_valid = false;
  bool message_valid = false;
  bool key_unwrapped = false;
  bool message_decrypted = false;
  bool reuse_seen = false;
  std::uint64_t message_count = 0;
  std::set<Bytes> seen_keys;
  std::set<Bytes> seen_nonces;

 private:
  Reaction fail(std::string text) {
    if (!result_) {
      result_ = false;
      error_ = std::move(text);
    }
    return {Reaction::Kind::failure, {}, {}, {}};
  }
  void event(const std::string& text) {
    if (grading_mode_) lines_.push_back("[" + std::string(address) + "] " + text + "\n");
  }

  bool grading_mode_;
  std::optional<bool> result_;
  std::optional<std::string> error_;
  std::vector<std::string> lines_;
};

// The client's side of one conversation.
class Peer {
 public:
  Peer(tcp::socket socket, Model& model) : socket_(std::move(socket)), model_(model) {}

  // send writes bytes at once, in full: the server reads them together with anything else it
  // has not read yet, at most 4096 bytes at a time.
  void send(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent,
                               MSG_NOSIGNAL);
      require(n > 0 || errno == EINTR, "the client's write goes through");
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    unread_.insert(unread_.end(), bytes.begin(), bytes.end());
  }

  // react takes the server's reads of what was sent, in order, and checks each reaction as it
  // comes.
  net::awaitable<void> react() {
    while (!unread_.empty() && !model_.ended()) {
      const std::size_t n = std::min(unread_.size(), message_byte_limit);
      const Bytes bytes(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
      unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
      const Reaction expected = model_.consume(bytes);
      const auto answer = co_await next_answer();
      check(expected, answer);
    }
  }

  // Reactions to what was sent when nothing of the answers will be read.
  void expect_unread() {
    while (!unread_.empty() && !model_.ended()) {
      const std::size_t n = std::min(unread_.size(), message_byte_limit);
      const Bytes bytes(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
      unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
      if (model_.consume(bytes).kind != Reaction::Kind::failure) return;
    }
  }

  // The next whole answer; nullopt when the server has closed instead.
  net::awaitable<std::optional<std::string>> next_answer() {
    for (;;) {
      if (const auto answer = take_answer()) co_return answer;
      if (closed_) break;
      std::array<char, 16384> chunk{};
      const auto [error, n] = co_await socket_.async_read_some(net::buffer(chunk), as_result);
      received_.append(chunk.data(), n);
      if (error || n == 0) closed_ = true;
    }
    require(received_.empty(), "the server ends with whole answers");
    co_return std::nullopt;
  }

  // Waits until an answer lies unread, or the server has closed.
  net::awaitable<void> wait_for_unread_answer(const bool& handler_done) {
    for (int round = 0; round < 100000 && !handler_done; ++round) {
      net::error_code error;
      if (socket_.available(error) > 0 || error) co_return;
      co_await net::post(socket_.get_executor(), net::use_awaitable);
    }
  }

  void shutdown() {
    net::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() {
    net::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Cuts the first answer out of what was received: the server's answers are objects without
  // braces inside their strings.
  std::optional<std::string> take_answer() {
    int depth = 0;
    for (std::size_t i = 0; i < received_.size(); ++i) {
      if (received_[i] == '{') ++depth;
      if (received_[i] == '}' && --depth == 0) {
        std::string answer = received_.substr(0, i + 1);
        received_.erase(0, i + 1);
        return answer;
      }
    }
    return std::nullopt;
  }

  void check(const Reaction& expected, const std::optional<std::string>& answer) {
    switch (expected.kind) {
      case Reaction::Kind::failure:
        require(!answer, "a failed message gets no answer");
        return;
      case Reaction::Kind::hello_answer: {
        require(answer.has_value(), "a valid hello is answered");
        const auto hello = protocol::decode_hello(fuzz::as_bytes(*answer));
        require(hello.has_value(), "the hello answer decodes");
        require(hello->nonce == expected.hello_nonce, "the hello answer sends the nonce back");
        require(hello->pub_key == fixture().keys.public_key_pem, "the hello answer holds the key");
        require(client::verify_nonce_signature(*fixture().public_key, hello->nonce,
                                               hello->signed_message),
                "the hello answer's signature verifies");
        return;
      }
      case Reaction::Kind::reply: {
        require(answer.has_value(), "a valid message is answered");
        const auto reply = protocol::decode_reply(fuzz::as_bytes(*answer));
        require(reply.has_value(), "the reply decodes");
        require(reply->nonce_bytes.size() == 12, "the reply's nonce has 12 bytes");
        const auto opened =
            client::gcm_open(expected.key, reply->nonce_bytes, reply->encrypted_message);
        require(opened.has_value() && *opened == expected.plaintext,
                "the reply holds the plaintext under the client's key");
        return;
      }
    }
  }

  tcp::socket socket_;
  Model& model_;
  Bytes unread_;
  std::string received_;
  bool closed_ = false;
};

// A correct message built from a choice byte: AES key, nonce (shared or new) and form.
std::string message_of(std::uint8_t choice, const Bytes& plaintext, Script& script) {
  const Fixture& f = fixture();
  const std::size_t key = choice % key_count;
  const std::size_t nonce_choice = (choice / key_count) % (shared_nonce_count + 1);
  const Bytes nonce = nonce_choice < shared_nonce_count ? f.nonces[nonce_choice] : [&] {
    Bytes fresh = script.bytes(12);
    fresh.resize(12, 0x6e);
    return fresh;
  }();
  const Bytes sealed = value_or_abort(client::gcm_seal(f.aes_keys[key], nonce, plaintext), "sealing");
  return render_encrypted_in(choice / 12u, {f.wrapped_keys[key], nonce, sealed});
}

// The next correct thing to send: a hello before the server has taken one, else a message.
std::string natural_unit(std::uint8_t choice, const Model& model, Script& script) {
  if (!model.hello_done()) {
    std::array<std::uint8_t, 32> nonce{};
    nonce.fill(choice);
    return render_hello_in(choice / 12u, nonce);
  }
  return message_of(choice, bytes_of("natural " + std::to_string(choice)), script);
}

std::string spoiled_unit(std::uint8_t kind, std::uint8_t choice, const Model& model, Script& script) {
  if (!model.hello_done()) return message_of(choice, bytes_of("before the hello"), script);
  const Fixture& f = fixture();
  const std::size_t key = choice % key_count;
  const Bytes nonce = f.nonces[(choice / key_count) % shared_nonce_count];
  const Bytes plaintext = bytes_of("spoiled");
  Bytes sealed = value_or_abort(client::gcm_seal(f.aes_keys[key], nonce, plaintext), "sealing");
  protocol::EncryptedMessage message{f.wrapped_keys[key], nonce, sealed};
  switch (kind % 11) {
    case 0: message.ciphertext.back() ^= 0x01; break;
    case 1: message.encrypted_key = f.wrapped_short_key; break;
    case 2: message.encrypted_key = f.wrapped_with_pkcs1; break;
    case 3: message.encrypted_key = f.wrapped_with_sha1; break;
    case 4: message.encrypted_key.resize(255); break;
    case 5: message.encrypted_key.push_back(0); break;
    case 6: message.nonce_bytes.resize(16, 0); break;
    case 7: message.nonce_bytes.clear(); break;
    case 8: message.ciphertext.resize(15); break;
    case 9: {
      const Bytes associated = bytes_of("associated");
      message.ciphertext = value_or_abort(
          client::gcm_seal(f.aes_keys[key], nonce, plaintext, associated), "sealing");
      break;
    }
    default:
      // A correct message with an empty plaintext: the ciphertext is the tag alone.
      message.ciphertext = value_or_abort(client::gcm_seal(f.aes_keys[key], nonce, {}), "sealing");
      break;
  }
  return render_encrypted_in(choice / 12u, message);
}

void mutate(Bytes& unit, Script& script) {
  const int edits = 1 + script.byte() % 4;
  for (int i = 0; i < edits && !unit.empty(); ++i) {
    const std::uint8_t operation = script.byte();
    const std::size_t position = script.two_bytes();
    const std::uint8_t value = script.byte();
    const std::size_t at = position % unit.size();
    const auto where = unit.begin() + static_cast<std::ptrdiff_t>(at);
    switch (operation % 7) {
      case 0: unit[at] = static_cast<std::uint8_t>(unit[at] ^ (value == 0 ? 1 : value)); break;
      case 1: unit[at] = value; break;
      case 2: unit.resize(std::max<std::size_t>(1, at)); break;
      case 3: unit.insert(where, value); break;
      case 4:
        if (unit.size() > 1) unit.erase(where);
        break;
      case 5: {
        const Bytes slice(where, where + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                             value, unit.size() - at)));
        unit.insert(unit.begin() + static_cast<std::ptrdiff_t>(at), slice.begin(), slice.end());
        break;
      }
      default: unit.insert(unit.end(), std::size_t{value} * 20, std::uint8_t{' '}); break;
    }
  }
}

enum class Action { hello, message, spoiled, mutated, raw, coalesced, close, send_and_close, reset };
constexpr int action_kinds = 9;

net::awaitable<void> run_script(Peer& peer, Model& model, Script& script, const bool& handler_done) {
  for (int step = 0; step < action_limit && !script.exhausted() && !model.ended(); ++step) {
    const auto action = static_cast<Action>(script.byte() % action_kinds);
    switch (action) {
      case Action::hello: {
        const std::uint8_t form = script.byte();
        std::array<std::uint8_t, 32> nonce{};
        const Bytes given = script.bytes(nonce.size());
        std::copy(given.begin(), given.end(), nonce.begin());
        peer.send(bytes_of(render_hello_in(form, nonce)));
        break;
      }
      case Action::message: {
        const std::uint8_t choice = script.byte();
        const Bytes plaintext = script.bytes(script.two_bytes() % 701u);
        peer.send(bytes_of(message_of(choice, plaintext, script)));
        break;
      }
      case Action::spoiled: {
        const std::uint8_t kind = script.byte();
        peer.send(bytes_of(spoiled_unit(kind, script.byte(), model, script)));
        break;
      }
      case Action::mutated: {
        Bytes unit = bytes_of(natural_unit(script.byte(), model, script));
        mutate(unit, script);
        peer.send(unit);
        break;
      }
      case Action::raw: {
        const Bytes bytes = script.bytes(script.two_bytes() % 6000u);
        if (!bytes.empty()) peer.send(bytes);
        break;
      }
      case Action::coalesced: {
        const std::string first = natural_unit(script.byte(), model, script);
        peer.send(bytes_of(first + natural_unit(script.byte(), model, script)));
        break;
      }
      case Action::close: {
        const std::uint8_t first = script.byte();
        if (first % 3 != 0) {
          std::string unit = natural_unit(first, model, script);
          if (first % 3 == 2) unit.resize(unit.size() / 2);
          peer.send(bytes_of(unit));
        }
        peer.shutdown();
        co_await peer.react();
        require(!co_await peer.next_answer(), "the server closes after its last answer");
        co_return;
      }
      case Action::send_and_close: {
        // The server reads the message after the close; its answer cannot be written.
        peer.send(bytes_of(natural_unit(script.byte(), model, script)));
        peer.close();
        peer.expect_unread();
        if (!model.ended()) model.fail_io("Broken pipe (os error 32)");
        co_return;
      }
      case Action::reset: {
        // Closing with the answer unread resets the connection under the server's next read.
        peer.send(bytes_of(natural_unit(script.byte(), model, script)));
        peer.expect_unread();
        co_await peer.wait_for_unread_answer(handler_done);
        peer.close();
        if (!model.ended()) model.fail_io("Connection reset by peer (os error 104)");
        co_return;
      }
    }
    co_await peer.react();
  }
  if (!model.ended()) {
    peer.shutdown();
    co_await peer.react();
  }
  require(!co_await peer.next_answer(), "the server closes after its last answer");
}

void require_progress_invariants(const connection::ClientProgress& progress) {
  require(!progress.message_decrypted || progress.key_unwrapped, "decrypted implies unwrapped");
  require(!progress.key_unwrapped || progress.message_valid, "unwrapped implies valid message");
  require(!progress.message_valid || progress.hello_valid, "valid message implies valid hello");
  require(progress.message_decrypted == (progress.message_count >= 1),
          "decrypted exactly when a message counts");
  require(progress.seen_keys.size() <= progress.message_count &&
              progress.seen_nonces.size() <= progress.message_count,
          "the sets hold at most one value per counted message");
  require(progress.reuse_seen == (progress.seen_keys.size() < progress.message_count ||
                                  progress.seen_nonces.size() < progress.message_count),
          "reuse seen exactly when a set is smaller than the count");
}

void require_as_modelled(const connection::ClientProgress& progress, const Model& model) {
  require(progress.hello_valid == model.hello_valid, "hello_valid as modelled");
  require(progress.message_valid == model.message_valid, "message_valid as modelled");
  require(progress.key_unwrapped == model.key_unwrapped, "key_unwrapped as modelled");
  require(progress.message_decrypted == model.message_decrypted, "message_decrypted as modelled");
  require(progress.message_count == model.message_count, "message_count as modelled");
  require(progress.seen_keys.size() == model.seen_keys.size(), "seen_keys as modelled");
  require(progress.seen_nonces.size() == model.seen_nonces.size(), "seen_nonces as modelled");
  require(progress.reuse_seen == model.reuse_seen, "reuse_seen as modelled");
}

std::string read_console() {
  std::string text;
  std::array<char, 65536> chunk{};
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(STDOUT_FILENO, chunk.data(), chunk.size(), at);
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

void report_difference(std::string_view what, const std::string& expected, const std::string& got) {
  std::fprintf(stderr, "%.*s differ\nexpected:\n%s\ngot:\n%s\n", static_cast<int>(what.size()),
               what.data(), expected.c_str(), got.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  const sys::UniqueFd console(::memfd_create("progress lines", 0));
  require(console && ::dup2(console.get(), STDOUT_FILENO) == STDOUT_FILENO, "standard output goes to memory");
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  require(::ftruncate(STDOUT_FILENO, 0) == 0 && ::lseek(STDOUT_FILENO, 0, SEEK_SET) == 0,
          "standard output is emptied");
  Script script({data, size});
  const bool grading_mode = (script.byte() & 1) != 0;

  int ends[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair");
  const int server_fd = ends[0];
  connection::ClientSocket server_end(f.context);
  tcp::socket client_end(f.context);
  server_end.assign(tcp::v4(), ends[0]);
  client_end.assign(tcp::v4(), ends[1]);

  Model model(grading_mode);
  Peer peer(std::move(client_end), model);
  connection::ClientProgress progress;
  const std::string address_text(address);
  bool handler_done = false;
  bool script_done = false;
  std::expected<void, std::string> result;

  f.context.restart();
  net::co_spawn(f.context,
                protocol::handle_client(std::move(server_end), f.keys, progress, grading_mode, address_text),
                [&](std::exception_ptr failure, std::expected<void, std::string> outcome) {
                  require(!failure, "handle_client throws only for an aborting cause");
                  result = std::move(outcome);
                  handler_done = true;
                });
  net::co_spawn(f.context, run_script(peer, model, script, handler_done),
                [&](std::exception_ptr failure) {
                  require(!failure, "the script runs to its end");
                  script_done = true;
                });
  // Well within the fuzzer's own time limit, so that a conversation that never ends is reported
  // as such.
  f.context.run_for(std::chrono::seconds(8));
  require(handler_done, "handle_client returns once the client has gone");
  errno = 0;
  require(::fcntl(server_fd, F_GETFD) == -1 && errno == EBADF, "handle_client closes its socket");
  require(script_done, "the script ends");
  model.finish();
  peer.close();

  require_progress_invariants(progress);
  if (!result) {
    require(!result.error().empty() && result.error().find_first_of("\r\n") == std::string::npos,
            "the error text is one line");
  }
  const std::string expected_result = model.error() ? "error: " + *model.error() : "success";
  const std::string got_result = result ? "success" : "error: " + result.error();
  if (expected_result != got_result) report_difference("results", expected_result, got_result);
  require_as_modelled(progress, model);

  const std::string console = read_console();
  std::string expected_console;
  for (const std::string& line : model.lines()) expected_console += line;
  if (console != expected_console) report_difference("progress lines", expected_console, console);
  for (const char c : console) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 ? byte != 0x7f : byte == '\n', "progress lines hold no control bytes");
  }
  return 0;
}
