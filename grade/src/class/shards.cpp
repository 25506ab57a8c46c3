/*
 * Splits a class between machines and joins their results again. resolve_shard settles which part
 * this process grades, in_shard keeps the submissions of that part, and write_results stores one
 * small gradebook per result plus a shard.json listing the whole class. merge_shards reads those
 * folders back, puts the rows in class order and uses the lists to tell which submissions nobody
 * graded. Splitting and merging both depend on shard_of, so they must agree on the hash and on the
 * count.
 */
#include "class/shards.hpp"
#include "text/json_writer.hpp"

#include "gradebook/gradebook_reader.hpp"
#include "files/out_folder.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace grade {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Accepts digits only, from the first character to the last. "12x" stops before the end, while
// "-1", " 3" and a number too large for size_t fail in from_chars; each is an error and not a
// partial value.
std::expected<std::size_t, std::string> whole_number(const Environment& environment, const char* name) {
  const char* text = environment(name);
  if (text == nullptr) return std::unexpected(std::string(name) + " is not set");
  const std::string_view value(text);
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
    return std::unexpected(std::string(name) + " is \"" + std::string(value) + "\", not a whole number");
  }
  return number;
}

// Returns an empty string when the file cannot be opened. read_shard_file then fails to parse it
// and reports it as not a shard's file.
std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A shard's shard.json, as far as merging needs it.
struct ShardFile {
  // Counted from 0, so it runs up to count - 1.
  std::size_t index = 0;
  std::size_t count = 1;
  // The names of the whole class, not only those this shard graded.
  std::vector<std::string> names;
};

// Has three outcomes: nullopt when there is no file, which merging accepts, an error when the file
// has the wrong shape, and otherwise the shard.
std::expected<std::optional<ShardFile>, std::string> read_shard_file(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  // The last argument turns exceptions off, so malformed text gives a discarded value, which the
  // test below catches.
  const Json json = Json::parse(read_text(path), nullptr, false);
  ShardFile shard;
  if (json.is_discarded() || !json.is_object() || !json["shard"].is_number_unsigned() || !json["shards"].is_number_unsigned() ||
      !json["class"].is_array()) {
    return std::unexpected(path.string() + ": not a shard's file (shard, shards and class)");
  }
  shard.index = json["shard"].get<std::size_t>();
  shard.count = json["shards"].get<std::size_t>();
  for (const Json& name : json["class"]) {
    if (!name.is_string()) return std::unexpected(path.string() + ": class holds what is not a name");
    shard.names.push_back(name.get<std::string>());
  }
  return shard;
}

// The run of a shard as its results record it; options a merged gradebook shows of the shards.
void take_run(const Json& run, RunRecord& merged, bool first) {
  if (!run.is_object()) return;
  const auto text = [&](const char* key) { return run.contains(key) && run[key].is_string() ? run[key].get<std::string>() : std::string(); };
  const std::string started = text("started"), finished = text("finished");
  // Times are compared as text, which works only while their format sorts in time order. An empty
  // start in a later run is passed over, since it would otherwise sort before all others.
  if (first || (!started.empty() && started < merged.started)) merged.started = started;
  if (first || finished > merged.finished) merged.finished = finished;
  // Later runs only widen the time span. Version, server, limits, guarantees and options come from
  // the first run alone.
  if (!first) return;
  merged.version = text("grade_version");
  merged.server = text("server");
  merged.limits = text("limits");
  merged.guarantees = text("sandbox_guarantees");
  // The JSON type of each value picks the overload of restore_recorded_option. An empty array
  // passes the all_of test and so counts as a list of strings.
  for (const auto& [key, value] : run.items()) {
    if (value.is_boolean()) restore_recorded_option(merged.options, key, value.get<bool>());
    if (value.is_number_unsigned()) restore_recorded_option(merged.options, key, value.get<std::size_t>());
    if (value.is_string()) restore_recorded_option(merged.options, key, value.get<std::string>());
    if (value.is_array() && std::ranges::all_of(value, [](const Json& each) { return each.is_string(); })) {
      restore_recorded_option(merged.options, key, value.get<std::vector<std::string>>());
    }
  }
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

// count must not be 0, as the modulo would be undefined. A hash of 10 with 4 shards gives shard 2.
// merge_shards computes this again to say which shard a missing submission belongs to, so a change
// here breaks merging with folders written before it.
std::size_t shard_of(std::string_view name, std::size_t count) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : name) {
    // The cast keeps the hash the same on every machine: where char is signed, a byte above 127
    // would otherwise be sign-extended and flip the upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return static_cast<std::size_t>(hash % count);
}

