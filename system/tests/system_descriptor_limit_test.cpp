/*
 * Lowers this process's soft descriptor limit, has raise_descriptor_limit lift it to the hard one,
 * and puts the original back.
 */
#include "system/descriptor_limit.hpp"

#include <limits>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace sys {
namespace {

// An unlimited value is expected as the largest 64-bit number.
std::uint64_t as_limit(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

// Only the soft limit is lowered, which any process may raise again; the hard one stays.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Takes 64, or the hard limit if that is smaller, since a soft limit may not exceed it.
  const rlim_t lower = original.rlim_max == RLIM_INFINITY ? 64 : std::min<rlim_t>(64, original.rlim_max);
  // The second start is already at the hard limit, where raising must still succeed.
  for (const rlim_t soft : {lower, original.rlim_max}) {
    SCOPED_TRACE(soft);
    const rlimit start{soft, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
    const auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised);
    EXPECT_EQ(*raised, as_limit(original.rlim_max));
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
  }
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace sys
