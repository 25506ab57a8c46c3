/*
 * Fills buffers with random bytes, either straight from the kernel or from OpenSSL's private
 * generator. The kernel path loops over getrandom and hands the whole buffer to a /dev/urandom
 * reader when the system call is missing. On failure a buffer may be partly written, so its
 * contents count only after success.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "crypto/operations.hpp"
#include "system/unique_fd.hpp"

namespace crypto {
namespace {

using sys::UniqueFd;

std::expected<void, Failure> fill_from_urandom(std::span<std::uint8_t> out) {
  const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Failure::os_random_source);
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n > 0) {
      // A read may deliver fewer bytes than asked for, so the next one continues behind them.
      filled += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (filled != out.size()) return std::unexpected(Failure::os_random_source);
  return {};
}

}  // namespace

std::expected<void, Failure> fill_from_os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n >= 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno == ENOSYS) {
      // The fallback starts over at the beginning of out.
      return fill_from_urandom(out);
    } else if (errno != EINTR) {
      return std::unexpected(Failure::os_random_source);
    }
  }
  return {};
}

std::expected<void, Failure> fill_from_private_generator(std::span<std::uint8_t> out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  // The failure is reported by value, so OpenSSL's entries are dropped rather than left for a
  // later operation on this thread to find.
  ERR_clear_error();
  return std::unexpected(Failure::random_generator);
}

}  // namespace crypto
