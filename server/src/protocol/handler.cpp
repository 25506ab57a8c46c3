/*
 * Runs one client's conversation: a hello answered with a signature, then encrypted messages
 * answered one at a time until the client closes or something fails. handle_client owns the socket
 * and the recorder, and converse alternates reads and writes on them, leaving the work on each
 * encrypted message to answer_message. Failures travel as text in the Outcome, except for a failed
 * signature or random source, which leaves as a TaskAbort exception.
 */
#include "protocol/handler.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "connection/os_error.hpp"
#include "connection/task_abort.hpp"
#include "crypto/operations.hpp"
#include "grading/progress.hpp"
#include "protocol/failure_texts.hpp"
#include "protocol/messages.hpp"
#include "protocol/text.hpp"

namespace protocol {
namespace {

namespace net = asio;
using net::ip::tcp;
using Outcome = std::expected<void, std::string>;

// Errors come back as values of the co_await instead of exceptions, so end of stream can be told
// from a real failure.
constexpr auto as_result = net::experimental::as_tuple(net::use_awaitable);
constexpr std::size_t message_byte_limit = 4096;
using ReadBuffer = std::array<std::uint8_t, message_byte_limit>;

// One read is one message: its bytes, empty when the client has closed, or the I/O error's text.
net::awaitable<std::expected<std::span<const std::uint8_t>, std::string>> read_message(
    tcp::socket& stream, ReadBuffer& buffer) {
  const auto [error, n] = co_await stream.async_read_some(net::buffer(buffer), as_result);
  // The buffer is never zero-sized, so a successful read gives at least one byte and an empty span
  // can only mean closure.
  if (error == net::error::eof) co_return std::span<const std::uint8_t>();
  if (error) co_return std::unexpected(connection::os_error_display(error.value()));
  // The span views the caller's buffer and holds only until the next read into it, so converse
  // finishes with one message before reading another.
  co_return std::span<const std::uint8_t>(buffer.data(), n);
}

net::awaitable<Outcome> write_message(tcp::socket& stream, const std::string& rendered) {
  // async_write carries on after partial writes, so rendered must stay alive until the co_await
  // completes.
  const auto [error, n] = co_await net::async_write(stream, net::buffer(rendered), as_result);
  if (error) co_return std::unexpected(connection::os_error_display(error.value()));
  co_return Outcome();
}

// Steps of one encrypted message between its read and its answer; they never wait.
// Gives the rendered reply, or the text that ends the conversation.
std::expected<std::string, std::string> answer_message(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t number,
                                                       const crypto::ServerKeys& keys,
                                                       grading::ProgressRecorder& record) {
  const auto refused = [&](std::string_view text) {
    return std::unexpected(message_prefix(number) + std::string(text));
  };
  const auto message = decode_encrypted(bytes);
  if (!message) return refused("invalid encrypted message: " + message.error().display());
  record.message_decoded(number);

  const auto key = crypto::unwrap_aes_key(keys, message->encrypted_key);
  if (!key) return refused(unwrap_failure_text(key.error()));
  // OAEP accepts payloads of varying length, so a successful unwrap does not yet prove the key's
  // size.
  if (key->size() != crypto::aes_key_size) return refused(wrong_key_size_text);
  record.key_unwrapped(number);

  if (message->nonce_bytes.size() != crypto::gcm_nonce_size) return refused(wrong_nonce_size_text);
  const auto plaintext = crypto::decrypt_message(*key, message->nonce_bytes, message->ciphertext);
  if (!plaintext) return refused(decrypt_failure_text);
  record.message_decrypted(number, *plaintext);
  // Recorded only after decryption has succeeded, so a message that fails it adds no key and nonce
  // here.
  record.reuse_checked(number, *key, message->nonce_bytes);

  const auto sealed = crypto::encrypt_reply(*key, *plaintext);
  if (!sealed) {
    if (sealed.error() == crypto::Failure::os_random_source) {
      throw connection::TaskAbort(std::string(os_random_failure_text));
    }
    // Unlike the refusals above, this text goes out without the message prefix.
    return std::unexpected(std::string(encrypt_failure_text));
  }
  return render_reply({sealed->ciphertext_and_tag, Bytes(sealed->nonce.begin(), sealed->nonce.end())});
}

net::awaitable<Outcome> converse(tcp::socket& stream, const crypto::ServerKeys& keys,
                                 grading::ProgressRecorder& record) {
  ReadBuffer buffer{};

  const auto hello_bytes = co_await read_message(stream, buffer);
  if (!hello_bytes) co_return std::unexpected(hello_bytes.error());
  // Closing before the hello is a normal end, not a failure.
  if (hello_bytes->empty()) co_return Outcome();
  const auto hello = decode_hello(*hello_bytes);
  if (!hello) co_return std::unexpected("invalid hello message: " + hello.error().display());
  record.hello_decoded();

  auto signature = crypto::sign_nonce(keys, hello->nonce);
  if (!signature) throw connection::TaskAbort(signing_failure_text(signature.error()));
  const HelloMessage answer{std::move(*signature), keys.public_key_pem, hello->nonce};
  if (auto written = co_await write_message(stream, render_hello(answer)); !written) {
    co_return written;
  }

  for (;;) {
    const auto bytes = co_await read_message(stream, buffer);
    if (!bytes) co_return std::unexpected(bytes.error());
    if (bytes->empty()) co_return Outcome();
    // Taken once, before the recorder hears of the message, so every step uses the same number:
    // with a count of 0, this is message 1.
    const std::uint64_t number = record.progress().message_count + 1;
    const auto reply = answer_message(*bytes, number, keys, record);
    // A refused message ends the conversation, and the client is sent no reply to it.
    if (!reply) co_return std::unexpected(reply.error());
    if (auto written = co_await write_message(stream, *reply); !written) co_return written;
  }
}

}  // namespace

// The socket is moved in, but keys, progress and address are references that must outlive the
// suspended coroutine.
net::awaitable<Outcome> handle_client(tcp::socket stream, const crypto::ServerKeys& keys,
                                      connection::ClientProgress& progress, bool grading_mode,
                                      const std::string& address) {
  grading::ProgressRecorder record(progress, grading_mode, address);
  Outcome outcome = co_await converse(stream, keys, record);
  // A failed close must not replace the conversation's outcome. When converse throws, this is
  // skipped and the socket's destructor closes it.
  net::error_code ignored;
  stream.close(ignored);
  co_return outcome;
}

}  // namespace protocol
