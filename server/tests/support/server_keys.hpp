#pragma once

#include "crypto/keys.hpp"

namespace testing_support {

// shared_server_keys: one key pair for the whole test program, made on first use, because
// generating a key takes a noticeable time. Throws when generation fails.
const crypto::ServerKeys& shared_server_keys();

}  // namespace testing_support
