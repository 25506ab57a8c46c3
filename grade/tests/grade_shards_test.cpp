/*
 * Tests how submissions are split among shards and how a run finds out which shard it is. The
 * first two tests pin the hash of a name and then check that filtering by each index in turn gives
 * a partition of the submissions. The last is a table of environments: each row is fed through a
 * lookup function in place of the process's real environment, and must give either an index and a
 * count or an exact refusal text.
 */
#include "class/shards.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(ShardOf, TheSameNameAlwaysInTheSameShardAndEveryShardUsed) {
  // FNV-1a 64 of the name: fixed values, so that machines of a cluster agree.
  EXPECT_EQ(grade::shard_of("", 1000), 0xcbf29ce484222325u % 1000);
  // A modulus of 2^31 keeps the low 31 bits of the hash, here 0x0601ec8c, so far more of it is
  // compared than with a small count.
  EXPECT_EQ(grade::shard_of("a", 1u << 31), 0xaf63dc4c8601ec8cu % (1u << 31));
  std::map<std::size_t, std::size_t> sizes;
  // Names and hash are both fixed, so the sizes are the same on every run and the tolerance below
  // cannot fail by chance.
  for (int i = 0; i < 3000; ++i) ++sizes[grade::shard_of("student-" + std::to_string(i), 3)];
  // The map gains an entry only when a name lands in a shard, so an empty shard would show as a
  // smaller map.
  ASSERT_EQ(sizes.size(), 3u);
  for (const auto& [shard, size] : sizes) EXPECT_NEAR(static_cast<double>(size), 1000.0, 120.0) << shard;
}

TEST(InShard, EverySubmissionInExactlyOneShardWhateverTheOrder) {
  std::vector<grade::Submission> forward, backward;
  for (int i = 0; i < 50; ++i) forward.push_back({"s" + std::to_string(i), {}, {}, {}, {}, {}, false, {}});
  backward.assign(forward.rbegin(), forward.rend());
  std::map<std::string, int> seen;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto one = grade::in_shard(forward, {k, 4});
    const auto other = grade::in_shard(backward, {k, 4});
    ASSERT_EQ(one.size(), other.size());
    for (const grade::Submission& submission : one) ++seen[submission.name];
  }
  // 50 names seen means none was lost; a count of 1 for each means none fell into two shards.
  EXPECT_EQ(seen.size(), 50u);
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
}

TEST(ResolveShard, FromEachEnginesVariables) {
  struct Case {
    std::string_view what;
    std::map<std::string, std::string> variables;
    std::optional<std::size_t> shards;
    // Compared only when refusal is empty; refused rows hold 0, 0.
    std::size_t index, count;
    std::string_view refusal;  // empty: resolved
  };
  // Slurm indices count from the array's first: task 3 with minimum 1 is index 2 of 3, while task
  // 9 gives 8 of 3 and is refused.
  const Case cases[] = {
      {"kubernetes", {{"JOB_COMPLETION_INDEX", "2"}}, 3, 2, 3, ""},
      {"kubernetes without --shards", {{"JOB_COMPLETION_INDEX", "0"}}, std::nullopt, 0, 0,
       "--shard auto in a Kubernetes Indexed Job needs --shards N, the Job's completions"},
      {"kubernetes past the count", {{"JOB_COMPLETION_INDEX", "3"}}, 3, 0, 0,
       "--shard auto: shard 3 of 3 does not exist (the indices must run from 0, or from the array's first, without gaps)"},
      {"kubernetes garbled", {{"JOB_COMPLETION_INDEX", "x"}}, 3, 0, 0, "--shard auto: JOB_COMPLETION_INDEX is \"x\", not a whole number"},
      {"slurm from 1", {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}}, std::nullopt, 2, 3, ""},
      {"slurm from 0, step 1",
       {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_STEP", "1"}},
       4, 0, 4, ""},
      {"slurm with a step",
       {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_STEP", "2"}},
       std::nullopt, 0, 0, "--shard auto: the Slurm array has a step of 2; give it one index per shard, as --array=0-2"},
      {"slurm list with a gap", {{"SLURM_ARRAY_TASK_ID", "9"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       std::nullopt, 0, 0,
       "--shard auto: shard 8 of 3 does not exist (the indices must run from 0, or from the array's first, without gaps)"},
      {"slurm without its count", {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "0"}}, std::nullopt, 0, 0,
       "--shard auto: SLURM_ARRAY_TASK_COUNT is not set"},
      {"slurm against --shards", {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_COUNT", "3"}}, 4, 0, 0,
       "--shards 4 differs from the Slurm array's 3 tasks"},
      {"neither", {}, 3, 0, 0,
       "--shard auto: neither JOB_COMPLETION_INDEX (a Kubernetes Indexed Job) nor SLURM_ARRAY_TASK_ID (a Slurm job array) is set; "
       "give --shard K/N"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Like getenv, gives null for an unset variable; the pointer stays valid as long as cases
    // does.
    const auto environment = [&](const char* name) -> const char* {
      const auto found = test.variables.find(name);
      return found == test.variables.end() ? nullptr : found->second.c_str();
    };
    const auto shard = grade::resolve_shard({true, 0, 0}, test.shards, environment);
    if (!test.refusal.empty()) {
      ASSERT_FALSE(shard);
      EXPECT_EQ(shard.error(), test.refusal);
      continue;
    }
    ASSERT_TRUE(shard) << shard.error();
    EXPECT_EQ(shard->index, test.index);
    EXPECT_EQ(shard->count, test.count);
  }
  // Every variable reads 7 here, so index 1 can only come from the argument.
  const auto fixed = grade::resolve_shard({false, 1, 5}, std::nullopt, [](const char*) -> const char* { return "7"; });
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->index, 1u) << "a fixed shard reads no variable";
}

}  // namespace
