#pragma once
// The one way a submission's folder is copied for its client, in both forms of the sandbox: grade
// packs every entry into a memory file, and the sandbox's first process unpacks it into its
// working folder as the client's identity. Symbolic links stay links, never followed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "system/unique_fd.hpp"

namespace grade::sandbox {

// One entry of a packed folder, followed by its path (relative to the folder) and its data: a
// file's bytes, a link's target.
struct PackedEntry {
  enum class Kind : std::uint32_t { folder, file, link } kind;
  std::uint32_t mode;
  std::uint32_t path_size;
  std::uint64_t data_size;
};

// pack_folder: every entry of folder in one memory file. Devices, sockets and pipes are left out.
// Fails for a folder that cannot be read, holds more than most_files entries or more than fits
// in disk_bytes.
std::expected<sys::UniqueFd, std::string> pack_folder(const std::filesystem::path& folder, std::size_t disk_bytes);

// unpack_folder writes what packed_fd holds into the current folder, with the modes it had (and
// always its owner's access). Fails with errno set; an entry that would leave the folder (an
// absolute path, or .. in it) fails with EINVAL.
bool unpack_folder(int packed_fd);

inline constexpr std::size_t most_files = 10000;

}  // namespace grade::sandbox
