#include "main/workers.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(WorkerCount, OnePerProcessorWhileThreeQuartersOfTheLimitStayForClients) {
  constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::size_t processors;
    std::uint64_t limit;
    unsigned workers;
  } cases[] = {
      // A limit that leaves room for every processor's worker.
      {15, 1024, 15},
      {2, 1024, 2},
      {15, no_limit, 15},
      // The server's own: nine descriptors and three per worker, within a quarter of the limit.
      {15, 216, 15},  // 9 + 45 = 54, a quarter of 216
      {15, 215, 14},
      {15, 64, 2},
      {15, 48, 1},
      // Always one, even with less room than that, or no processor known.
      {15, 20, 1},
      {15, 0, 1},
      {0, 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors, limit " + std::to_string(c.limit));
    EXPECT_EQ(server::worker_count(c.processors, c.limit), c.workers);
  }
}

}  // namespace
