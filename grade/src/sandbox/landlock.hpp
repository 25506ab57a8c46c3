#pragma once
// The container form's file system: where grade cannot make a mount namespace for a client, a
// Landlock domain on the client's process confines what it may open, so that the container's
// other files (the course's, a classmate's folder, the results) stay out of its reach.

#include <string>
#include <vector>

namespace grade::sandbox {

struct FileAccess {
  std::vector<std::string> read_only;  // read and run what lies beneath
  std::vector<std::string> writable;   // read, write, make and remove what lies beneath
};

// landlock_available: whether this kernel lets a process confine itself with Landlock (and no
// seccomp filter of a container refuses it).
bool landlock_available();

// confine_files makes the calling process, and all it starts, unable to open anything but what
// access names (a folder that is not there is passed over). It uses system calls only, so that it
// may run between fork and exec. Returns 0, or the errno of the step that failed.
int confine_files(const FileAccess& access);

}  // namespace grade::sandbox
