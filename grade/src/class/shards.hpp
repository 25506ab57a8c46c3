#pragma once
// A class graded in shards on many machines (a cluster engine's array of jobs), and the shards'
// results joined into one gradebook. Which shard grades a submission depends on its name alone,
// so every shard makes the same split whatever the order of its arguments, and a submission that
// appears late on a shared volume moves no other one to another shard.

#include "gradebook/gradebook.hpp"
#include "options/options.hpp"
#include "run/runner.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

struct Shard {
  std::size_t index = 0;
  std::size_t count = 1;
};

// shard_of: the shard, of count, that grades the submission named name: the FNV-1a hash (64 bits)
// of its bytes, modulo count.
std::size_t shard_of(std::string_view name, std::size_t count);

// Reads one environment variable: its value, or nullptr when it is not set.
using Environment = std::function<const char*(const char*)>;

// resolve_shard: the shard that choice names; for --shard auto, from a Kubernetes Indexed Job's
// JOB_COMPLETION_INDEX (count from shards) or a Slurm job array's SLURM_ARRAY_TASK_ID, _MIN and
// _COUNT (a step, SLURM_ARRAY_TASK_STEP, must be 1). Fails naming the variable or what is missing.
std::expected<Shard, std::string> resolve_shard(const ShardChoice& choice, std::optional<std::size_t> shards,
                                                const Environment& environment);

// in_shard: the submissions that shard grades, in their order.
std::vector<Submission> in_shard(std::vector<Submission> submissions, Shard shard);

// The folder of a shard's --out that holds one file per submission, and the file that says which
// shard wrote it and which submissions the whole class has.
inline constexpr std::string_view results_folder = "results";
inline constexpr std::string_view shard_file = "shard.json";

// write_results writes into out results/NAME.json for each result that was graded or found not
// submitted (NAME its feedback's file name; each a gradebook of that one row, replaced whole),
// and shard.json: shard's index and count and every name of the class, in order. Fails with the
// file and the reason.
std::expected<void, std::string> write_results(const std::filesystem::path& out, std::span<const SubmissionResult> results,
                                               const RunRecord& run, Shard shard, std::span<const Submission> whole_class);

struct Merged {
  std::vector<SubmissionResult> results;  // in the class's order
  RunRecord run;                          // the shards' settings, from the earliest start to the last end
  std::vector<std::string> problems;      // each submission graded twice, each shard missing, the missing
                                          // submissions of each shard
};

// merge_shards reads results/ and shard.json of each folder. Fails when a folder holds no
// results/ or a file there is no gradebook, or the shards disagree on their count.
std::expected<Merged, std::string> merge_shards(std::span<const std::string> folders);

}  // namespace grade
