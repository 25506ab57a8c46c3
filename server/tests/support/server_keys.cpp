/*
 * Keeps the generated keys in a function-local static; if generation throws, it stays unset and
 * the next call tries again.
 */
#include "server_keys.hpp"

#include <stdexcept>

namespace testing_support {

const crypto::ServerKeys& shared_server_keys() {
  static const crypto::ServerKeys keys = [] {
    auto generated = crypto::generate_server_keys();
    if (!generated) throw std::runtime_error("the server's keys could not be made");
    return std::move(*generated);
  }();
  return keys;
}

}  // namespace testing_support
