#include "protocol/handler/handler.hpp"

#include <array>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "connection/task_abort.hpp"
#include "crypto/operations.hpp"
#include "grading/rules.hpp"
#include "protocol/failure_texts.hpp"
#include "protocol/messages.hpp"
#include "protocol/text.hpp"
#include "system/os_error.hpp"

namespace protocol {
namespace {

namespace net = asio;
using connection::ClientSocket;
using connection::WorkerAwaitable;
using connection::WorkerExecutor;
using Outcome = std::expected<void, std::string>;

constexpr auto as_result = net::experimental::as_tuple(net::use_awaitable_t<WorkerExecutor>());
constexpr std::size_t message_byte_limit = 4096;
using ReadBuffer = std::array<std::uint8_t, message_byte_limit>;

// One read is one message: its bytes, empty when the client has closed, or the I/O error's text.
std::expected<std::span<const std::uint8_t>, std::string> read_result(const net::error_code& error,
                                                                      std::size_t n,
                                                                      const ReadBuffer& buffer) {
  if (error == net::error::eof) return std::span<const std::uint8_t>();
  if (error) return std::unexpected(sys::os_error_display(error.value()));
  return std::span<const std::uint8_t>(buffer.data(), n);
}

WorkerAwaitable<Outcome> write_message(ClientSocket& stream, const std::string& rendered) {
  const auto [error, n] = co_await net::async_write(stream, net::buffer(rendered), as_result);
  if (error) co_return std::unexpected(sys::os_error_display(error.value()));
  co_return Outcome();
}

// What a read leads to: the rendered answer to write, or the end of the conversation.
using Step = std::variant<std::string, Outcome>;

Step ended(std::string text) { return Outcome(std::unexpected(std::move(text))); }

// Steps of the hello from its read to its answer; they never wait.
Step answer_hello(const net::error_code& read_error, std::size_t n, const ReadBuffer& buffer,
                  const crypto::ServerKeys& keys, grading::ProgressRecorder& record) {
  const auto bytes = read_result(read_error, n, buffer);
  if (!bytes) return ended(bytes.error());
  if (bytes->empty()) return Outcome();
  const auto hello = decode_hello(*bytes);
  if (!hello) return ended("invalid hello message: " + hello.error().display());
  record.hello_decoded();

  auto signature = crypto::sign_nonce(keys, hello->nonce);
  if (!signature) throw connection::TaskAbort(signing_failure_text(signature.error()));
  return render_hello({std::move(*signature), keys.public_key_pem, hello->nonce});
}

// Steps of one encrypted message from its read to its answer; they never wait.
Step answer_message(const net::error_code& read_error, std::size_t n, const ReadBuffer& buffer,
                    const crypto::ServerKeys& keys, grading::ProgressRecorder& record) {
  const auto bytes = read_result(read_error, n, buffer);
  if (!bytes) return ended(bytes.error());
  if (bytes->empty()) return Outcome();
  const std::uint64_t number = record.progress().message_count + 1;
  const auto refused = [&](std::string_view text) {
    return ended(message_prefix(number) + std::string(text));
  };
  const auto message = decode_encrypted(*bytes);
  if (!message) return refused("invalid encrypted message: " + message.error().display());
  record.message_decoded(number);

  const auto key = crypto::unwrap_aes_key(keys, message->encrypted_key);
  if (!key) return refused(unwrap_failure_text(key.error()));
  if (key->size() != crypto::aes_key_size) return refused(wrong_key_size_text);
  record.key_unwrapped(number);

  if (message->nonce_bytes.size() != crypto::gcm_nonce_size) return refused(wrong_nonce_size_text);
  const auto plaintext = crypto::decrypt_message(*key, message->nonce_bytes, message->ciphertext);
  if (!plaintext) return refused(decrypt_failure_text);
  record.message_decrypted(number, *plaintext);
  record.reuse_checked(number, *key, message->nonce_bytes);

  const auto sealed = crypto::encrypt_reply(*key, *plaintext);
  if (!sealed) {
    if (sealed.error() == crypto::Failure::os_random_source) {
      throw connection::TaskAbort(std::string(os_random_failure_text));
    }
    return ended(std::string(encrypt_failure_text));
  }
  return render_reply({sealed->ciphertext_and_tag, Bytes(sealed->nonce.begin(), sealed->nonce.end())});
}

// Closes the socket on every way out of the conversation, before the caller resumes.
struct ClosedAtEnd {
  ClientSocket& stream;
  ~ClosedAtEnd() {
    net::error_code ignored;
    stream.close(ignored);
  }
};

}  // namespace

// While a client is idle its connection holds this coroutine's frame, the connection task's and
// the pending read; what a step needs only until its answer is written lives in the functions
// above.
WorkerAwaitable<Outcome> handle_client(ClientSocket stream, const crypto::ServerKeys& keys,
                                      connection::ClientProgress& progress, bool grading_mode,
                                      const std::string& address) {
  const ClosedAtEnd closing{stream};
  grading::ProgressRecorder record(progress, grading_mode, address);
  // Left unset: every read hands on only the bytes it wrote, and zeroing 4 KiB for each new
  // connection showed in a busy server's profile.
  ReadBuffer buffer;

  // The first read is the hello, every later one an encrypted message.
  for (bool greeted = false;; greeted = true) {
    const auto [error, n] = co_await stream.async_read_some(net::buffer(buffer), as_result);
    const Step answer = greeted ? answer_message(error, n, buffer, keys, record)
                                : answer_hello(error, n, buffer, keys, record);
    if (const Outcome* end = std::get_if<Outcome>(&answer)) co_return *end;
    const Outcome written = co_await write_message(stream, std::get<std::string>(answer));
    if (!written) co_return written;
  }
}

}  // namespace protocol
