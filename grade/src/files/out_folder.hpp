#pragma once
// The gradebook's folder: held by one grade at a time, its files replaced whole or not at all.

#include "system/spawn.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace grade {

// The lock file in the folder, holding the pid of the grade that holds it.
inline constexpr std::string_view lock_file_name = ".grade.lock";

struct LockFailure {
  std::string text;
  bool in_use = false;  // another grade holds the folder; otherwise it could not be made or locked
};

// FolderLock: one grade's hold on its --out folder, an flock on the lock file. The kernel lets go
// when grade ends, however it ends, so a lock file left behind holds nobody up.
class FolderLock {
 public:
  // take makes the folder when it is missing and locks it. Fails with "the folder F is in use by
  // another grade (pid N)", F as given, when another grade holds it; else with what failed.
  static std::expected<FolderLock, LockFailure> take(const std::string& folder);

 private:
  explicit FolderLock(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  sys::UniqueFd fd_;
};

// write_whole replaces the file at path by content: written to a temporary file in the same
// folder, flushed to the disk and renamed into place, so that a reader finds the old file or the
// new one, never a part. The renaming is on the disk once sync_folder has been called for the
// folder, which for many files is called once. Fails with the file's path and the reason.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view content);

// sync_folder flushes the folder's entries to the disk. Fails with the folder and the reason.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

}  // namespace grade