std::expected<Shard, std::string> resolve_shard(const ShardChoice& choice, std::optional<std::size_t> shards,
                                                const Environment& environment) {
  // An explicit choice is returned as it is. Neither shards nor the environment is looked at.
  if (!choice.automatic) return Shard{choice.index, choice.count};
  Shard shard;
  // Kubernetes is tried first, so its variable decides when both are set. It gives only the index,
  // and the count has to come from --shards.
  if (environment("JOB_COMPLETION_INDEX") != nullptr) {
    const auto index = whole_number(environment, "JOB_COMPLETION_INDEX");
    if (!index) return std::unexpected("--shard auto: " + index.error());
    if (!shards) return std::unexpected(std::string("--shard auto in a Kubernetes Indexed Job needs --shards N, the Job's completions"));
    shard = {*index, *shards};
  } else if (environment("SLURM_ARRAY_TASK_ID") != nullptr) {
    const auto id = whole_number(environment, "SLURM_ARRAY_TASK_ID");
    const auto minimum = whole_number(environment, "SLURM_ARRAY_TASK_MIN");
    const auto count = whole_number(environment, "SLURM_ARRAY_TASK_COUNT");
    // All three variables are read before any is used, and the first one that failed gives the
    // message.
    for (const auto* read : {&id, &minimum, &count}) {
      if (!*read) return std::unexpected("--shard auto: " + read->error());
    }
    // With a step of 2, the indices 0, 2 and 4 make a count of 3, and task 4 would become shard 4
    // of 3. Steps other than 1 are therefore refused.
    if (environment("SLURM_ARRAY_TASK_STEP") != nullptr && std::string_view(environment("SLURM_ARRAY_TASK_STEP")) != "1") {
      return std::unexpected("--shard auto: the Slurm array has a step of " + std::string(environment("SLURM_ARRAY_TASK_STEP")) +
                             "; give it one index per shard, as --array=0-" + std::to_string(*count - 1));
    }
    // Checked before the subtraction below, which would wrap around to a huge index for an ID
    // under the minimum.
    if (*id < *minimum || *count == 0) return std::unexpected(std::string("--shard auto: SLURM_ARRAY_TASK_ID is below SLURM_ARRAY_TASK_MIN"));
    // The count comes from Slurm. A --shards given as well is only compared with it.
    if (shards && *shards != *count) {
      return std::unexpected("--shards " + std::to_string(*shards) + " differs from the Slurm array's " + std::to_string(*count) + " tasks");
    }
    // Moves the array to start at 0: ID 7 with minimum 5 and count 4 is shard 2 of 4.
    shard = {*id - *minimum, *count};
  } else {
    return std::unexpected(std::string("--shard auto: neither JOB_COMPLETION_INDEX (a Kubernetes Indexed Job) nor "
                                       "SLURM_ARRAY_TASK_ID (a Slurm job array) is set; give --shard K/N"));
  }
  // Catches a Kubernetes index at or above --shards, and a Slurm array with gaps: for tasks 1 and
  // 5 the minimum is 1 and the count 2, so task 5 would be shard 4 of 2.
  if (shard.count == 0 || shard.index >= shard.count) {
    return std::unexpected("--shard auto: shard " + std::to_string(shard.index) + " of " + std::to_string(shard.count) +
                           " does not exist (the indices must run from 0, or from the array's first, without gaps)");
  }
  return shard;
}

// Each name hashes to a single index below count, so shards run with the same count cover the
// class without overlap.
std::vector<Submission> in_shard(std::vector<Submission> submissions, Shard shard) {
  std::erase_if(submissions, [&](const Submission& submission) { return shard_of(submission.name, shard.count) != shard.index; });
  return submissions;
}

std::expected<void, std::string> write_results(const fs::path& out, std::span<const SubmissionResult> results,
                                               const RunRecord& run, Shard shard, std::span<const Submission> whole_class) {
  const fs::path folder = out / results_folder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("cannot make the folder " + folder.string() + ": " + error.message());
  // Made from the full list before any result is skipped, so that names[i] belongs to results[i].
  const std::vector<std::string> names = feedback_file_names(results);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // What an interruption left not graded is no result: merging names it missing.
    if (results[i].ungraded == Ungraded::interrupted) continue;
    // The one-element subspan makes a complete gradebook with a single row and the run's settings,
    // which merge_shards can read on its own.
    const auto written = write_whole(folder / (names[i] + ".json"), gradebook_json(results.subspan(i, 1), run));
    if (!written) return written;
  }
  // shard.json comes last, so a result that could not be written returns before the file is
  // touched.
  JsonWriter file;
  file.open("", '{');
  // read_shard_file takes these two back only as unsigned JSON numbers.
  file.value("shard", std::to_string(shard.index));
  file.value("shards", std::to_string(shard.count));
  std::vector<std::string> class_names;
  // The whole class is listed, not just this shard's part. That lets merging notice a submission
  // even when its own shard left no folder.
  for (const Submission& submission : whole_class) class_names.push_back(submission.name);
  file.texts("class", class_names);
  file.close('}');
  return write_whole(out / shard_file, file.text());
}

