#include "system/processors.hpp"

#include <algorithm>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sys {
namespace {

// Each case runs on a thread of its own, so that what it keeps to leaves the other tests alone.
template <typename Body>
void on_a_new_thread(Body body) {
  std::thread(body).join();
}

TEST(Processors, AThreadKeptToOneProcessorReportsThatOne) {
  const auto allowed = allowed_processors();
  ASSERT_FALSE(allowed.empty());
  on_a_new_thread([&] {
    ASSERT_TRUE(keep_to_processors(std::span(allowed).last(1)));
    EXPECT_EQ(allowed_processors(), std::vector{allowed.back()});
  });
  // The process's own set, read by its id, is untouched.
  EXPECT_EQ(allowed_processors(::getpid()), allowed);
}

TEST(Processors, ARefusedSetChangesNothing) {
  const auto allowed = allowed_processors();
  on_a_new_thread([&] {
    const int beyond_any_set[] = {-1};
    EXPECT_FALSE(keep_to_processors(beyond_any_set));
    EXPECT_EQ(allowed_processors(), allowed);
    EXPECT_FALSE(keep_to_processors({}));
    EXPECT_EQ(allowed_processors(), allowed);
  });
}

}  // namespace
}  // namespace sys
