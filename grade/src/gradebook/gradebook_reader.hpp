#pragma once
// The gradebook read back: grades.json holds everything of a row, so a row kept by --update is
// written again exactly as it was.

#include "gradebook/gradebook.hpp"
#include "run/runner.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

// parse_gradebook: the rows of a grades.json's text, each the SubmissionResult it was written
// from, as far as the gradebook shows it. Fails with where in the text it is not a gradebook
// ("submissions[3].client.exit_status: not a number") or that it is no JSON.
std::expected<std::vector<SubmissionResult>, std::string> parse_gradebook(std::string_view text);

// read_gradebook: parse_gradebook of the file at path. Fails with the path and what is wrong.
std::expected<std::vector<SubmissionResult>, std::string> read_gradebook(const std::filesystem::path& path);

// earlier_runs: the runs the gradebook at path records, oldest first: those it kept from before,
// then its own; none where it records none (or cannot be read).
std::vector<EarlierRun> earlier_runs(const std::filesystem::path& path);

// merge_rows: the kept rows, in their order, each one that a fresh row names (the first not yet
// replaced of that name) replaced by it, and the fresh rows that name none after them. A fresh
// row that was interrupted replaces nothing it names: the row graded earlier is worth more.
std::vector<SubmissionResult> merge_rows(std::vector<SubmissionResult> kept, std::vector<SubmissionResult> fresh);

}  // namespace grade
