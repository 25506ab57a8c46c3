/*
 * Guards an output folder against use by two processes at once and replaces files in it without a
 * reader seeing half of one. The hold is an flock on the open lock file and lasts as long as that
 * descriptor; the pid in the file serves just to name the holder in a message. A caller takes the
 * lock first, then calls write_whole for each file and sync_folder once at the end. Nothing in
 * write_whole checks that the lock is held, so that order is the caller's duty.
 */
#include "files/out_folder.hpp"

#include "system/os_error.hpp"
#include "system/write_all.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace grade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The holder writes its pid right after it has the lock, so a reader may come in between.
constexpr auto pid_written_deadline = 2s;

// pread at offset 0 reads from the start on each try, whatever the descriptor's position. Parsing
// stops at the line feed, so "4711\n" gives 4711; a file still empty gives nothing.
std::optional<pid_t> read_pid(int fd) {
  char text[32];
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || pid <= 0 || end == text) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and just tests the pid. EPERM means the process exists but belongs to
// another user, so it counts as alive.
bool is_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The holder's pid: what the file says once it names a live process. A pid of a grade that ended
// may still be there for a moment, before the new holder has written its own.
std::optional<pid_t> holder_of(int fd) {
  const auto until = std::chrono::steady_clock::now() + pid_written_deadline;
  for (;;) {
    const auto pid = read_pid(fd);
    if (pid && is_alive(*pid)) return pid;
    // Past the deadline the last reading is returned as it is, perhaps none, which the caller
    // reports as "unknown".
    if (std::chrono::steady_clock::now() >= until) return pid;
    // With no descriptors poll is a plain sleep, here of 10 ms between tries.
    poll(nullptr, 0, 10);
  }
}

// The permissions a file made with open(0666) would have.
mode_t file_mode() {
  // The umask is read from /proc because umask() can tell it only by changing it, for the whole
  // process. A mask of 0022 gives 0666 & ~0022 = 0644.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    const std::size_t start = line.find_first_not_of(" \t", 6);
    unsigned mask = 0;
    if (start != std::string::npos &&
        std::from_chars(line.data() + start, line.data() + line.size(), mask, 8).ec == std::errc()) {
      return static_cast<mode_t>(0666 & ~mask);
    }
  }
  return 0644;
}


}  // namespace

std::expected<FolderLock, LockFailure> FolderLock::take(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(LockFailure{"cannot make the folder " + folder + ": " + error.message()});
  const fs::path path = fs::path(folder) / lock_file_name;
  // No O_TRUNC here: the lock is not held yet, and truncating would wipe the pid of the present
  // holder. O_CLOEXEC matters too, since a program started by grade that inherited the descriptor
  // would keep the lock after grade has ended.
  sys::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(LockFailure{"cannot open " + path.string() + ": " + sys::os_error_text(errno)});
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(LockFailure{"cannot lock " + path.string() + ": " + sys::os_error_text(errno)});
    const auto holder = holder_of(fd.get());
    return std::unexpected(LockFailure{"the folder " + folder + " is in use by another grade (pid " +
                                           (holder ? std::to_string(*holder) : std::string("unknown")) + ")",
                                       true});
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Emptied first, so that nothing of an older, longer pid stays behind the new one.
  if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return std::unexpected(LockFailure{"cannot write " + path.string() + ": " + sys::os_error_text(errno)});
  }
  return FolderLock(std::move(fd));
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view content) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  sys::UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return std::unexpected("cannot write " + path.string() + ": " + sys::os_error_text(errno));
  // mkostemp makes the file with mode 0600, hence the fchmod. The chain's order counts: the
  // content must be on the disk before the rename, or a crash could leave the final name on an
  // incomplete file. Any step that fails stops those after it.
  const bool written = fchmod(fd.get(), file_mode()) == 0 && sys::write_all(fd.get(), content) && fsync(fd.get()) == 0 &&
                       close(fd.release()) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    // unlink may overwrite errno, so the reason is saved first.
    const int failure = errno;
    unlink(temporary.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + sys::os_error_text(failure));
  }
  return {};
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
  const sys::UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory || fsync(directory.get()) != 0) return std::unexpected("cannot flush " + folder.string() + ": " + sys::os_error_text(errno));
  return {};
}

}  // namespace grade
