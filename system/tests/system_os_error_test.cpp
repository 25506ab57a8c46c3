/*
 * Checks three renderings of the same error number against fixed texts: the plain message, the
 * message with its number, and a structured form with code, kind and message. The expected numbers
 * and wording are those of Linux with glibc in its default locale, so another platform would need
 * other rows.
 */
#include "system/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace sys {
namespace {

TEST(OsError, EachRenderingOfAnErrorNumber) {
  const struct {
    int error_number;
    const char* text;
    const char* display;
    const char* debug;
  } cases[] = {
      {ECONNRESET, "Connection reset by peer", "Connection reset by peer (os error 104)",
       "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }"},
      {EPIPE, "Broken pipe", "Broken pipe (os error 32)",
       "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }"},
      {EADDRINUSE, "Address already in use", "Address already in use (os error 98)",
       "Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }"},
      {EACCES, "Permission denied", "Permission denied (os error 13)",
       "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"},
      // A number without a kind of its own.
      {EMFILE, "Too many open files", "Too many open files (os error 24)",
       "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }"},
  };
  for (const auto& c : cases) {
    // Names the error number in a failure, as the three checks below are shared by all rows.
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(os_error_text(c.error_number), c.text);
    EXPECT_EQ(os_error_display(c.error_number), c.display);
    EXPECT_EQ(os_error_debug(c.error_number), c.debug);
  }
}

}  // namespace
}  // namespace sys
