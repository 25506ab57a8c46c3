/*
 * Pins the two text forms of an errno value, the short display and the debug form that adds a
 * kind. The expected numbers, such as 104 for ECONNRESET, are those of Linux.
 */
#include "connection/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace connection {
namespace {

TEST(OsError, DisplayGivesTheDescriptionAndTheNumber) {
  EXPECT_EQ(os_error_display(ECONNRESET), "Connection reset by peer (os error 104)");
  EXPECT_EQ(os_error_display(EPIPE), "Broken pipe (os error 32)");
}

TEST(OsError, DebugRenderingNamesCodeKindAndMessage) {
  EXPECT_EQ(os_error_debug(EADDRINUSE),
            "Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }");
  EXPECT_EQ(os_error_debug(EACCES),
            "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  // EMFILE is expected under the kind Uncategorized, yet with its own number and message.
  EXPECT_EQ(os_error_debug(EMFILE),
            "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }");
}

}  // namespace
}  // namespace connection
