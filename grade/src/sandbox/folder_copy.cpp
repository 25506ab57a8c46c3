/*
 * Packs a folder into one memory file as a run of records, each a fixed header, then the path,
 * then the data, and rebuilds the folder from them elsewhere. Packing walks the tree parent first,
 * so unpacking in the same order makes each folder before what lies in it. The header goes out
 * before the data, so the sizes it states must match the bytes that follow, or the reader loses
 * its place in the records after it.
 */
#include "sandbox/folder_copy.hpp"

#include "system/os_error.hpp"
#include "system/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace grade::sandbox {
namespace {

namespace fs = std::filesystem;

// A path the packer could have written: relative, with no step up.
bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Checks whole path components, so "a..b" passes, while "a/../b" fails at its second component
  // (at 2, end 4). The <= lets a trailing slash end on an empty component, which substr accepts at
  // size().
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (path.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

bool unpack_entry(const PackedEntry& entry, const char* path, const char* data) {
  switch (entry.kind) {
    case PackedEntry::Kind::folder:
      // mkdir's mode is cut by the umask, so chmod sets the real one. The owner's bits are forced
      // on because later entries must be made inside: 0555 becomes 0755.
      return (mkdir(path, 0700) == 0 || errno == EEXIST) && chmod(path, entry.mode | 0700) == 0;
    case PackedEntry::Kind::link: {
      char target[PATH_MAX];
      // The packed target has no NUL, so one byte of the buffer stays free for it.
      if (entry.data_size >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
      }
      std::memcpy(target, data, entry.data_size);
      target[entry.data_size] = '\0';
      return symlink(target, path) == 0;
    }
    case PackedEntry::Kind::file: {
      // O_EXCL fails on a name that already exists instead of overwriting it. The final mode comes
      // last, through fchmod, which the umask does not touch.
      const sys::UniqueFd file(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return file && sys::write_all(file.get(), std::string_view(data, entry.data_size)) && fchmod(file.get(), entry.mode | 0600) == 0;
    }
  }
  errno = EINVAL;
  return false;
}

}  // namespace

std::expected<sys::UniqueFd, std::string> pack_folder(const fs::path& folder, std::size_t disk_bytes) {
  sys::UniqueFd packed(memfd_create("submission", MFD_CLOEXEC));
  if (!packed) return std::unexpected("could not make a memory file: " + sys::os_error_text(errno));
  std::error_code error;
  fs::recursive_directory_iterator entries(folder, fs::directory_options::none, error);
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    // Counts every entry met, folders and the kinds passed over below included.
    if (++count > most_files) return std::unexpected("the folder holds more than " + std::to_string(most_files) + " files");
    const fs::path& path = entries->path();
    const std::string inside = path.lexically_relative(folder).string();
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return std::unexpected(path.string() + ": " + sys::os_error_text(errno));
    PackedEntry entry{};
    // Keeps the permission bits alone; set-user-ID, set-group-ID and sticky bits are dropped.
    entry.mode = status.st_mode & 0777;
    entry.path_size = static_cast<std::uint32_t>(inside.size());
    std::string link;
    sys::UniqueFd file;
    if (S_ISLNK(status.st_mode)) {
      entry.kind = PackedEntry::Kind::link;
      link = fs::read_symlink(path, error).string();
      entry.data_size = link.size();
    } else if (S_ISDIR(status.st_mode)) {
      entry.kind = PackedEntry::Kind::folder;
    } else if (S_ISREG(status.st_mode)) {
      entry.kind = PackedEntry::Kind::file;
      // O_NONBLOCK keeps open from hanging if a pipe has taken the file's place since lstat.
      file = sys::UniqueFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) return std::unexpected("cannot read " + path.string() + ": " + sys::os_error_text(errno));
      // The size is taken again from the open file, as it may have changed since lstat.
      if (fstat(file.get(), &status) != 0) return std::unexpected(path.string() + ": " + sys::os_error_text(errno));
      entry.data_size = static_cast<std::uint64_t>(status.st_size);
    } else {
      continue;  // devices, sockets and pipes have no place in a copy
    }
    // Names count towards the limit as well as data, headers do not. The check comes before the
    // entry is written.
    bytes += entry.data_size + inside.size();
    if (bytes > disk_bytes) return std::unexpected("the folder holds more than fits in --disk");
    if (!sys::write_all(packed.get(), std::string_view(reinterpret_cast<const char*>(&entry), sizeof entry)) ||
        !sys::write_all(packed.get(), inside) || !sys::write_all(packed.get(), link)) {
      return std::unexpected("could not pack the folder: " + sys::os_error_text(errno));
    }
    // One sendfile may send less than asked, so this loops. A file that grows is cut at the size
    // in its header; one that shrinks gives 0 and fails the pack.
    for (std::uint64_t left = file ? entry.data_size : 0; left > 0;) {
      const ssize_t sent = sendfile(packed.get(), file.get(), nullptr, left);
      if (sent <= 0) return std::unexpected("cannot read " + path.string() + ": " + (sent == 0 ? "it shrank" : sys::os_error_text(errno)));
      left -= static_cast<std::uint64_t>(sent);
    }
  }
  // The loop also ends when the walk fails, which only this check tells from a finished walk.
  if (error) return std::unexpected("cannot read the folder " + folder.string() + ": " + error.message());
  return packed;
}

bool unpack_folder(int packed_fd) {
  struct stat status {};
  if (fstat(packed_fd, &status) != 0) return false;
  const auto size = static_cast<std::size_t>(status.st_size);
  // An empty folder packs to no bytes, and mmap refuses a length of 0.
  if (size == 0) return true;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, packed_fd, 0);
  if (mapped == MAP_FAILED) return false;
  const char* const begin = static_cast<const char*>(mapped);
  const char* const end = begin + size;
  bool unpacked = true;
  for (const char* at = begin; unpacked && at < end;) {
    PackedEntry entry;
    char path[PATH_MAX];
    if (static_cast<std::size_t>(end - at) < sizeof entry) {
      errno = EINVAL;
      unpacked = false;
      break;
    }
    // Paths and data have any length, so a header may start unaligned and is copied out, not read
    // in place.
    std::memcpy(&entry, at, sizeof entry);
    at += sizeof entry;
    if (entry.path_size >= sizeof path || static_cast<std::uint64_t>(end - at) < entry.path_size + entry.data_size) {
      errno = entry.path_size >= sizeof path ? ENAMETOOLONG : EINVAL;
      unpacked = false;
      break;
    }
    std::memcpy(path, at, entry.path_size);
    path[entry.path_size] = '\0';
    at += entry.path_size;
    if (!stays_inside(std::string_view(path, entry.path_size))) {
      errno = EINVAL;
      unpacked = false;
      break;
    }
    unpacked = unpack_entry(entry, path, at);
    at += entry.data_size;
  }
  // munmap may change errno, which the caller reads on failure. Entries made before a failure stay
  // in the folder.
  const int error = errno;
  munmap(mapped, size);
  errno = error;
  return unpacked;
}

}  // namespace grade::sandbox
