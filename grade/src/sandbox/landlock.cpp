/*
 * Builds a Landlock ruleset that denies every file right it handles, gives rights back beneath the
 * listed paths, and then binds the calling process to it. The first error skips the remaining
 * steps, so the process is not restricted by a half-filled ruleset, and the ruleset's descriptor
 * is closed either way.
 */
#include "sandbox/landlock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace grade::sandbox {
namespace {

constexpr __u64 read_rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr __u64 write_rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                               LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                               LANDLOCK_ACCESS_FS_MAKE_SYM;

int abi_version() {
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

// The kernel refuses, with EINVAL, a rule on a file that carries rights meant for folders, such as
// READ_DIR or MAKE_REG.
constexpr __u64 file_rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE;

// allow: one rule for what lies beneath path, which is passed over when it is not there.
int allow(int ruleset, const std::string& path, __u64 rights) {
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  struct stat status {};
  // A file, not a folder, takes only the rights a file has.
  if (fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode)) rights &= file_rights;
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights;
  beneath.parent_fd = fd;
  // errno is saved before close can change it. The rule stays in force without the descriptor.
  const int error = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0 ? 0 : errno;
  close(fd);
  return error;
}

}  // namespace

bool landlock_available() { return abi_version() >= 1; }

int confine_files(const FileAccess& access) {
  __u64 handled = read_rights | write_rights;
  // A kernel at version 1 refuses a ruleset that names REFER. Where it is handled, writable
  // folders get it, which allows moves and links between them.
  if (abi_version() >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) return errno;
  int error = 0;
  for (const std::string& folder : access.read_only) {
    if (error == 0) error = allow(ruleset, folder, read_rights);
  }
  for (const std::string& folder : access.writable) {
    if (error == 0) error = allow(ruleset, folder, handled);
  }
  // Without CAP_SYS_ADMIN, the kernel restricts only a process that has given up gaining
  // privileges, so this must come first.
  if (error == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) error = errno;
  if (error == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) error = errno;
  close(ruleset);
  return error;
}

}  // namespace grade::sandbox
