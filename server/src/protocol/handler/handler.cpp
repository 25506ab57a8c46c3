#include "protocol/handler/handler.hpp"

#include <array>
#include <cerrno>
#include <span>
#include <sys/socket.h>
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

// The thread's read buffer, which every connection served on it shares: a read and the steps that
// answer it never wait, so the buffer is done with before another connection reads. An idle
// connection thus holds no buffer of its own. A read into it is a plain call rather than an
// asynchronous read, whose bytes would be written when the reactor finds them and handed over
// only later, after other connections may have run.
ReadBuffer& thread_read_buffer() {
  thread_local ReadBuffer buffer;
  return buffer;
}

WorkerAwaitable<Outcome> write_message(ClientSocket& stream, const std::string& rendered) {
  const auto [error, n] = co_await net::async_write(stream, net::buffer(rendered), as_result);
  if (error) co_return std::unexpected(sys::os_error_display(error.value()));
  co_return Outcome();
}

// What a read leads to: nothing to read yet, the rendered answer to write, or the end of the
// conversation.
struct NothingYet {};
using Step = std::variant<NothingYet, std::string, Outcome>;

Step ended(std::string text) { return Outcome(std::unexpected(std::move(text))); }

// Steps of the hello from its read to its answer; they never wait.
Step answer_hello(std::span<const std::uint8_t> bytes, const crypto::ServerKeys& keys,
                  grading::ProgressRecorder& record) {
  if (bytes.empty()) return Outcome();
  const auto hello = decode_hello(bytes);
  if (!hello) return ended("invalid hello message: " + hello.error().display());
  record.hello_decoded();

  auto signature = crypto::sign_nonce(keys, hello->nonce);
  if (!signature) throw connection::TaskAbort(signing_failure_text(signature.error()));
  return render_hello({std::move(*signature), keys.public_key_pem, hello->nonce});
}

// Steps of one encrypted message from its read to its answer; they never wait.
Step answer_message(std::span<const std::uint8_t> bytes, const crypto::ServerKeys& keys,
                    grading::ProgressRecorder& record) {
  if (bytes.empty()) return Outcome();
  const std::uint64_t number = record.progress().message_count + 1;
  const auto refused = [&](std::string_view text) {
    return ended(message_prefix(number) + std::string(text));
  };
  const auto message = decode_encrypted(bytes);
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

// read_and_answer reads what the client has sent, without waiting, into the thread's buffer, and
// goes through the steps of the hello, or once greeted of an encrypted message, to the answer.
Step read_and_answer(ClientSocket& stream, bool greeted, const crypto::ServerKeys& keys,
                     grading::ProgressRecorder& record) {
  ReadBuffer& buffer = thread_read_buffer();
  ssize_t n = 0;
  do {
    n = ::recv(stream.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return NothingYet{};
    return ended(sys::os_error_display(error));
  }
  const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(n));
  return greeted ? answer_message(bytes, keys, record) : answer_hello(bytes, keys, record);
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
// the pending wait; what a step needs only until its answer is written lives in the functions
// above, and the bytes read in the thread's buffer.
WorkerAwaitable<Outcome> handle_client(ClientSocket stream, const crypto::ServerKeys& keys,
                                      connection::ClientProgress& progress, bool grading_mode,
                                      const std::string& address) {
  const ClosedAtEnd closing{stream};
  grading::ProgressRecorder record(progress, grading_mode, address);

  // The first read is the hello, every later one an encrypted message. A read is tried before any
  // wait, so that bytes already there (a hello sent with the connection) are answered at once, and
  // only an empty socket is waited on. The reactor tells of new bytes only once, and what it tells
  // while nothing waits is dropped; but the worker's context has no thread but this one, so the
  // reactor cannot run between a read that finds nothing and the wait that follows it.
  for (bool greeted = false;;) {
    const Step answer = read_and_answer(stream, greeted, keys, record);
    if (std::holds_alternative<NothingYet>(answer)) {
      const auto [error] = co_await stream.async_wait(ClientSocket::wait_read, as_result);
      if (error) co_return std::unexpected(sys::os_error_display(error.value()));
      continue;
    }
    if (const Outcome* end = std::get_if<Outcome>(&answer)) co_return *end;
    const Outcome written = co_await write_message(stream, std::get<std::string>(answer));
    if (!written) co_return written;
    greeted = true;
  }
}

}  // namespace protocol