// Trouble comes in two kinds. A folder that cannot be read or contradicts another ends the merge
// with an error, while duplicates and gaps are collected in problems and merging goes on with the
// rest.
std::expected<Merged, std::string> merge_shards(std::span<const std::string> folders) {
  Merged merged;
  std::vector<std::string> order;  // the class's names, as the first shard that lists them does
  // Holds the same names as order, to keep each one there once.
  std::set<std::string> ordered;
  std::map<std::string, std::string> graded_in;  // each name's folder
  std::map<std::size_t, std::string> shard_folders;
  std::optional<std::size_t> count;
  bool first_run = true;
  for (const std::string& folder : folders) {
    const fs::path results = fs::path(folder) / results_folder;
    std::error_code error;
    if (!fs::is_directory(results, error)) {
      return std::unexpected(folder + " holds no " + std::string(results_folder) + "/: not the --out of a grade with --shard");
    }
    const auto shard = read_shard_file(fs::path(folder) / shard_file);
    if (!shard) return std::unexpected(shard.error());
    if (*shard) {
      const ShardFile& file = **shard;
      // Folders without a shard.json set no count, so the comparison is with the last folder that
      // had one.
      if (count && *count != file.count) {
        return std::unexpected(folder + " is shard " + std::to_string(file.index) + " of " + std::to_string(file.count) +
                               ", but an earlier folder is of " + std::to_string(*count) + " shards");
      }
      count = file.count;
      // A second folder of the same shard is noted but still read. Its rows then show up as graded
      // twice wherever the names repeat.
      if (const auto [at, added] = shard_folders.emplace(file.index, folder); !added) {
        merged.problems.push_back("shard " + std::to_string(file.index) + " given twice: " + at->second + " and " + folder);
      }
      for (const std::string& name : file.names) {
        if (ordered.insert(name).second) order.push_back(name);
      }
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(results, error)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // When the folder cannot be opened the loop above simply runs zero times, so the error has to
    // be checked here or the folder would pass as empty.
    if (error) return std::unexpected("cannot read " + results.string() + ": " + error.message());
    // Directory order is unspecified. Sorting makes the file that supplies the run's settings the
    // same on each merge.
    std::ranges::sort(files);
    for (const fs::path& path : files) {
      auto rows = read_gradebook(path);
      if (!rows) return std::unexpected(rows.error());
      take_run(Json::parse(read_text(path), nullptr, false).value("run", Json()), merged.run, first_run);
      first_run = false;
      for (SubmissionResult& row : *rows) {
        const std::string name = row.submission.name;
        // The first copy of a name wins, so the order of the folders decides which result is kept.
        if (const auto [at, added] = graded_in.emplace(name, folder); !added) {
          merged.problems.push_back(name + " graded twice: in " + at->second + " and in " + folder);
          continue;
        }
        // Gives a place to names that no shard.json read so far has listed. It also ensures that
        // each merged result is in order, which the sort below needs.
        if (ordered.insert(name).second) order.push_back(name);
        merged.results.push_back(std::move(row));
      }
    }
  }
  // Only possible when some shard.json gave the count. With folders for shards 0 and 2 of 3, the
  // loop reports shard 1.
  if (count) {
    for (std::size_t index = 0; index < *count; ++index) {
      if (!shard_folders.contains(index)) {
        merged.problems.push_back("no folder of shard " + std::to_string(index) + " of " + std::to_string(*count));
      }
    }
  }
  // Each missing submission under the shard that should have graded it: the shard to run again.
  std::map<std::optional<std::size_t>, std::vector<std::string>> missing;
  for (const std::string& name : order) {
    // Without a count the responsible shard cannot be computed, so all missing names gather under
    // nullopt and the message names no shard.
    if (!graded_in.contains(name)) missing[count ? std::optional(shard_of(name, *count)) : std::nullopt].push_back(name);
  }
  for (const auto& [shard, names] : missing) {
    const std::string from = shard ? " from shard " + std::to_string(*shard) + " of " + std::to_string(*count) : "";
    merged.problems.push_back("missing" + from + " (graded by no shard given): " + listed(names));
  }
  std::map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);
  // position.at throws for an unknown name, but each merged result's name was put into order
  // above.
  std::ranges::stable_sort(merged.results, {}, [&](const SubmissionResult& result) { return position.at(result.submission.name); });
  // When no folder had a shard.json, the number of folders stands in for the count.
  merged.run.shards = count.value_or(folders.size());
  return merged;
}

}  // namespace grade
