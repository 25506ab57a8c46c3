/*
 * Turns errno values into text in three forms: the bare description, the description with its
 * number, and a structured form that adds a kind name. The two longer forms build on
 * os_error_text(), so the wording agrees across all three.
 */
#include "system/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace sys {
namespace {

std::string_view error_kind(int error_number) {
  switch (error_number) {
    // Both share one kind; in the debug text the code and message still tell them apart.
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    // On Linux EWOULDBLOCK has the same value, so this covers it, and a case of its own would not
    // compile.
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case ETXTBSY: return "ExecutableFileBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EROFS: return "ReadOnlyFilesystem";
    case EMLINK: return "TooManyLinks";
    case EPIPE: return "BrokenPipe";
    case EDEADLK: return "Deadlock";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOSYS: return "Unsupported";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ELOOP: return "FilesystemLoop";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case EHOSTUNREACH: return "HostUnreachable";
    case ESTALE: return "StaleNetworkFileHandle";
    case EDQUOT: return "FilesystemQuotaExceeded";
    // Numbers without a case above, such as EIO, still get a usable text, since code and message
    // do not depend on the kind.
    default: return "Uncategorized";
  }
}

}  // namespace

// strerror may reuse its buffer on a later call, so the text is copied into a string at once.
std::string os_error_text(int error_number) { return std::strerror(error_number); }

std::string os_error_display(int error_number) {
  return os_error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_debug(int error_number) {
  // The message goes between the quotes as it is, without escaping.
  return "Os { code: " + std::to_string(error_number) + ", kind: " +
         std::string(error_kind(error_number)) + ", message: \"" + os_error_text(error_number) +
         "\" }";
}

}  // namespace sys
