#pragma once
// The class's submissions as the command line and the manifest name them, each with how its
// client is started.

#include "options/options.hpp"
#include "run/runner.hpp"

#include <expected>
#include <string>
#include <vector>

namespace grade {

// plan_submissions: the submissions of the command line and the manifest, each with the way it is
// started, or the problem that keeps it from being run; a manifest's folder that is not there is
// missing. Fails (a wrong command line) when a SUBMISSION argument is not a folder, naming every
// such argument, or when the manifest cannot be read or has a malformed line, naming the path
// tried.
std::expected<std::vector<Submission>, std::string> plan_submissions(const GradeOptions& options);

}  // namespace grade
