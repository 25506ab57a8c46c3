#pragma once
// The descriptor owner under the name grade still uses for it; everything else names it
// sys::UniqueFd.

#include "system/unique_fd.hpp"

namespace crypto {

using UniqueFd = sys::UniqueFd;

}  // namespace crypto
